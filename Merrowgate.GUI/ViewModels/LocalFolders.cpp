/*
 * Converts between typed text, file URLs and shown paths through QDir and QFileInfo, keeping no
 * state between calls. A lookup that finds nothing gives an empty URL, except for the start
 * folder, which falls back to home.
 */
#include "ViewModels/LocalFolders.h"

#include <QDir>
#include <QFileInfo>

#include "ViewModels/ViewModelBase.h"

namespace Merrowgate::Gui {

QUrl LocalFolders::HomeFolder() { return QUrl::fromLocalFile(QDir::homePath()); }

QUrl LocalFolders::StartFolder(const QString& folder) {
    if (!folder.isEmpty()) {
        const QFileInfo info(folder);
        if (info.isAbsolute() && info.isDir()) return QUrl::fromLocalFile(QDir::cleanPath(info.absoluteFilePath()));
    }
    return HomeFolder();
}

QString LocalFolders::displayPath(const QUrl& url) const {
    return url.isLocalFile() ? QDir::toNativeSeparators(QDir::cleanPath(url.toLocalFile())) : QString();
}

QUrl LocalFolders::resolve(const QString& typed, const QUrl& base) const {
    QString text = typed.trimmed();
    // mid(1) drops the tilde but keeps the slash: with the home /home/u, "~/docs" becomes
    // "/home/u/docs". "~docs" does not match and is taken as a relative name.
    if (text == QLatin1String("~") || text.startsWith(QLatin1String("~/"))) text = QDir::homePath() + text.mid(1);
    // A file URL pasted into the bar is taken as its path.
    if (text.startsWith(QLatin1String("file:"))) text = QUrl(text).toLocalFile();
    if (text.isEmpty()) return {};
    if (QFileInfo(text).isRelative()) {
        // Without a local base a relative name would be looked up in the process's working folder,
        // so it gives an empty URL.
        if (!base.isLocalFile()) return {};
        text = QDir(base.toLocalFile()).filePath(text);
    }
    const QFileInfo info(QDir::cleanPath(text));
    return info.exists() ? QUrl::fromLocalFile(info.absoluteFilePath()) : QUrl();
}

bool LocalFolders::isFolder(const QUrl& url) const { return url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir(); }

QUrl LocalFolders::parentFolder(const QUrl& folder) const {
    if (!folder.isLocalFile()) return {};
    QDir dir(QDir::cleanPath(folder.toLocalFile()));
    // cdUp also fails when the parent does not exist.
    if (dir.isRoot() || !dir.cdUp()) return {};
    return QUrl::fromLocalFile(dir.absolutePath());
}

QString LocalFolders::formatSize(qint64 bytes) const { return ViewModelBase::FormatBytes(bytes); }

QString LocalFolders::formatModified(const QDateTime& time) const {
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QString();
}

} // namespace Merrowgate::Gui
