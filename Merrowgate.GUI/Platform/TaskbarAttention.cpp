/*
 * Forwards an attention request to Qt's window alert; an exception ends in a warning in the log,
 * not at the caller.
 */
#include "Platform/TaskbarAttention.h"

#include <QWindow>

#include "Foundation/Log.h"

namespace Merrowgate::Gui {

void TaskbarAttention::Flash(QWindow* window) {
    if (!window) return;
    try {
        // 0: until the window is activated.
        window->alert(0);
    } catch (...) {
        Log::Warning(std::current_exception(), "[TaskbarAttention] Failed to request user attention.");
    }
}

} // namespace Merrowgate::Gui
