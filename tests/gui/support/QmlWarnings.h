#pragma once
// A QML warning is a fault in a view: a TypeError or ReferenceError in a binding, a binding loop, a module
// that is not installed, a layout that gave up arranging. The test programs that load QML install this guard
// over their message handler, so such a warning fails the test that printed it instead of scrolling past.
#include <QString>
#include <QtGlobal>

#include <functional>

namespace Merrowgate::Gui::Testing {

// Whether this message is a warning from QML: a warning in the qml, js or default category that names a QML
// file, or one of the texts Qt prints for a broken view whatever its category.
bool IsQmlWarning(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Installs a message handler over the current one. Every message still reaches the handler below; a QML
// warning printed on the application's thread is then handed to onWarning (with its file and line when the
// message names them). Installing again replaces onWarning and puts the guard over whatever handler is
// current then.
void InstallQmlWarningGuard(std::function<void(const QString& message, const char* file, int line)> onWarning);

} // namespace Merrowgate::Gui::Testing
