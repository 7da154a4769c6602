// Out-of-line parts of FireAndForget and Event, so that their headers stay free of co_spawn and the logger's
// formatting.
#include "Foundation/Event.h"
#include "Foundation/FireAndForget.h"

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"

namespace Merrowgate::Detail {

void SpawnLogged(const asio::any_io_executor& executor, asio::awaitable<void> work, std::string tag) {
    asio::co_spawn(executor, std::move(work), [tag = std::move(tag)](std::exception_ptr error) {
        if (!error) return;
        try {
            if (IsCancellation(error)) {
                Log::Debug("{Tag} Cancelled", tag);
            } else {
                Log::Error(error, "{Tag} Failed. Reason: \"{Reason}\"", tag, ExceptionMessage(error));
            }
        } catch (...) {
            // Logging must not throw into the event loop.
        }
    });
}

void LogEventHandlerFailure(std::string_view eventName, std::exception_ptr error) noexcept {
    try {
        Log::Error(error, "[Event] A handler of {Event} failed. Reason: \"{Reason}\"",
                   eventName.empty() ? std::string_view("an event") : eventName, ExceptionMessage(error));
    } catch (...) {
    }
}

} // namespace Merrowgate::Detail
