#include "Net/WebSocketClient.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>

#include "Foundation/Log.h"
#include "Foundation/IpEndpointAsio.h"

namespace Merrowgate::Net {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

// The switch has no default, so compilers can warn when an enumerator is added without a name.
// "Unknown" is left for values cast from outside the enum.
std::string_view ToString(WebSocketState state) noexcept {
    switch (state) {
    case WebSocketState::None: return "None";
    case WebSocketState::Connecting: return "Connecting";
    case WebSocketState::Open: return "Open";
    case WebSocketState::CloseSent: return "CloseSent";
    case WebSocketState::CloseReceived: return "CloseReceived";
    case WebSocketState::Closed: return "Closed";
    case WebSocketState::Aborted: return "Aborted";
    }
    return "Unknown";
}

std::string_view ToString(WebSocketMessageType type) noexcept {
    switch (type) {
    case WebSocketMessageType::Text: return "Text";
    case WebSocketMessageType::Binary: return "Binary";
    case WebSocketMessageType::Close: return "Close";
    }
    return "Unknown";
}

std::string_view ToString(WebSocketError error) noexcept {
    switch (error) {
    case WebSocketError::Faulted: return "Faulted";
    case WebSocketError::NotAWebSocket: return "NotAWebSocket";
    case WebSocketError::ConnectionClosedPrematurely: return "ConnectionClosedPrematurely";
    case WebSocketError::InvalidState: return "InvalidState";
    case WebSocketError::HeaderError: return "HeaderError";
    case WebSocketError::NotAllowed: return "NotAllowed";
    }
    return "Unknown";
}

// Codes without a name here come back as decimal digits, for example 4000 as "4000".
std::string CloseStatusText(std::uint16_t code) {
    switch (code) {
    case 1000: return "NormalClosure";
    case 1001: return "EndpointUnavailable";
    case 1002: return "ProtocolError";
    case 1003: return "InvalidMessageType";
    case 1005: return "Empty";
    case 1007: return "InvalidPayloadData";
    case 1008: return "PolicyViolation";
    case 1009: return "MessageTooBig";
    case 1010: return "MandatoryExtension";
    case 1011: return "InternalServerError";
    default: return std::to_string(code);
    }
}

WebSocketUrl ParseWebSocketUrl(std::string_view url) {
    // Always throws; the return type only lets callers write "return fail(...)".
    auto fail = [&](const char* why) -> WebSocketUrl {
        throw FormatException(std::string("Invalid URI: ") + why);
    };
    WebSocketUrl result;
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return fail("The format of the URI could not be determined.");
    std::string scheme(url.substr(0, schemeEnd));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "ws") result.Secure = false;
    else if (scheme == "wss") result.Secure = true;
    else return fail("The scheme must be ws or wss.");
    auto rest = url.substr(schemeEnd + 3);
    // A query or fragment may follow the host directly, so '/' alone would not do as the end of
    // the authority. A '#' found here lands in the target and is refused below.
    auto authorityEnd = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authorityEnd);
    std::string_view target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (authority.empty()) return fail("The host name is missing.");
    if (authority.find('@') != std::string_view::npos) return fail("User information is not allowed.");
    std::string_view host = authority;
    std::string_view port;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("Invalid IPv6 host.");
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("Invalid port.");
            port = after.substr(1);
        }
        if (!IpAddress::TryParse(host) || !IpAddress::TryParse(host)->IsV6()) return fail("Invalid IPv6 host.");
    } else {
        auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty()) return fail("The host name is missing.");
        // Only letters, digits, '-' and '.' pass, so an international name must arrive in its
        // ASCII form.
        for (char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return fail("Invalid host name.");
    }
    result.Host = std::string(host);
    result.Port = result.Secure ? 443 : 80;
    // In a bracketed host the colons may belong to the address, so a port is parsed there only if
    // text follows the closing bracket's colon or the authority ends in ':'. "[::1]" keeps the
    // default port, while "[::1]:" and "host:" enter the block and fail on the empty port.
    if (authority.find(':') != std::string_view::npos && (authority.front() != '[' || !port.empty() || authority.back() == ':')) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Port 0 is refused, as nothing can be connected to it. The end check rejects "80x", and
        // also "1:2" from a host text with two colons.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return fail("Invalid port.");
        result.Port = static_cast<std::uint16_t>(value);
    }
    if (target.find('#') != std::string_view::npos) return fail("A fragment is not allowed.");
    // The target is copied into the HTTP request line, where a space or line break would end it
    // early. Other characters must already be percent-encoded.
    for (char c : target) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
            c == '|' || c == '}')
            return fail("Invalid character in the path or query.");
    }
    result.Target = target.empty() ? "/" : std::string(target);
    if (result.Target.front() == '?') result.Target.insert(0, "/");
    return result;
}

namespace {
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Turns an error into the client's exception. The four ways a peer can vanish share one fixed
// message, in whichever step they occur; the others read as the step, a colon and the error's own
// text. An answer that declines the upgrade is NotAWebSocket, missing or wrong handshake headers
// are HeaderError, and the rest is Faulted.
WebSocketException Translate(const boost::system::error_code& ec, const char* what) {
    std::error_code code(ec.value(), std::system_category());
    std::string message = std::string(what) + ": " + ec.message();
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset || ec == ssl::error::stream_truncated ||
        ec == boost::asio::error::broken_pipe)
        return WebSocketException(WebSocketError::ConnectionClosedPrematurely,
                                  "The remote party closed the WebSocket connection without completing the close handshake.", code);
    if (ec == websocket::error::upgrade_declined || ec == websocket::error::bad_http_version)
        return WebSocketException(WebSocketError::NotAWebSocket, message, code);
    if (ec == websocket::error::no_upgrade || ec == websocket::error::no_connection || ec == websocket::error::bad_sec_accept ||
        ec == websocket::error::no_sec_accept)
        return WebSocketException(WebSocketError::HeaderError, message, code);
    return WebSocketException(WebSocketError::Faulted, message, code);
}

bool IsIpLiteral(const std::string& host) { return IpAddress::TryParse(host).has_value(); }
} // namespace

// The connection itself, shared so that running coroutines and posted handlers can outlive the
// WebSocketClient. Streams and write queue are touched only on the strand and need no lock. The
// state is atomic because State() reads it from outside. Once connected, exactly one of plain and
// tls is set.
struct WebSocketClient::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, WebSocketOptions opts)
        : strand(asio::make_strand(executor)), options(std::move(opts)), tlsContext(ssl::context::tls_client) {}

    asio::strand<asio::any_io_executor> strand;
    WebSocketOptions options;
    ssl::context tlsContext;
    std::atomic<WebSocketState> state{WebSocketState::None};
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;
    std::unique_ptr<tcp::socket> connecting; // only during the TCP connect
    // Beast allows one write at a time on a stream, so sends and closes take turns through this
    // flag. Each waiter is a timer that is never meant to expire; cancelling it wakes its
    // coroutine.
    bool writeBusy = false;
    std::deque<std::shared_ptr<asio::steady_timer>> writeWaiters;

    void SetState(WebSocketState s) { state.store(s, std::memory_order_release); }

    // On the strand.
    void AbortNow() {
        auto s = state.load();
        if (s != WebSocketState::Closed && s != WebSocketState::None) SetState(WebSocketState::Aborted);
        boost::system::error_code ec;
        if (connecting) connecting->close(ec);
        if (plain) beast::get_lowest_layer(*plain).close();
        if (tls) beast::get_lowest_layer(*tls).close();
    }

    // Abort the connection when the token is cancelled while an operation runs.
    CancellationRegistration AbortOn(const CancellationToken& token) {
        std::weak_ptr<Impl> weak = shared_from_this();
        return token.Register([weak] {
            if (auto self = weak.lock()) asio::post(self->strand, [self] { self->AbortNow(); });
        });
    }

    asio::awaitable<void> AcquireWriteAsync() {
        // A loop, not a single test: between the release and this coroutine's resumption another
        // writer may have taken the flag, and then this one queues again at the back.
        while (writeBusy) {
            auto waiter = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
            writeWaiters.push_back(waiter);
            co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        writeBusy = true;
    }
    // Wakes one waiter only. The flag is cleared first, so the woken coroutine finds it free
    // unless someone else was quicker.
    void ReleaseWrite() {
        writeBusy = false;
        if (!writeWaiters.empty()) {
            writeWaiters.front()->cancel();
            writeWaiters.pop_front();
        }
    }
    // Releases the turn when the coroutine ends, also by exception; a missed release would block
    // all later sends and closes.
    struct WriteGuard {
        Impl* impl;
        ~WriteGuard() { impl->ReleaseWrite(); }
    };

    template <class Ws>
    void ConfigureWebSocket(Ws& ws, const WebSocketUrl&) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = options.HandshakeTimeout;
        // Beast pings after half of this time without traffic and fails the connection after the
        // whole: with 30 s, a ping goes out after 15 s of silence.
        timeouts.idle_timeout = options.KeepAliveInterval;
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        // Beast fails the whole connection on a message over this; we want to drop only oversize messages,
        // so its limit is far above ours and ours is enforced while reading.
        ws.read_message_max(std::max<std::size_t>(options.MaxMessageBytes * 16, 1 << 20));
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(boost::beast::http::field::user_agent, "Tallowick");
        }));
    }

    // Runs the connection steps in order, passing the result of each through check. The URL is
    // parsed before the state is touched, so a malformed one leaves the client unused and a second
    // call can still succeed.
    asio::awaitable<void> ConnectOnStrandAsync(std::string url, CancellationToken token) {
        auto self = shared_from_this();
        auto parsed = ParseWebSocketUrl(url);
        if (state.load() != WebSocketState::None)
            throw WebSocketException(WebSocketError::InvalidState, "The WebSocket has already been started.");
        SetState(WebSocketState::Connecting);
        auto registration = AbortOn(token);
        // Cancellation is tested first, because an abort makes the running step fail with some
        // network error that would hide the real reason. The last test catches an Abort() that
        // came while a step was completing without error.
        auto check = [&](const boost::system::error_code& ec, const char* what) {
            if (token.IsCancellationRequested()) throw OperationCanceledException();
            if (ec) {
                SetState(WebSocketState::Closed);
                throw Translate(ec, what);
            }
            if (state.load() == WebSocketState::Aborted) throw OperationCanceledException();
        };

        tcp::resolver resolver(strand);
        // AbortNow closes sockets but does not know the resolver, so a lookup needs its own way to
        // be cancelled.
        auto cancelResolve = token.Register([&resolver, s = strand] { asio::post(s, [&resolver] { resolver.cancel(); }); });
        auto [resolveError, endpoints] = co_await resolver.async_resolve(parsed.Host, std::to_string(parsed.Port),
                                                                         asio::as_tuple(asio::use_awaitable));
        cancelResolve.Dispose();
        check(resolveError, "Could not resolve the host");
        if (endpoints.empty()) check(boost::asio::error::host_not_found, "Could not resolve the host");
        if (!parsed.Secure) {
            // Every resolved address must be loopback, since the connect below may end up at any
            // of them. One outside address refuses the whole name.
            for (const auto& entry : endpoints) {
                if (!FromAsio(entry.endpoint().address()).IsLoopback()) {
                    SetState(WebSocketState::Closed);
                    throw WebSocketException(WebSocketError::NotAllowed,
                                             "Unencrypted ws:// connections are allowed only to loopback addresses; use wss://.");
                }
            }
        }

        // Kept in a member during the connect so that AbortNow and the deadline can close it.
        connecting = std::make_unique<tcp::socket>(strand);
        asio::steady_timer deadline(strand);
        deadline.expires_after(options.HandshakeTimeout);
        // The weak pointer keeps a waiting timer from extending the connection's life. The member
        // is checked again because it is gone once the connect has finished.
        deadline.async_wait([weak = std::weak_ptr<Impl>(self)](boost::system::error_code ec) {
            if (ec) return;
            if (auto me = weak.lock()) {
                boost::system::error_code ignored;
                if (me->connecting) me->connecting->close(ignored);
            }
        });
        auto [connectError, connected] = co_await boost::asio::async_connect(*connecting, endpoints, asio::as_tuple(asio::use_awaitable));
        deadline.cancel();
        // The deadline can close the socket after the connect has succeeded but before this
        // coroutine resumes; the closed socket gives that away, and it counts as a time-out.
        if (!connectError && !connecting->is_open()) connectError = boost::asio::error::timed_out;
        // Closing the socket ends the connect with operation_aborted. If the token was not the
        // cause, this is reported as a time-out.
        if (connectError == boost::asio::error::operation_aborted && !token.IsCancellationRequested())
            connectError = boost::asio::error::timed_out;
        // Must come before check, which throws on an error and would leave the dead socket in the
        // member.
        if (connectError) connecting.reset();
        check(connectError, "Could not connect");
        auto socket = std::move(*connecting);
        connecting.reset();
        // IPv6 hosts get their brackets back, and the port is written even when it is the default:
        // "[::1]:8080", "h.example:443".
        const std::string hostHeader = (parsed.Host.find(':') != std::string::npos ? "[" + parsed.Host + "]" : parsed.Host) +
                                       ":" + std::to_string(parsed.Port);

        if (parsed.Secure) {
            // With a test CA file the system's certificates are not loaded, so only that file's
            // authorities count.
            if (options.TestTrustedCaFile.empty()) {
                tlsContext.set_default_verify_paths();
            } else {
                tlsContext.load_verify_file(options.TestTrustedCaFile);
            }
            tlsContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            tlsContext.set_verify_mode(ssl::verify_peer);
            tls = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), tlsContext);
            auto& sslStream = tls->next_layer();
            // SNI carries host names only, not IP addresses. It lets a server with several names
            // choose the right certificate.
            if (!IsIpLiteral(parsed.Host)) SSL_set_tlsext_host_name(sslStream.native_handle(), parsed.Host.c_str());
            // A valid chain alone shows only that some authority issued the certificate; this also
            // requires it to be made out to the host that was asked for.
            sslStream.set_verify_callback(ssl::host_name_verification(parsed.Host));
            beast::get_lowest_layer(*tls).expires_after(options.HandshakeTimeout);
            auto [tlsError] = co_await sslStream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            check(tlsError, "TLS handshake failed");
            // The TLS step used the TCP stream's timer. It must be off from here on, because the
            // WebSocket layer runs its own time-outs, set by the next call.
            beast::get_lowest_layer(*tls).expires_never();
            ConfigureWebSocket(*tls, parsed);
            auto [wsError] = co_await tls->async_handshake(hostHeader, parsed.Target, asio::as_tuple(asio::use_awaitable));
            check(wsError, "WebSocket handshake failed");
        } else {
            plain = std::make_unique<PlainWs>(beast::tcp_stream(std::move(socket)));
            beast::get_lowest_layer(*plain).expires_never();
            ConfigureWebSocket(*plain, parsed);
            auto [wsError] = co_await plain->async_handshake(hostHeader, parsed.Target, asio::as_tuple(asio::use_awaitable));
            check(wsError, "WebSocket handshake failed");
        }
        SetState(WebSocketState::Open);
    }

    template <class Ws>
    asio::awaitable<WebSocketReceiveResult> ReceiveImplAsync(Ws& ws) {
        for (;;) {
            beast::flat_buffer buffer;
            bool oversize = false;
            std::size_t total = 0;
            do {
                auto [ec, n] = co_await ws.async_read_some(buffer, 16 * 1024, asio::as_tuple(asio::use_awaitable));
                if (ec == websocket::error::closed) {
                    WebSocketReceiveResult result;
                    result.MessageType = WebSocketMessageType::Close;
                    const auto& reason = ws.reason();
                    // A close frame may come without a code; CloseStatus then keeps its initial
                    // value.
                    if (reason.code != websocket::close_code::none) result.CloseStatus = static_cast<std::uint16_t>(reason.code);
                    result.CloseDescription = std::string(reason.reason.data(), reason.reason.size());
                    SetState(WebSocketState::Closed);
                    co_return result;
                }
                if (ec) {
                    // The old state is read before it is overwritten: if it was already Aborted,
                    // this side ended the connection and the error counts as cancellation. Any
                    // other read error also ends the connection.
                    bool aborted = state.load() == WebSocketState::Aborted;
                    if (!aborted) SetState(WebSocketState::Aborted);
                    if (aborted || ec == boost::asio::error::operation_aborted) throw OperationCanceledException();
                    throw Translate(ec, "Receive failed");
                }
                // The total keeps counting after the limit is passed, so each later piece is
                // thrown away as well. An oversize message is read to its end, holding little
                // memory, and the next one starts at a clean boundary.
                total += n;
                if (total > options.MaxMessageBytes) {
                    oversize = true;
                    buffer.consume(buffer.size());
                }
            } while (!ws.is_message_done());
            if (oversize) {
                Log::Warning("[WebSocket] Dropped an incoming message of {Bytes} bytes (limit {Limit}).", total, options.MaxMessageBytes);
                continue;
            }
            WebSocketReceiveResult result;
            result.MessageType = ws.got_text() ? WebSocketMessageType::Text : WebSocketMessageType::Binary;
            result.Data = beast::buffers_to_string(buffer.data());
            co_return result;
        }
    }

    // CloseSent is accepted too, since the peer may still be sending after this side has begun to
    // close. Cancelling during the wait aborts the connection, not just this receive.
    asio::awaitable<WebSocketReceiveResult> ReceiveOnStrandAsync(CancellationToken token) {
        auto self = shared_from_this();
        auto s = state.load();
        if (s != WebSocketState::Open && s != WebSocketState::CloseSent)
            throw InvalidOperationException("WebSocket not connected");
        token.ThrowIfCancellationRequested();
        auto registration = AbortOn(token);
        if (plain) co_return co_await ReceiveImplAsync(*plain);
        co_return co_await ReceiveImplAsync(*tls);
    }

    // The text is taken by value, so it lives in the coroutine frame until the write has finished.
    asio::awaitable<void> SendOnStrandAsync(std::string text, CancellationToken token) {
        auto self = shared_from_this();
        if (state.load() != WebSocketState::Open) throw InvalidOperationException("WebSocket not connected");
        token.ThrowIfCancellationRequested();
        co_await AcquireWriteAsync();
        WriteGuard guard{this};
        // Checked again because the connection may have closed or aborted while this send waited
        // for its turn.
        if (state.load() != WebSocketState::Open) throw InvalidOperationException("WebSocket not connected");
        // Registered only once the turn is held, so cancelling a send that is still queued does
        // not cut off the write in progress.
        auto registration = AbortOn(token);
        boost::system::error_code ec;
        if (plain) {
            plain->text(true);
            std::tie(ec, std::ignore) = co_await plain->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        } else {
            tls->text(true);
            std::tie(ec, std::ignore) = co_await tls->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        }
        // Comes before the error test, since the abort itself makes the write fail. A token
        // cancelled just after a complete write also throws, so the exception does not prove that
        // the text stayed unsent.
        if (token.IsCancellationRequested()) throw OperationCanceledException();
        if (ec) throw Translate(ec, "Send failed");
    }

    // Does nothing unless the connection is open, so a second close returns quietly. The close
    // frame is a write and waits for its turn behind queued sends. Setting CloseSent before the
    // handshake makes sends still waiting behind it fail their second state check.
    asio::awaitable<void> CloseOnStrandAsync(std::uint16_t status, std::string description, CancellationToken token) {
        auto self = shared_from_this();
        auto s = state.load();
        if (s != WebSocketState::Open && s != WebSocketState::CloseReceived) co_return;
        co_await AcquireWriteAsync();
        WriteGuard guard{this};
        s = state.load();
        if (s != WebSocketState::Open && s != WebSocketState::CloseReceived) co_return;
        SetState(WebSocketState::CloseSent);
        auto registration = AbortOn(token);
        websocket::close_reason reason(static_cast<websocket::close_code>(status), description);
        boost::system::error_code ec;
        if (plain) std::tie(ec) = co_await plain->async_close(reason, asio::as_tuple(asio::use_awaitable));
        else std::tie(ec) = co_await tls->async_close(reason, asio::as_tuple(asio::use_awaitable));
        // A receive may have set Closed meanwhile, or an abort Aborted; only an untouched
        // CloseSent moves on to Closed.
        if (state.load() == WebSocketState::CloseSent) SetState(WebSocketState::Closed);
        // An aborted or already closed connection is no failure here, as the caller wanted it to
        // end anyway.
        if (ec && ec != boost::asio::error::operation_aborted && ec != websocket::error::closed) throw Translate(ec, "Close failed");
    }
};

WebSocketClient::WebSocketClient(asio::any_io_executor executor, WebSocketOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

WebSocketClient::~WebSocketClient() { Abort(); }

WebSocketState WebSocketClient::State() const noexcept { return impl_->state.load(std::memory_order_acquire); }
const WebSocketOptions& WebSocketClient::Options() const noexcept { return impl_->options; }

// Like the three methods below, runs its coroutine on the strand and resumes the caller on the
// caller's own executor. Exceptions thrown on the strand reach the caller through co_await.
asio::awaitable<void> WebSocketClient::ConnectAsync(std::string url, CancellationToken token) {
    co_await asio::co_spawn(impl_->strand, impl_->ConnectOnStrandAsync(std::move(url), token), asio::use_awaitable);
}

asio::awaitable<WebSocketReceiveResult> WebSocketClient::ReceiveAsync(CancellationToken token) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->ReceiveOnStrandAsync(token), asio::use_awaitable);
}

asio::awaitable<void> WebSocketClient::SendTextAsync(std::string text, CancellationToken token) {
    co_await asio::co_spawn(impl_->strand, impl_->SendOnStrandAsync(std::move(text), token), asio::use_awaitable);
}

asio::awaitable<void> WebSocketClient::CloseAsync(std::uint16_t status, std::string description, CancellationToken token) {
    co_await asio::co_spawn(impl_->strand, impl_->CloseOnStrandAsync(status, std::move(description), token), asio::use_awaitable);
}

// Only posts the work, so the state changes a little later, when the strand gets to it. The
// handler owns a reference to Impl, which lets the destructor call this and return at once.
// Posting can throw, for example when memory runs out, and that must not leave a noexcept
// function.
void WebSocketClient::Abort() noexcept {
    try {
        auto impl = impl_;
        asio::post(impl->strand, [impl] { impl->AbortNow(); });
    } catch (...) {
    }
}

} // namespace Merrowgate::Net
