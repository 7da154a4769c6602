/*
 * Meets a peer at a relay: UDP datagrams carrying the decoded token leave the local port while an
 * HTTP "sync" request is outstanding, and a "ready" request follows once they have stopped.
 * RunRelayLatchAsync checks its inputs, then RunForRoleAsync starts PunchLoopAsync as a separate
 * coroutine and exchanges two signals with it: `started` releases the sync request, `finished`
 * tells that the loop and its socket are gone. A 403 from either request leads to one more attempt
 * under the other role. The punch loop can also be run alone, until its token is cancelled.
 */
#include "Transfer/RelayLatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>

#include "Foundation/AsioCancellation.h"
#include "Foundation/IpEndpointAsio.h"
#include "Foundation/Log.h"
#include "Foundation/OneShot.h"
#include "Net/HttpClient.h"

namespace Merrowgate::Transfer {

namespace {

using asio::ip::udp;

constexpr std::size_t MaxSessionIdLength = 128;
constexpr std::size_t MaxTokenBytes = 1024;
constexpr std::size_t MaxLatchResponseBytes = 64 * 1024;

std::string FixedPortMessage(std::int32_t port) {
    return "The fixed port " + std::to_string(port) +
           " is already in use by another application or forbidden by access permissions. Please change the port in "
           "Settings or disable the fixed port option.";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Removes line breaks around a pasted token; those inside it are refused by TryDecodeToken before
// the text is put in a request header.
std::string Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Throws inside the calling coroutine, so whoever awaits the latch receives the ArgumentException.
// Being noreturn, it lets the checks below go on without an else.
[[noreturn]] void Refuse(const std::string& reason) {
    Log::Error("[Relay] Latch refused before any request. Reason: \"{Reason}\"", reason);
    throw ArgumentException(reason);
}

// What one latch run works with, checked once.
struct LatchInputs {
    std::string UrlBase;  // without trailing '/'
    std::string SessionId;
    std::string RelayHost;
    std::int32_t RelayPort = 0;
    std::string Token;    // trimmed
    // 0 lets the system pick a free port when the socket is bound.
    std::int32_t LocalPort = 0;
    RelayLatchSettings Settings;
};

void CheckUrlBase(const std::string& urlBase) {
    Net::HttpUrl url;
    try {
        url = Net::ParseHttpUrl(urlBase);
    } catch (const std::exception&) {
        Refuse("The relay latch address is not an absolute http or https URL.");
    }
    // The latch paths are appended to this text, so after a '?' they would become part of the
    // query instead of the path.
    if (url.Target.find('?') != std::string::npos) Refuse("The relay latch address must not carry a query.");
    if (!url.Secure) {
        auto address = IpAddress::TryParse(url.Host);
        bool loopback = url.Host == "localhost" || (address && address->IsLoopback());
        if (!loopback) Refuse("The relay latch address must use https unless it is a loopback address.");
    }
}

// One datagram every interval until cancelled. `started` completes once the socket is bound and the first
// datagram has left, or when the loop ends before that.
asio::awaitable<void> PunchLoopAsync(std::string relayHost, std::int32_t relayPort, std::string token,
                                     std::int32_t localPort, CancellationToken ct, RelayLatchSettings settings,
                                     std::shared_ptr<OneShot<void>> started) {
    // Completes `started` on every way out, including a failed check or bind; without it
    // RunForRoleAsync would wait forever for a first datagram. The pointer is null when the loop
    // is run alone.
    struct StartedGuard {
        std::shared_ptr<OneShot<void>> Started;
        ~StartedGuard() {
            if (Started) Started->TryComplete();
        }
    } guard{started};

    Log::Information("[Relay] Starting UDP punch loop to {RelayHost}:{RelayPort} from local port {LocalPort}", relayHost,
                     relayPort, localPort);
    auto executor = co_await asio::this_coro::executor;
    try {
        auto parsed = IpAddress::TryParse(relayHost);
        if (!parsed) throw ArgumentException("The relay host is not an IP address.");
        const auto address = ToAsio(*parsed);
        // These checks repeat those of RunRelayLatchAsync because
        // SendRelayHolePunchingPacketsUntilCancelledAsync comes here without them. They also keep
        // the casts to 16 bits from cutting a port short.
        if (relayPort < 1 || relayPort > 65535) throw ArgumentException("The relay port is outside 1 to 65535.");
        if (localPort < 0 || localPort > 65535) throw ArgumentException("The local port is outside 0 to 65535.");
        auto payload = RelayLatch::TryDecodeToken(token);
        if (!payload) throw FormatException("The relay token is not valid Base64.");
        const udp::endpoint remote(address, static_cast<std::uint16_t>(relayPort));

        // Declared inside the outer try, so it is closed before the catch below runs and before
        // the loop reports its end.
        udp::socket socket(executor);
        try {
            socket.open(address.is_v6() ? udp::v6() : udp::v4());
            // The options have to be set between open and bind, as they affect the bind itself.
            if (address.is_v6()) socket.set_option(asio::ip::v6_only(false));
            socket.set_option(asio::socket_base::reuse_address(true));
            const auto any = address.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                             : asio::ip::address(asio::ip::address_v4::any());
            socket.bind(udp::endpoint(any, static_cast<std::uint16_t>(localPort)));
        } catch (const boost::system::system_error& e) {
            // These codes mean the port is taken or not permitted, which the user can change, so
            // they get a readable message with the system error nested inside. Other errors pass
            // through unchanged.
            if (e.code().value() == EADDRINUSE || e.code().value() == EACCES || e.code().value() == EPERM)
                std::throw_with_nested(InvalidOperationException(FixedPortMessage(localPort)));
            throw;
        }

        asio::steady_timer timer(executor);
        std::uint64_t packetCount = 0;
        while (!ct.IsCancellationRequested()) {
            auto send = socket.async_send_to(asio::buffer(payload->data(), payload->size()), remote, asio::use_awaitable);
            co_await WithCancellation(std::move(send), ct);
            ++packetCount;
            // The first datagram leaves without a delay and releases the sync request; later ones
            // must not matter to the waiter.
            if (packetCount == 1 && started) started->TryComplete();
            if (packetCount % 20 == 0) Log::Debug("[Relay] Punch loop packets sent: {PacketCount}", packetCount);
            // Armed again after each send, so the spacing is the interval plus the time the send
            // took.
            timer.expires_after(settings.PunchInterval);
            auto wait = timer.async_wait(asio::use_awaitable);
            co_await WithCancellation(std::move(wait), ct);
        }
    } catch (...) {
        auto error = std::current_exception();
        if (IsCancellation(error)) {
            Log::Debug("[Relay] UDP punch loop cancelled.");
            // A cancelled send or wait leaves as this one type, while a cancellation noticed by
            // the loop condition ends the coroutine normally. Callers have to accept both endings.
            throw OperationCanceledException();
        }
        Log::Error(error, "[Relay] UDP punch loop failed");
        throw;
    }
}

asio::awaitable<Net::HttpResponseMessage> SendLatchRequestAsync(Net::HttpClient& client, const std::string& url,
                                                                const std::string& token, CancellationToken ct) {
    Net::HttpRequestMessage request;
    request.Method = "GET";
    request.Url = url;
    // Sent as a header and not in the URL, because the failure logs print the URL.
    request.Headers.emplace_back("x-latch-token", token);
    co_return co_await client.SendAsync(std::move(request), ct);
}

Net::HttpClientOptions ClientOptions(const RelayLatchSettings& settings) {
    Net::HttpClientOptions options;
    options.Timeout = settings.RequestTimeout;
    options.MaxResponseBytes = MaxLatchResponseBytes;
    options.TestTrustedCaFile = settings.TestTrustedCaFile;
    return options;
}

// One attempt for one role: punching while "sync" is outstanding, then "ready".
asio::awaitable<void> RunForRoleAsync(const LatchInputs& in, std::string role, CancellationToken ct) {
    auto executor = co_await asio::this_coro::executor;
    // Linked one way: cancelling `ct` stops the loop too, while cancelling this source stops the
    // loop and leaves the HTTP requests alone.
    auto punchSource = std::make_shared<CancellationSource>(CancellationSource::CreateLinked(ct));
    auto started = std::make_shared<OneShot<void>>();
    auto finished = std::make_shared<OneShot<void>>();
    // Runs after the loop's coroutine has ended, normally or by an exception, so a completed
    // `finished` means the socket is closed. It holds its own share of the signal.
    auto onLoopEnd = [finished](std::exception_ptr error) {
        if (error) finished->TrySetException(error);
        else finished->TryComplete();
    };
    asio::co_spawn(executor,
                   PunchLoopAsync(in.RelayHost, in.RelayPort, in.Token, in.LocalPort, punchSource->Token(), in.Settings,
                                  started),
                   onLoopEnd);
    // Also returns when the loop failed before sending. Sync is then still requested, and the
    // loop's error comes out at the wait on `finished`.
    co_await started->WaitAsync();

    const std::string syncUrl = in.UrlBase + "/latch/sync/" + in.SessionId + "/" + role;
    const std::string readyUrl = in.UrlBase + "/latch/ready/" + in.SessionId + "/" + role;

    // Kept instead of thrown at once: the loop must be stopped and awaited first, and C++ allows
    // no co_await inside a catch handler.
    std::exception_ptr syncError;
    try {
        Net::HttpClient client(executor, ClientOptions(in.Settings));
        auto response = co_await SendLatchRequestAsync(client, syncUrl, in.Token, ct);
        if (response.IsSuccessStatusCode()) {
            Log::Information("[Relay] Latch sync completed successfully.");
        } else {
            Log::Error("[Relay] Latch sync failed. Status={StatusCode} Url={Url} Error={ErrorBody}", response.StatusCode,
                       syncUrl, RelayLatch::SanitizeForLog(response.Body, in.Settings.MaxErrorBodyLogChars));
            throw RelayLatchException("Relay latch sync failed with status " + std::to_string(response.StatusCode),
                                      response.StatusCode);
        }
    } catch (...) {
        syncError = std::current_exception();
    }
    if (syncError) Log::Error(syncError, "[Relay] Latch sync request failed");

    // The punch loop runs only while sync is outstanding; its socket is closed before "ready".
    punchSource->Cancel();
    std::exception_ptr loopError;
    try {
        // Awaited even when sync failed, as a second attempt binds the same local port and needs
        // this socket gone.
        co_await finished->WaitAsync();
    } catch (...) {
        if (!IsCancellation(std::current_exception())) loopError = std::current_exception();
    }
    if (loopError) {
        Log::Error(loopError, "[Relay] UDP punch loop failed while stopping");
        // Takes precedence over a sync error. If the bind failed and sync answered 403, the caller
        // sees the bind failure and no attempt with the other role follows.
        std::rethrow_exception(loopError);
    }
    if (syncError) std::rethrow_exception(syncError);

    std::exception_ptr readyError;
    try {
        Net::HttpClient client(executor, ClientOptions(in.Settings));
        auto response = co_await SendLatchRequestAsync(client, readyUrl, in.Token, ct);
        if (response.IsSuccessStatusCode()) {
            Log::Information("[Relay] Latch ready completed successfully.");
        } else {
            Log::Error("[Relay] Latch ready failed. Status={StatusCode} Url={Url} Error={ErrorBody}",
                       response.StatusCode, readyUrl,
                       RelayLatch::SanitizeForLog(response.Body, in.Settings.MaxErrorBodyLogChars));
            // Carries the status as sync does, so a 403 here also makes RunRelayLatchAsync try the
            // other role, starting again from the punch loop.
            throw RelayLatchException("Relay latch ready failed with status " + std::to_string(response.StatusCode),
                                      response.StatusCode);
        }
    } catch (...) {
        readyError = std::current_exception();
    }
    if (readyError) {
        Log::Error(readyError, "[Relay] Latch ready request failed");
        std::rethrow_exception(readyError);
    }
}

} // namespace

namespace RelayLatch {

// Doubles as the role check: anything but a lower-case "a" or "b", "A" included, gives nullopt and
// is refused.
std::optional<std::string> GetAlternateRole(std::string_view role) {
    if (role == "a") return std::string("b");
    if (role == "b") return std::string("a");
    return std::nullopt;
}

// The id becomes one path segment of the URL, so only characters that need no escaping are
// allowed. "." and ".." would be read as steps in the path, hence the refusal of ids made of dots
// alone; "a.b" is fine.
bool IsValidSessionId(std::string_view sessionId) {
    if (sessionId.empty() || sessionId.size() > MaxSessionIdLength) return false;
    bool onlyDots = true;
    for (char c : sessionId) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
        if (c != '.') onlyDots = false;
    }
    return !onlyDots;
}

std::optional<std::vector<std::byte>> TryDecodeToken(std::string_view token) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // A length that is a non-zero multiple of 4 also makes the look at the second-last character
    // below valid.
    if (token.empty() || token.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (token.back() == '=') padding = token[token.size() - 2] == '=' ? 2 : 1;
    std::vector<std::byte> out;
    out.reserve(token.size() / 4 * 3);
    for (std::size_t i = 0; i < token.size(); i += 4) {
        bool last = i + 4 == token.size();
        int v[4];
        for (int k = 0; k < 4; ++k) {
            char c = token[i + k];
            if (c == '=') {
                // '=' may stand only in the last `padding` places of the last group. "A===" counts
                // as padding 2, so the '=' at k = 1 is below 4 - 2 and the token is refused.
                if (!last || k < 4 - static_cast<int>(padding)) return std::nullopt;
                v[k] = 0;
            } else {
                v[k] = value(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        std::uint32_t triple = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        std::size_t bytes = last ? 3 - padding : 3;
        // Canonical form only: the bits that padding drops must be zero.
        if (last && padding == 1 && (triple & 0xFF) != 0) return std::nullopt;
        // "TQ==" gives 19 and 16, so triple is 0x4D0000 and decodes to the byte 4D. "TR==" gives
        // 0x4D1000, whose low 16 bits are not zero, and is refused, so no two tokens decode to the
        // same bytes.
        if (last && padding == 2 && (triple & 0xFFFF) != 0) return std::nullopt;
        for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<std::byte>((triple >> (16 - 8 * b)) & 0xFF));
    }
    // The limit applies to the decoded bytes, which are the payload of one datagram.
    if (out.empty() || out.size() > MaxTokenBytes) return std::nullopt;
    return out;
}

std::string SanitizeForLog(std::string_view text, std::size_t maxChars) {
    std::string out;
    out.reserve(std::min(text.size(), maxChars) + 3);
    for (char c : text) {
        // Tested before a character is added, so the dots appear only if text was really cut: with
        // a limit of 4, "abcd" stays whole and "abcdef" becomes "abcd...". The result can be three
        // longer than the limit.
        if (out.size() >= maxChars) {
            out += "...";
            break;
        }
        auto u = static_cast<unsigned char>(c);
        // Works per byte, so a two-byte UTF-8 character turns into two spaces. Line breaks become
        // spaces too, which keeps a response body on one log line.
        out += (u < 0x20 || u >= 0x7F) ? ' ' : c;
    }
    return out;
}

} // namespace RelayLatch

asio::awaitable<void> SendRelayHolePunchingPacketsUntilCancelledAsync(std::string relayHost, std::int32_t relayPort,
                                                                      std::string token, std::int32_t localPort,
                                                                      CancellationToken ct,
                                                                      RelayLatchSettings settings) {
    // No one waits for the first datagram here, hence the null signal. Bad arguments are reported
    // by the loop's own exceptions.
    co_await PunchLoopAsync(std::move(relayHost), relayPort, Trim(token), localPort, ct, std::move(settings), nullptr);
}

asio::awaitable<void> RunRelayLatchAsync(std::string relayUrlBase, std::string sessionId, std::string role,
                                         std::string relayHost, std::int32_t relayPort, std::string token,
                                         std::int32_t localPort, CancellationToken ct, RelayLatchSettings settings) {
    // Lives in this coroutine's frame across both attempts, which RunForRoleAsync relies on by
    // taking it by reference.
    LatchInputs in;
    in.Token = Trim(token);
    in.UrlBase = relayUrlBase;
    while (!in.UrlBase.empty() && in.UrlBase.back() == '/') in.UrlBase.pop_back();
    if (!RelayLatch::IsValidSessionId(sessionId)) Refuse("The relay session id is not a plain identifier.");
    if (!RelayLatch::GetAlternateRole(role)) Refuse("The relay role must be \"a\" or \"b\".");
    if (!RelayLatch::TryDecodeToken(in.Token)) Refuse("The relay token is not valid Base64.");
    CheckUrlBase(in.UrlBase);
    if (!IpAddress::TryParse(relayHost)) Refuse("The relay host is not an IP address.");
    if (relayPort < 1 || relayPort > 65535) Refuse("The relay port is outside 1 to 65535.");
    if (localPort < 0 || localPort > 65535) Refuse("The local port is outside 0 to 65535.");

    Log::Information("[Relay] Starting HTTP latch coordination. UrlBase={RelayUrlBase} SessionId={SessionId} Role={Role}",
                     relayUrlBase, sessionId, role);
    // Moved only after the checks and the log line above have read them.
    in.SessionId = std::move(sessionId);
    in.RelayHost = std::move(relayHost);
    in.RelayPort = relayPort;
    in.LocalPort = localPort;
    in.Settings = std::move(settings);

    std::exception_ptr forbidden;
    try {
        co_await RunForRoleAsync(in, role, ct);
        co_return;
    } catch (const RelayLatchException& e) {
        // Other statuses, loop failures and cancellation go straight to the caller.
        if (e.StatusCode() != 403) throw;
        forbidden = std::current_exception();
    }
    auto alternate = RelayLatch::GetAlternateRole(role);
    if (!alternate) std::rethrow_exception(forbidden);
    Log::Warning("[Relay] Latch auth failed with role={Role} (403). Retrying once with alternate role={AlternateRole}.", role,
                 *alternate);
    // Outside the try, so a second 403 reaches the caller and the roles are not swapped back.
    co_await RunForRoleAsync(in, *alternate, ct);
}

} // namespace Merrowgate::Transfer
