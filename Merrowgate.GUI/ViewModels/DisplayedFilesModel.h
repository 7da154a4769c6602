#pragma once
// The offer dialog's current page of files: a list model whose content is replaced page by page.
// File names come from the peer: they are shown with invisible and direction-changing characters
// escaped (see VisibleFileName).
#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace Merrowgate::Gui {

struct ManifestFileItem {
    QString RelativePath;  // as offered, '/'-separated
    QString FormattedSize; // FormatBytes of the length
};

// The name with every format or control character (bidirectional embeddings, overrides and isolates,
// zero-width characters, the line and paragraph separators, C0/C1 controls) written as "<U+XXXX>", so that
// "invoice<U+202E>fdp.exe" cannot read as "invoiceexe.pdf".
QString VisibleFileName(const QString& name);

class DisplayedFilesModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the offer dialog's view model")
    Q_PROPERTY(int Count READ Count NOTIFY CountChanged)

public:
    enum Roles { RelativePathRole = Qt::UserRole + 1, FormattedSizeRole };

    explicit DisplayedFilesModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int Count() const noexcept { return static_cast<int>(rows_.size()); }
    const ManifestFileItem& At(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
    void Replace(std::vector<ManifestFileItem> rows);

signals:
    void CountChanged();

private:
    std::vector<ManifestFileItem> rows_;
};

} // namespace Merrowgate::Gui
