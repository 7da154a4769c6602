#pragma once
// The pending-transfer rows as list models for the views: every row (the lobby's list), and the outgoing
// rows only (the room's "Pending to Send"). Both mirror the main view model's rows and notify their count.
#include <QAbstractListModel>
#include <QList>
#include <QSortFilterProxyModel>
#include <QtQml/qqmlregistration.h>

#include "ViewModels/PendingTransferDisplay.h"

namespace Merrowgate::Gui {

class PendingTransfersModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the main view model")
    Q_PROPERTY(int Count READ Count NOTIFY CountChanged)

public:
    enum Roles { RowRole = Qt::UserRole + 1, IsSendingRole };

    explicit PendingTransfersModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int Count() const noexcept { return static_cast<int>(rows_.size()); }
    // Replaces the rows (the rows belong to the view model).
    void Reset(const QList<PendingTransferDisplay*>& rows);

signals:
    void CountChanged();

private:
    QList<PendingTransferDisplay*> rows_;
};

// The outgoing rows of a PendingTransfersModel, in its order.
class PendingSendTransfersModel : public QSortFilterProxyModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the main view model")
    Q_PROPERTY(int Count READ Count NOTIFY CountChanged)

public:
    explicit PendingSendTransfersModel(PendingTransfersModel* source, QObject* parent = nullptr);
    int Count() const { return rowCount(); }

signals:
    void CountChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
};

} // namespace Merrowgate::Gui
