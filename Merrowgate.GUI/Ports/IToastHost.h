#pragma once
// The main window's toast host (bottom right, at most four at a time). The window creates it and hands it
// to the view model once it has opened; until then toasts are dropped.
#include <chrono>
#include <string>

#include "Ports/NotificationType.h"

namespace Merrowgate::Gui {

struct Toast {
    std::string Title;
    std::string Message;
    NotificationType Kind = NotificationType::Information;
    std::chrono::milliseconds Expiry{5000};
};

class IToastHost {
public:
    virtual ~IToastHost() = default;
    // Called on the UI thread.
    virtual void Show(const Toast& toast) = 0;
};

} // namespace Merrowgate::Gui
