#pragma once
// A small HTTP/1.1 client for JSON services (the account service, the update feed, the relay latch).
//
// Security: https:// is verified against the system's trusted certificates (or, in tests only, one given CA
// file), with SNI and a host-name check, TLS 1.2 or later. Plain http:// is allowed only when the host
// resolves to loopback addresses (development server, tests). Redirects are not followed: a 3xx reply is
// returned as it is. A reply body larger than the cap fails the request.
//
// Every request has one time-out for the whole exchange (resolve, connect, TLS, send, receive). Requests
// are independent (one connection each, closed afterwards), so several may run at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

namespace Merrowgate::Net {

enum class HttpError { ConnectionFailed, NotAllowed, InvalidUrl, BodyTooLarge, ProtocolError };

// A request that could not be completed (no reply). Time-outs are TimeoutException, cancellation
// OperationCanceledException.
class HttpRequestException : public IoException {
public:
    HttpRequestException(HttpError error, const std::string& message, std::error_code code = {})
        : IoException(message, code), error_(error) {}
    HttpError Error() const noexcept { return error_; }

private:
    HttpError error_;
};

struct HttpUrl {
    bool Secure = false;
    std::string Host;   // without brackets
    std::uint16_t Port = 0;
    std::string Target; // path and query, at least "/"
};
// Parses an absolute http:// or https:// URL. Throws HttpRequestException (InvalidUrl) for anything else
// (other schemes, no host, user information, a fragment, a bad port, characters not allowed in a target).
HttpUrl ParseHttpUrl(std::string_view url);

// Resolves a relative path against a base address whose path ends in '/' ("https://h/api/" + "app-login").
std::string CombineUrl(std::string_view base, std::string_view relative);

struct HttpRequestMessage {
    std::string Method = "GET";
    std::string Url;                                           // absolute
    std::vector<std::pair<std::string, std::string>> Headers; // e.g. {"Authorization", "Bearer …"}
    std::optional<std::string> Body;                          // none: no body
    std::string ContentType;                                  // with a body, e.g. "application/json; charset=utf-8"
    // Called on the client's strand as the reply body arrives: bytes so far, and the announced length.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> OnProgress;
};

struct HttpResponseMessage {
    int StatusCode = 0;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;

    bool IsSuccessStatusCode() const noexcept { return StatusCode >= 200 && StatusCode <= 299; }
    // The first header of that name (case ignored), or nothing.
    std::optional<std::string> Header(std::string_view name) const;
};

struct HttpClientOptions {
    std::chrono::milliseconds Timeout{100'000};
    std::size_t MaxResponseBytes = 16 * 1024 * 1024;
    // Tests only: trust exactly this CA file (PEM) instead of the system store.
    std::string TestTrustedCaFile;
};

class HttpClient {
public:
    explicit HttpClient(asio::any_io_executor executor, HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& Options() const noexcept;

    // Sends the request and reads the whole reply, whatever its status. Throws HttpRequestException,
    // TimeoutException or OperationCanceledException.
    asio::awaitable<HttpResponseMessage> SendAsync(HttpRequestMessage request, CancellationToken token = {});

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Merrowgate::Net
