/*
 * Holds the race between several waits and two text helpers for thumbprints and log lines. FirstOf
 * starts every contender as a detached coroutine; they share one winner one-shot, which keeps the
 * first index, and one stop source linked to the caller's token.
 */
#include "ViewModels/ConnectionAttempt.h"

#include "Foundation/FireAndForget.h"
#include <boost/asio/this_coro.hpp>

#include <cctype>
#include <cstdio>

namespace Merrowgate::Gui {

asio::awaitable<int> FirstOf(std::vector<Contender> contenders, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    auto executor = co_await asio::this_coro::executor;
    auto winner = std::make_shared<OneShot<int>>();
    auto stop = std::make_shared<CancellationSource>(CancellationSource::CreateLinked(token));
    // The destructor also runs when the wait below throws, so losing contenders do not wait on
    // after FirstOf has ended.
    struct StopOthers {
        std::shared_ptr<CancellationSource> Source;
        ~StopOthers() { Source->Cancel(); }
    } stopOthers{stop};
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        auto wait = contenders[i].Start(winner, static_cast<int>(i), stop->Token());
        FireAndForget(executor, std::move(wait), "[UI] Wait of a connection step");
    }
    const int first = co_await winner->WaitAsync(token);
    co_return first;
}

bool SameThumbprint(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string LogSafe(const std::string& text, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Doubled so that a typed \x0A, logged as \\x0A, differs from a real newline, logged as
        // \x0A.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    // The limit counts input bytes; escaping can make the output up to four times as long.
    if (text.size() > limit) out += "...";
    return out;
}

} // namespace Merrowgate::Gui
