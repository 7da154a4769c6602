/*
 * Writes or removes a per-user desktop entry and lets the desktop's own helper programs pick up
 * the change. Register builds the whole entry in memory, replaces the file in one step and then
 * runs the helpers, which need the finished file. The outcome rests on the file work: what the
 * helpers report does not change the returned value.
 */
#include "App/UrlSchemeRegistration.h"

#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <cstdlib>
#include <stdexcept>

#include "Foundation/Log.h"

namespace Merrowgate::Gui {

namespace {
// Runs a helper with an argument list (no shell); a missing helper is not an error of the registration.
void RunHelper(const QString& program, const QStringList& arguments) {
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        Log::Debug("[App] {Program} not found; skipped", program.toStdString());
        return;
    }
    QProcess process;
    process.start(path, arguments);
    // Blocks the calling thread for up to ten seconds. After a timeout the helper is killed and
    // given one more second to end before the QProcess object is destroyed.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
    }
}
} // namespace

std::filesystem::path UrlSchemeRegistration::ApplicationsFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    // An empty or relative XDG_DATA_HOME is ignored, as the base directory rules ask, and the
    // default is used.
    if (dataHome && *dataHome && std::filesystem::path(dataHome).is_absolute()) {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "") / ".local" / "share";
    }
    return base / "applications";
}

QString UrlSchemeRegistration::ExecLine(const QString& executable) {
    // Inside double quotes the characters " ` $ \ are escaped with a backslash; the desktop entry format then
    // escapes every backslash once more (a string value).
    QString quoted;
    for (QChar c : executable) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // Must follow the loop so that the backslashes added there are doubled too: a$b becomes a\$b
    // and then a\\$b, and a single backslash ends as four.
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    // A single % would start a field code, so 50% is written as 50%%. The real %u stands outside
    // the quotes, where field codes are allowed.
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QStringLiteral("\" %u");
}

// The MimeType line repeats the MimeType constant that Register hands to xdg-mime; change both
// together.
QString UrlSchemeRegistration::DesktopEntry(const QString& executable) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tallowick\n"
                          "Comment=Send files peer to peer\n"
                          "Exec=") +
           ExecLine(executable) +
           QStringLiteral("\n"
                          "Icon=tallowick\n"
                          "Terminal=false\n"
                          "NoDisplay=false\n"
                          "Categories=Network;FileTransfer;\n"
                          "MimeType=x-scheme-handler/tallowick;\n");
}

bool UrlSchemeRegistration::Register(const QString& executable) {
    try {
        if (executable.isEmpty()) return false;
        // A line break would end the Exec line, and the rest of the path would be read as further
        // lines of the entry.
        if (executable.contains(QLatin1Char('\n')) || executable.contains(QLatin1Char('\r')))
            throw std::runtime_error("The program's path contains a line break.");
        const auto folder = ApplicationsFolder();
        std::filesystem::create_directories(folder);
        const QString path = QString::fromStdString((folder / DesktopFileName).string());
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw std::runtime_error(file.errorString().toStdString());
        file.write(DesktopEntry(executable).toUtf8());
        // Also reports an earlier failed write. Until the commit succeeds, an existing entry stays
        // as it was.
        if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
        RunHelper(QStringLiteral("xdg-mime"), {QStringLiteral("default"), QString::fromLatin1(DesktopFileName),
                                               QString::fromLatin1(MimeType)});
        RunHelper(QStringLiteral("update-desktop-database"), {QString::fromStdString(folder.string())});
        return true;
    } catch (const std::exception& e) {
        Log::Warning("Failed to register protocol: {ExMessage}", std::string(e.what()));
        return false;
    }
}

bool UrlSchemeRegistration::Unregister() {
    try {
        const auto folder = ApplicationsFolder();
        std::error_code ec;
        // The error code overload does not throw for a missing or locked entry, and `ec` is not
        // read, so the result is still true.
        std::filesystem::remove(folder / DesktopFileName, ec);
        RunHelper(QStringLiteral("update-desktop-database"), {QString::fromStdString(folder.string())});
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace Merrowgate::Gui
