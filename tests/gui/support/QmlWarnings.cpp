/*
 * Sorts Qt's log messages into those that show a broken view and the rest, and reports the former
 * to one callback. Qt takes a plain function as its handler, so the callback and the handler below
 * live in file-level variables that InstallQmlWarningGuard sets. A message goes to the handler
 * below first, then through IsQmlWarning and a thread check, and only then to the callback.
 */
#include "support/QmlWarnings.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>

#include <cstring>
#include <utility>

namespace Merrowgate::Gui::Testing {

namespace {

// Texts Qt prints for a broken view, in any category and with or without a file.
const QRegularExpression& BrokenViewTexts() {
    static const QRegularExpression texts{QStringLiteral(
        "TypeError|ReferenceError|Binding loop detected|Cannot read property|is not installed|"
        "Polish loop detected|Detected recursive rearrange|Unable to assign")};
    return texts;
}

// A QML location in a message or a context: "qrc:/qt/qml/Tallowick/Views/LobbyPanel.qml:267" and the like.
const QRegularExpression& QmlLocation() {
    // The name must be followed by a colon or the end of the text: "A.qml:267" and "A.qml" match,
    // but "A.qmlc" or "A.qml was loaded" do not.
    static const QRegularExpression location{QStringLiteral(R"(\.qml(:\d+)?(:|$))")};
    return location;
}

bool IsQmlCategory(const char* category) {
    return category == nullptr || std::strcmp(category, "default") == 0 || std::strcmp(category, "qml") == 0 ||
           std::strcmp(category, "js") == 0;
}

QtMessageHandler guardBelow = nullptr;
std::function<void(const QString&, const char*, int)> guardReport;

void QmlWarningGuardHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (guardBelow) guardBelow(type, context, message);
    if (!guardReport || !IsQmlWarning(type, context, message)) return;
    const auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) return;
    guardReport(message, context.file, context.line);
}

} // namespace

bool IsQmlWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtWarningMsg && type != QtCriticalMsg) return false;
    // Tested before the category, because these texts count even when another Qt category prints
    // them.
    if (message.contains(BrokenViewTexts())) return true;
    if (!IsQmlCategory(context.category)) return false;
    const bool fileIsQml = context.file != nullptr && QString::fromUtf8(context.file).contains(QmlLocation());
    return fileIsQml || message.contains(QmlLocation());
}

void InstallQmlWarningGuard(std::function<void(const QString& message, const char* file, int line)> onWarning) {
    guardReport = std::move(onWarning);
    QtMessageHandler current = qInstallMessageHandler(QmlWarningGuardHandler);
    // When the guard is already current, guardBelow keeps its old value; storing the guard there
    // would make it call itself without end.
    if (current != QmlWarningGuardHandler) guardBelow = current;
}

} // namespace Merrowgate::Gui::Testing
