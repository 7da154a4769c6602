// StaticUtils::OpenInExplorer on Linux: the freedesktop file-manager interface over D-Bus, else the
// containing folder opened with the default handler. The item itself is never opened or run, and no
// command line is built: only D-Bus arguments and a folder URL.
#include "Shell/StaticUtils.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "Foundation/Log.h"

namespace Merrowgate::Gui {

namespace {

bool CallFileManager(const QString& method, const QString& uri) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"), method);
    call << QStringList{uri} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

bool StaticUtils::OpenInExplorer(std::string_view path) {
    try {
        const QString text = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())).trimmed();
        if (text.isEmpty()) return false;
        const QFileInfo info(text);
        if (!info.exists() || (!info.isFile() && !info.isDir())) return false;
        const QString absolute = info.absoluteFilePath();
        const QString uri = QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded);
        if (info.isDir()) {
            if (CallFileManager(QStringLiteral("ShowFolders"), uri)) return true;
            return QDesktopServices::openUrl(QUrl::fromLocalFile(absolute));
        }
        if (CallFileManager(QStringLiteral("ShowItems"), uri)) return true;
        // No file manager service: open the folder that holds the file (a folder, never the file itself).
        return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteDir().absolutePath()));
    } catch (...) {
        Log::Warning(std::current_exception(), "[UI] Could not show the item in the file manager");
        return false;
    }
}

} // namespace Merrowgate::Gui
