#pragma once
// The paths staged for the next send, in the order they were added: one list model for the whole life of
// the main view model, reporting each addition and removal to the drop zone's chip list.
#include <QAbstractListModel>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace Merrowgate::Gui {

class StagedItemsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the main view model")
    Q_PROPERTY(int Count READ Count NOTIFY CountChanged)

public:
    enum Roles { PathRole = Qt::UserRole + 1 };

    explicit StagedItemsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int Count() const noexcept { return static_cast<int>(paths_.size()); }
    bool IsEmpty() const noexcept { return paths_.isEmpty(); }
    const QStringList& Paths() const noexcept { return paths_; }

    // Appends the path unless it is already staged (exact, case-sensitive comparison); true when added.
    bool Add(const QString& path);
    void Remove(const QString& path);
    void Clear();
    // Replaces the whole list (a pending send staged again).
    void Assign(const QStringList& paths);

signals:
    void CountChanged();

private:
    QStringList paths_;
};

} // namespace Merrowgate::Gui
