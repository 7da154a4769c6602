/*
 * Feeds the views from a list of row pointers that Reset replaces as a whole. The receive flow
 * calls Reset after its rows change; the reset reaches the proxy, which filters again through
 * IsSendingRole and announces its own count.
 */
#include "ViewModels/PendingTransfersModel.h"

namespace Merrowgate::Gui {

// The list is flat, so a valid parent, being a row, has no children.
int PendingTransfersModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

QVariant PendingTransfersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= Count()) return {};
    PendingTransferDisplay* row = rows_.at(index.row());
    switch (role) {
    case RowRole: return QVariant::fromValue(row);
    case IsSendingRole: return row->IsSending();
    default: return {};
    }
}

QHash<int, QByteArray> PendingTransfersModel::roleNames() const { return {{RowRole, "row"}, {IsSendingRole, "isSending"}}; }

void PendingTransfersModel::Reset(const QList<PendingTransferDisplay*>& rows) {
    // Compared before the swap, as the old size is gone afterwards.
    const bool countChanges = rows.size() != rows_.size();
    beginResetModel();
    rows_ = rows;
    endResetModel();
    if (countChanges) emit CountChanged();
}

PendingSendTransfersModel::PendingSendTransfersModel(PendingTransfersModel* source, QObject* parent)
    : QSortFilterProxyModel(parent) {
    setSourceModel(source);
    // A source reset arrives here as modelReset, so this count is announced even if it stayed the
    // same.
    connect(this, &QAbstractItemModel::modelReset, this, &PendingSendTransfersModel::CountChanged);
    connect(this, &QAbstractItemModel::rowsInserted, this, &PendingSendTransfersModel::CountChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &PendingSendTransfersModel::CountChanged);
}

bool PendingSendTransfersModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);
    return sourceModel()->data(index, PendingTransfersModel::IsSendingRole).toBool();
}

} // namespace Merrowgate::Gui
