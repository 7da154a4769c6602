/*
 * Sends one HTTP/1.1 request per connection over plain TCP or TLS and returns the whole response
 * in memory. SendAsync creates an Exchange, which parses the URL and then resolves, connects, does
 * the TLS handshake if needed, writes and reads, all on its own strand. A deadline or a cancelled
 * token closes whatever the exchange is using at that moment; the pending step then fails, and
 * RunAsync turns that into a time-out or a cancellation. The URL helpers at the top do no I/O.
 */
#include "Net/HttpClient.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "Foundation/IpEndpointAsio.h"

namespace Merrowgate::Net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Marked noreturn so that ParseHttpUrl can use it as a guard: the code after a failed test may
// rely on the test having passed.
[[noreturn]] void InvalidUrl(const char* why) { throw HttpRequestException(HttpError::InvalidUrl, std::string("Invalid URI: ") + why); }

// Accepts printable ASCII without the space and the listed delimiters. Line breaks and other
// control characters therefore never reach the request line, and non-ASCII text has to arrive
// percent-encoded.
bool IsTargetChar(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' && c != '{' && c != '|' &&
           c != '}' && c != '#';
}

// Whole seconds print without decimals, others with three significant digits: 30000 ms gives "30",
// 1500 ms gives "1.5".
std::string SecondsText(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", static_cast<double>(timeout.count()) / 1000.0);
    return text;
}

} // namespace

HttpUrl ParseHttpUrl(std::string_view url) {
    HttpUrl result;
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) InvalidUrl("The format of the URI could not be determined.");
    auto scheme = Lower(url.substr(0, schemeEnd));
    if (scheme == "http") {
        result.Secure = false;
    } else if (scheme == "https") {
        result.Secure = true;
    } else {
        InvalidUrl("The scheme must be http or https.");
    }
    auto rest = url.substr(schemeEnd + 3);
    // The authority ends at the first of these three characters, so a query or fragment directly
    // after the host is not taken for part of the name.
    auto authorityEnd = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authorityEnd);
    std::string_view target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (authority.empty()) InvalidUrl("The host name is missing.");
    if (authority.find('@') != std::string_view::npos) InvalidUrl("User information is not allowed.");
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // An IPv6 host holds colons itself, so the brackets decide where it ends: "[::1]:8080" gives
    // host "::1" and port "8080". Host is stored without the brackets, and SendOverAsync puts them
    // back for the Host header.
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) InvalidUrl("Invalid IPv6 host.");
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') InvalidUrl("Invalid port.");
            port = after.substr(1);
        }
        auto address = IpAddress::TryParse(host);
        if (!address || !address->IsV6()) InvalidUrl("Invalid IPv6 host.");
    } else {
        auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty()) InvalidUrl("The host name is missing.");
        for (char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) InvalidUrl("Invalid host name.");
    }
    result.Host = Lower(host);
    result.Port = result.Secure ? 443 : 80;
    if (port) {
        // Parsed into an unsigned wider than the port, so that 65536 is seen as too large and not
        // wrapped to 0. The end test refuses trailing text such as "80a", and a colon with nothing
        // after it is refused too.
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (port->empty() || ec != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535)
            InvalidUrl("Invalid port.");
        result.Port = static_cast<std::uint16_t>(value);
    }
    if (target.find('#') != std::string_view::npos) InvalidUrl("A fragment is not allowed.");
    if (!std::all_of(target.begin(), target.end(), IsTargetChar)) InvalidUrl("The path holds characters that are not allowed.");
    result.Target = target.empty() ? "/" : std::string(target);
    if (result.Target.front() == '?') result.Target.insert(0, "/");
    return result;
}

std::string CombineUrl(std::string_view base, std::string_view relative) {
    if (relative.find("://") != std::string_view::npos || relative.starts_with("//"))
        throw ArgumentException("The relative address must not name a scheme or a host.");
    std::string out(base);
    auto query = out.find_first_of("?#");
    if (query != std::string::npos) out.erase(query);
    if (relative.starts_with('/')) {
        // Absolute path: replace the base's path.
        auto scheme = out.find("://");
        auto pathStart = out.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        if (pathStart != std::string::npos) out.erase(pathStart);
        return out + std::string(relative);
    }
    auto scheme = out.find("://");
    auto lastSlash = out.rfind('/');
    if (lastSlash == std::string::npos || (scheme != std::string::npos && lastSlash < scheme + 3)) {
        out += '/';
    } else {
        out.erase(lastSlash + 1); // a base without a trailing '/' loses its last segment, as URIs do
    }
    return out + std::string(relative);
}

// Compares names without regard to case and returns the first match. When a field was sent several
// times, the later values are found only by walking Headers.
std::optional<std::string> HttpResponseMessage::Header(std::string_view name) const {
    for (const auto& [key, value] : Headers)
        if (Lower(key) == Lower(name)) return value;
    return std::nullopt;
}

struct HttpClient::Impl {
    asio::any_io_executor executor;
    HttpClientOptions options;
};

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(Impl{std::move(executor), std::move(options)})) {}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::Options() const noexcept { return impl_->options; }

namespace {

// One request on its own strand, with one deadline for the whole exchange.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    // The resolver and the timer are bound to the strand, so their handlers never run at the same
    // time as the coroutine and the flags need no lock.
    Exchange(asio::any_io_executor executor, const HttpClientOptions& options)
        : strand_(asio::make_strand(executor)), options_(options), resolver_(strand_), deadline_(strand_) {}

    const asio::strand<asio::any_io_executor>& Strand() const { return strand_; }

    // The request and its token are members: the coroutines below take no class-type parameters by value.
    void Prepare(HttpRequestMessage request, CancellationToken token) {
        // The URL is parsed here, before any network work, so an invalid one throws from SendAsync
        // without opening a connection.
        request_ = std::move(request);
        token_ = std::move(token);
        url_ = ParseHttpUrl(request_.Url);
    }

    // Runs the exchange between arming and disarming its two ways of being stopped, then decides
    // which error the caller sees. It must run on the strand, as SendAsync arranges.
    asio::awaitable<HttpResponseMessage> RunAsync() {
        // Keeps the object alive until the coroutine ends. The timer and token callbacks hold only
        // weak references, so a late one finds nothing to do and does not prolong its life.
        auto self = shared_from_this();
        deadline_.expires_after(options_.Timeout);
        deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto me = weak.lock()) me->Abort(true);
        });
        // The token may fire on another thread, so the callback only posts to the strand, and
        // Abort touches the sockets there. The strand is captured by copy because the exchange may
        // already be gone.
        auto registration = token_.Register([weak = weak_from_this(), strand = strand_] {
            asio::post(strand, [weak] {
                if (auto me = weak.lock()) me->Abort(false);
            });
        });
        std::exception_ptr failure;
        HttpResponseMessage response;
        try {
            response = co_await ExchangeAsync();
        } catch (...) {
            // The error is stored first so that the timer and the registration are released on
            // success and failure alike.
            failure = std::current_exception();
        }
        deadline_.cancel();
        registration.Dispose();
        if (!failure) co_return response;
        // Abort makes a time-out and a cancellation look the same to Check, so the cause is sorted
        // out here. The time-out is tested first and wins when both happened; a response that was
        // already complete is returned even if the token has fired since.
        if (timedOut_) {
            throw TimeoutException("The request was canceled due to the configured HttpClient.Timeout of " +
                                   SecondsText(options_.Timeout) + " seconds elapsing.");
        }
        if (token_.IsCancellationRequested()) throw OperationCanceledException();
        std::rethrow_exception(failure);
    }

private:
    void Abort(bool timedOut) {
        if (timedOut) timedOut_ = true;
        // Set before anything is closed. If the pending step had already succeeded, closing would
        // produce no error for it, but Check still sees the flag and stops the exchange. Only the
        // members of the current phase exist, hence the null tests.
        aborted_ = true;
        resolver_.cancel();
        boost::system::error_code ignored;
        if (socket_) socket_->close(ignored);
        if (tls_) beast::get_lowest_layer(*tls_).close();
        if (plain_) plain_->close();
    }

    // Every network step passes its result through here. The abort flag comes before the error
    // code, because closing the socket yields an ordinary error that would otherwise be reported
    // as a failed connection.
    void Check(const boost::system::error_code& ec, const char* what) {
        if (aborted_) throw OperationCanceledException();
        if (!ec) return;
        // Tested ahead of the category: this error belongs to "beast.http" as well and would
        // otherwise end up as ProtocolError.
        if (ec == http::error::body_limit)
            throw HttpRequestException(HttpError::BodyTooLarge, "The response body is larger than " +
                                                                    std::to_string(options_.MaxResponseBytes) + " bytes.");
        auto category = std::string(ec.category().name());
        HttpError kind = category == "beast.http" ? HttpError::ProtocolError : HttpError::ConnectionFailed;
        throw HttpRequestException(kind, std::string(what) + ": " + ec.message(), std::error_code(ec.value(), std::generic_category()));
    }

    // Shared by the plain and the TLS stream: writes the request, reads the header, then reads the
    // body piece by piece. An HTTP error status such as 404 is returned as a normal response, not
    // thrown.
    template <class Stream>
    asio::awaitable<HttpResponseMessage> SendOverAsync(Stream& stream) {
        const HttpUrl& url = url_;
        HttpRequestMessage& request = request_;
        http::request<http::string_body> message{http::string_to_verb(request.Method), url.Target, 11};
        // A method Beast has no constant for is sent under the text the caller gave.
        if (message.method() == http::verb::unknown) message.method_string(request.Method);
        const bool v6 = url.Host.find(':') != std::string::npos;
        std::string host = v6 ? "[" + url.Host + "]" : url.Host;
        // The port is named only when it is not the scheme's default: "::1" on 8443 over https
        // gives "[::1]:8443", on 443 just "[::1]".
        if (url.Port != (url.Secure ? 443 : 80)) host += ":" + std::to_string(url.Port);
        message.set(http::field::host, host);
        message.set(http::field::user_agent, "Tallowick");
        message.set(http::field::connection, "close");
        // set replaces a field of the same name, so the caller's headers override the three above.
        // ContentType in turn overrides a Content-Type header when there is a body.
        for (const auto& [name, value] : request.Headers) message.set(name, value);
        if (request.Body) {
            message.body() = std::move(*request.Body);
            if (!request.ContentType.empty()) message.set(http::field::content_type, request.ContentType);
        }
        // Derives Content-Length from the body, so it has to come after the body is in place.
        message.prepare_payload();
        auto [writeError, written] = co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
        Check(writeError, "Sending the request failed");

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Both limits are set before the first read, so a declared Content-Length above the limit
        // fails at the header, and a body without a declared length fails once it grows past it.
        parser.body_limit(options_.MaxResponseBytes);
        parser.header_limit(64 * 1024);
        auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        Check(headerError, "Reading the response failed");
        // Stays empty when the server declares no length, for example with a chunked body;
        // OnProgress then gets the bytes so far without a total.
        std::optional<std::uint64_t> total;
        if (auto length = parser.content_length()) total = *length;
        while (!parser.is_done()) {
            auto [readError, read] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            Check(readError, "Reading the response failed");
            // Called on the strand between two reads, so a slow callback delays the reading and
            // also the handling of the deadline.
            if (request.OnProgress) request.OnProgress(parser.get().body().size(), total);
        }
        auto& reply = parser.get();
        HttpResponseMessage response;
        response.StatusCode = static_cast<int>(reply.result_int());
        for (const auto& field : reply) response.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        response.Body = std::move(reply.body());
        co_return response;
    }

    asio::awaitable<HttpResponseMessage> ExchangeAsync() {
        const HttpUrl& url = url_;
        auto [resolveError, endpoints] =
            co_await resolver_.async_resolve(url.Host, std::to_string(url.Port), asio::as_tuple(asio::use_awaitable));
        Check(resolveError, "Could not resolve the host");
        if (endpoints.empty()) Check(boost::asio::error::host_not_found, "Could not resolve the host");
        if (!url.Secure) {
            // The resolved addresses are tested, not the host name, and they are the same ones the
            // connect below uses. One address outside loopback refuses the request, even if the
            // others are loopback.
            for (const auto& entry : endpoints) {
                if (!FromAsio(entry.endpoint().address()).IsLoopback())
                    throw HttpRequestException(HttpError::NotAllowed,
                                               "Unencrypted http:// requests are allowed only to loopback addresses; use https://.");
            }
        }
        socket_ = std::make_unique<tcp::socket>(strand_);
        auto [connectError, connected] = co_await boost::asio::async_connect(*socket_, endpoints, asio::as_tuple(asio::use_awaitable));
        Check(connectError, "Could not connect");
        // The socket moves on to the stream that will own it. There is no suspension between the
        // reset and the creation of plain_ or tls_, so Abort cannot run while no member holds the
        // connection.
        tcp::socket socket = std::move(*socket_);
        socket_.reset();

        if (!url.Secure) {
            plain_ = std::make_unique<beast::tcp_stream>(std::move(socket));
            co_return co_await SendOverAsync(*plain_);
        }
        tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
        // With these versions off, TLS 1.2 is the lowest that can be negotiated.
        tlsContext_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                 ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        // A given CA file takes the place of the system's certificate store; the two are not
        // combined.
        if (options_.TestTrustedCaFile.empty()) {
            tlsContext_->set_default_verify_paths();
        } else {
            tlsContext_->load_verify_file(options_.TestTrustedCaFile);
        }
        // Set before the stream is created, because an OpenSSL session takes over its context's
        // settings at creation.
        tlsContext_->set_verify_mode(ssl::verify_peer);
        tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *tlsContext_);
        // Server name indication carries DNS names only, so it is left out for an address literal.
        // The certificate is still matched against url.Host in both cases by the callback below.
        if (!IpAddress::TryParse(url.Host)) SSL_set_tlsext_host_name(tls_->native_handle(), url.Host.c_str());
        tls_->set_verify_callback(ssl::host_name_verification(url.Host));
        auto [handshakeError] = co_await tls_->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        Check(handshakeError, "The TLS handshake failed");
        co_return co_await SendOverAsync(*tls_);
    }

    // Declared before resolver_ and deadline_, which are constructed from it.
    asio::strand<asio::any_io_executor> strand_;
    HttpClientOptions options_;
    HttpRequestMessage request_;
    CancellationToken token_;
    HttpUrl url_;
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    std::unique_ptr<tcp::socket> socket_;
    std::unique_ptr<beast::tcp_stream> plain_;
    // Declared before tls_, so that it is destroyed after the stream that uses it.
    std::unique_ptr<ssl::context> tlsContext_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
    bool aborted_ = false;
    bool timedOut_ = false;
};

} // namespace

asio::awaitable<HttpResponseMessage> HttpClient::SendAsync(HttpRequestMessage request, CancellationToken token) {
    // A token that has already fired ends the call before the URL is even parsed.
    token.ThrowIfCancellationRequested();
    // Must be held by a shared_ptr, since RunAsync calls shared_from_this. The exchange copies the
    // options, so impl_ is not read again once the work has started.
    auto exchange = std::make_shared<Exchange>(impl_->executor, impl_->options);
    exchange->Prepare(std::move(request), std::move(token));
    // Built outside the co_await expression: GCC 12 mishandles some temporaries that live across a suspension.
    auto work = exchange->RunAsync();
    // Spawning on the exchange's strand makes the coroutine resume there after each step, in turn
    // with Abort. The caller itself continues on its own executor.
    auto strand = exchange->Strand();
    co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

} // namespace Merrowgate::Net
