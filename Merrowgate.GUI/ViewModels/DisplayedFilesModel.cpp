/*
 * Serves one page of files to the view as list rows. Replace swaps in the whole page under a model
 * reset, and data escapes the path each time it is read, so the stored row keeps the name as
 * offered.
 */
#include "ViewModels/DisplayedFilesModel.h"

namespace Merrowgate::Gui {

namespace {
bool MustEscape(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;                 // C0, DEL, C1
    if (c == 0x061C || c == 0x180E || c == 0xFEFF || c == 0x00AD) return true; // ALM, MVS, BOM, soft hyphen
    if (c >= 0x200B && c <= 0x200F) return true;                             // zero-width, LRM, RLM
    if (c >= 0x2028 && c <= 0x202E) return true;                             // separators, embeddings, overrides
    if (c >= 0x2060 && c <= 0x206F) return true;                             // word joiner, isolates, deprecated
    if (c >= 0xFFF9 && c <= 0xFFFB) return true;                             // interlinear annotations
    // Catches the format characters outside the ranges above, such as the tag characters of plane
    // 14.
    const auto category = QChar::category(c);
    return category == QChar::Other_Format || category == QChar::Other_Control;
}
} // namespace

QString VisibleFileName(const QString& name) {
    QString out;
    out.reserve(name.size());
    // Walks whole code points, so a character stored as a surrogate pair is tested and copied as
    // one.
    for (const char32_t c : name.toUcs4()) {
        if (MustEscape(c)) {
            // Hexadecimal, padded to at least four digits: 0xAD becomes "<U+00AD>".
            out += QStringLiteral("<U+%1>").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0')).toUpper();
        } else {
            out += QString::fromUcs4(&c, 1);
        }
    }
    return out;
}

int DisplayedFilesModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children.
    return parent.isValid() ? 0 : Count();
}

QVariant DisplayedFilesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= Count()) return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case RelativePathRole: return VisibleFileName(row.RelativePath);
    case FormattedSizeRole: return row.FormattedSize;
    default: return {};
    }
}

QHash<int, QByteArray> DisplayedFilesModel::roleNames() const {
    return {{RelativePathRole, "relativePath"}, {FormattedSizeRole, "formattedSize"}};
}

void DisplayedFilesModel::Replace(std::vector<ManifestFileItem> rows) {
    // Compared before the move empties the argument; going from one page to another of equal
    // length does not signal CountChanged.
    const bool countChanges = rows.size() != rows_.size();
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    if (countChanges) emit CountChanged();
}

} // namespace Merrowgate::Gui
