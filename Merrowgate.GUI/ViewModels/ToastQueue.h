#pragma once
// The main window's toast host: a list model of the toasts on screen (at most MaxVisible; later ones wait
// for a place), each removed when its expiry has passed or when it is closed. The window draws the model in
// its bottom-right corner and hands the queue to the view model once it has opened.
#include <QAbstractListModel>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <memory>
#include <vector>

#include "Ports/IToastHost.h"

namespace Merrowgate::Gui {

class ToastQueue : public QAbstractListModel, public IToastHost {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int MaxVisible READ MaxVisible WRITE SetMaxVisible NOTIFY MaxVisibleChanged)
    Q_PROPERTY(int Count READ Count NOTIFY CountChanged)

public:
    enum Role { TitleRole = Qt::UserRole + 1, MessageRole, KindRole, IdRole };

    explicit ToastQueue(QObject* parent = nullptr);
    ~ToastQueue() override;

    void Show(const Toast& toast) override;
    Q_INVOKABLE void Close(int id);

    int MaxVisible() const noexcept { return maxVisible_; }
    void SetMaxVisible(int value);
    int Count() const noexcept { return static_cast<int>(visible_.size()); }
    int WaitingCount() const noexcept { return static_cast<int>(waiting_.size()); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void MaxVisibleChanged();
    void CountChanged();

private:
    struct Entry {
        int Id = 0;
        Toast Data;
        std::unique_ptr<QTimer> Timer;
    };
    void Promote();

    int maxVisible_ = 4;
    int nextId_ = 1;
    std::vector<Entry> visible_;
    std::deque<Toast> waiting_;
};

} // namespace Merrowgate::Gui
