/*
 * Keeps the paths in one string list and wraps each change in Qt's matching begin and end calls,
 * so that attached views stay in step. CountChanged follows once the rows are settled, and only
 * when their number differs.
 */
#include "ViewModels/StagedItemsModel.h"

namespace Merrowgate::Gui {

int StagedItemsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Count();
}

QVariant StagedItemsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= Count()) return {};
    if (role == PathRole || role == Qt::DisplayRole) return paths_.at(index.row());
    return {};
}

QHash<int, QByteArray> StagedItemsModel::roleNames() const {
    return {{PathRole, "path"}};
}

bool StagedItemsModel::Add(const QString& path) {
    if (path.isEmpty() || paths_.contains(path, Qt::CaseSensitive)) return false;
    // First and last new row are both the old count: with two paths staged, the third becomes row
    // 2.
    beginInsertRows(QModelIndex(), Count(), Count());
    paths_.append(path);
    endInsertRows();
    emit CountChanged();
    return true;
}

void StagedItemsModel::Remove(const QString& path) {
    // Searches again after each removal, since Assign takes its list unchecked and may bring
    // duplicates.
    for (qsizetype row = paths_.indexOf(path); row >= 0; row = paths_.indexOf(path)) {
        beginRemoveRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
        paths_.removeAt(row);
        endRemoveRows();
        emit CountChanged();
    }
}

void StagedItemsModel::Clear() {
    if (paths_.isEmpty()) return;
    beginResetModel();
    paths_.clear();
    endResetModel();
    emit CountChanged();
}

void StagedItemsModel::Assign(const QStringList& paths) {
    // Compared before the list is replaced: three paths for three others reset the rows without a
    // CountChanged.
    const bool countChanges = paths.size() != paths_.size();
    beginResetModel();
    paths_ = paths;
    endResetModel();
    if (countChanges) emit CountChanged();
}

} // namespace Merrowgate::Gui
