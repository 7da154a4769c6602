/*
 * Serves HTTP requests and room WebSockets on one port, with or without TLS. Start opens the
 * listener and spawns the accept loop, which gives each socket its own coroutine; that coroutine
 * does the TLS handshake if there is one, then reads requests in turn. An upgrade on a rooms path
 * hands the stream to a room connection until it ends, while other requests go to the async
 * handlers and then to the plain ones. The coroutines share the handler lists and the rooms
 * without locks, so the io_context must be run by a single thread.
 */
#include "DevServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>

#include "CoordinationRooms.h"
#include "Foundation/Log.h"
#include "RoomConnection.h"

namespace Merrowgate::DevServer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

// Undoes URL encoding. A percent sign without two hex digits after it is copied as it stands:
// "a%20b+c%zz" becomes "a b c%zz".
std::string Decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The length test makes sure both digits exist, and the digit tests keep std::stoi from
        // throwing on client input. The casts matter because isxdigit is undefined for negative
        // char values.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Returns decoded copies, so the map does not depend on the query text staying alive. A repeated
// name keeps its last value, and a name without "=" gets an empty one: "role=client&x" gives role
// "client" and x "".
std::map<std::string, std::string> ParseQuery(std::string_view query) {
    std::map<std::string, std::string> result;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        // Splits before decoding, so an encoded "&" or "=" inside a value does not cut it. Only
        // the first "=" separates: "a=b=c" gives "a" the value "b=c".
        if (eq != std::string_view::npos) result[Decode(pair.substr(0, eq))] = Decode(pair.substr(eq + 1));
        else if (!pair.empty()) result[Decode(pair)] = "";
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return result;
}

// A close request travels in the same queue as messages, so it goes out after those queued before
// it. Text is then the close description, and Code is used only in that case.
struct QueuedFrame {
    std::string Text;
    RoomConnection::Frame Kind = RoomConnection::Frame::Text;
    bool IsClose = false;
    std::uint16_t Code = 1000;
};

// Runs one WebSocket with two coroutines: RunAsync reads, and WriterAsync sends what Send and
// Close put in the queue. Those two only queue and wake the writer, so they return at once and
// message writes do not overlap. The coroutines each hold a shared pointer to the object, so it
// must be created with make_shared.
template <class Stream>
class WsRoomConnection : public RoomConnection, public std::enable_shared_from_this<WsRoomConnection<Stream>> {
public:
    WsRoomConnection(websocket::stream<Stream> ws, RoomFaults faults, CoordinationRooms& rooms)
        : RoomConnection(std::move(faults)), ws_(std::move(ws)), rooms_(rooms), wake_(ws_.get_executor()) {
        // The timer serves as a signal, not a clock: it is set never to run out, and cancelling it
        // wakes the writer.
        wake_.expires_at(asio::steady_timer::time_point::max());
    }

    void Send(std::string text, Frame frame) override {
        if (closing_) return;
        // With 1,000,000 bytes waiting, a message of 65,536 would make 1,065,536, which is over
        // the limit of 1,048,576; that message is dropped along with the queue.
        if (queuedBytes_ + text.size() > MaxQueuedBytes) {
            // The client does not read what it is sent: drop what waits for it rather than hold it without
            // bound, and close it. A client that reads nothing does not read the close frame either, so the
            // connection is cut a little later whatever happens.
            Log::Warning("[Rooms] {Connection} falls behind ({Bytes} bytes waiting for it); closing it", Name, queuedBytes_ + text.size());
            // Must come before Close, which appends the close frame to this queue. The frame being
            // written has already been moved out, so its buffer is not disturbed.
            queue_.clear();
            queuedBytes_ = 0;
            Close(1008, "falling behind");
            CutAfter(std::chrono::seconds(5));
            return;
        }
        queuedBytes_ += text.size();
        queue_.push_back({std::move(text), frame, false, 0});
        // Does nothing if the writer is busy; it looks at the queue again before it next waits.
        wake_.cancel();
    }
    void Close(std::uint16_t code, std::string description) override {
        if (closing_) return;
        // From here Send refuses messages and a second Close does nothing, so the close frame is
        // the last one in the queue.
        closing_ = true;
        // Not counted in queuedBytes_; WriterAsync skips close frames when it subtracts, and the
        // two must agree.
        queue_.push_back({std::move(description), Frame::Text, true, code});
        wake_.cancel();
    }

    // Bytes queued for one connection at most (several of the largest messages a room forwards).
    static constexpr std::size_t MaxQueuedBytes = 1024 * 1024;
    // The largest message a client may send; a larger one closes the connection with 1009.
    static constexpr std::size_t MaxMessageBytes = 64 * 1024;
    // Size is checked after each piece, so the buffer may reach the limit plus one piece, 81,920
    // bytes, before a message is refused.
    static constexpr std::size_t ReadPieceBytes = 16 * 1024;

    // Runs until the connection ends. Frames queued before this call wait until the writer starts
    // here.
    asio::awaitable<void> RunAsync() {
        auto self = this->shared_from_this();
        asio::co_spawn(ws_.get_executor(), WriterAsync(), asio::detached);
        beast::flat_buffer buffer;
        for (;;) {
            // Read in pieces and count: the stream's own message limit cuts the connection without letting
            // the close frame arrive (it closes with the rest of the message unread), so the limit is kept here.
            auto [ec, n] = co_await ws_.async_read_some(buffer, ReadPieceBytes, asio::as_tuple(asio::use_awaitable));
            // The client's own close also arrives as an error.
            if (ec) break;
            if (buffer.size() > MaxMessageBytes) {
                Log::Information("[Rooms] {Connection} sent a message over {Limit} bytes; closing it", Name, MaxMessageBytes);
                // A new buffer gives the memory back; consuming the old one would keep it
                // allocated.
                buffer = beast::flat_buffer();
                // If a close is already queued or under way, the writer sends it, and a second one
                // must not start.
                if (!closing_) {
                    closing_ = true;
                    queue_.clear();
                    queuedBytes_ = 0;
                    // Started before the close is awaited, because the close handshake waits on a
                    // client that may not answer.
                    CutAfter(std::chrono::seconds(5));
                    co_await ws_.async_close(websocket::close_reason(websocket::close_code::too_big, "message too big"),
                                             asio::as_tuple(asio::use_awaitable));
                }
                break;
            }
            if (!ws_.is_message_done()) continue;
            // Binary messages are read and dropped; rooms deal in text only.
            if (ws_.got_text()) rooms_.OnMessage(self, beast::buffers_to_string(buffer.data()));
            // Empties the buffer so that the next message's size is counted from zero.
            buffer.consume(buffer.size());
        }
        // Both ways out of the loop end here. Cancelling the timer sends a waiting writer back to
        // its loop test, where done_ stops it; otherwise it would sleep on and keep this object
        // alive.
        done_ = true;
        wake_.cancel();
        rooms_.OnLeft(self);
        Log::Information("[Rooms] {Connection} disconnected", Name);
    }

private:
    // Closes the socket once the time is up unless the connection ended by then.
    void CutAfter(std::chrono::steady_clock::duration delay) {
        auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), delay);
        // The callback holds the timer, which has no other owner and would be cancelled on
        // destruction. It holds the connection only weakly, so a pending cut does not prolong one
        // that has ended.
        timer->async_wait([weak = this->weak_from_this(), timer](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->done_) return;
            Log::Information("[Rooms] {Connection} did not take the close; cutting the connection", self->Name);
            boost::system::error_code ignored;
            // Closes the TCP socket beneath WebSocket and TLS, without a handshake. Pending
            // operations then fail, and RunAsync leaves its loop and tidies up.
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
    }

    asio::awaitable<void> WriterAsync() {
        auto self = this->shared_from_this();
        while (!done_) {
            if (queue_.empty()) {
                // A cancelled wait is the normal wake-up, so its error is ignored. Nothing
                // suspends between the empty test and this wait, so a Send cannot slip in unseen.
                co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
                wake_.expires_at(asio::steady_timer::time_point::max());
                continue;
            }
            // Moved into this coroutine so the text stays put during the writes below, while Send
            // and overflow handling change the queue.
            auto frame = std::move(queue_.front());
            queue_.pop_front();
            if (!frame.IsClose) queuedBytes_ -= frame.Text.size();
            boost::system::error_code ec;
            if (frame.IsClose) {
                std::tie(ec) = co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(frame.Code), frame.Text),
                                                        asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            // Splits into three parts, the last taking the remainder: 100 bytes go as 33, 33 and
            // 34. Only the last write carries the final flag. Under three bytes a part would be
            // empty, so such a text goes out whole.
            if (frame.Kind == Frame::Fragmented && frame.Text.size() >= 3) {
                ws_.text(true);
                auto third = frame.Text.size() / 3;
                std::tie(ec, std::ignore) = co_await ws_.async_write_some(false, asio::buffer(frame.Text.data(), third), asio::as_tuple(asio::use_awaitable));
                if (!ec)
                    std::tie(ec, std::ignore) = co_await ws_.async_write_some(false, asio::buffer(frame.Text.data() + third, third), asio::as_tuple(asio::use_awaitable));
                if (!ec)
                    std::tie(ec, std::ignore) = co_await ws_.async_write_some(true, asio::buffer(frame.Text.data() + 2 * third, frame.Text.size() - 2 * third), asio::as_tuple(asio::use_awaitable));
            } else {
                ws_.binary(frame.Kind == Frame::Binary);
                std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(frame.Text), asio::as_tuple(asio::use_awaitable));
            }
            // Stops writing only; leaving the room is up to RunAsync.
            if (ec) co_return;
        }
    }

    websocket::stream<Stream> ws_;
    // RunAsync is awaited inside HandleConnectionAsync, which keeps Impl, and with it this
    // service, alive.
    CoordinationRooms& rooms_;
    asio::steady_timer wake_;
    std::deque<QueuedFrame> queue_;
    std::size_t queuedBytes_ = 0; // of the frames in queue_
    bool closing_ = false;
    bool done_ = false;
};

// The services' view of a request: header names in lower case.
DevHttpRequest ToDevRequest(const http::request<http::string_body>& req) {
    DevHttpRequest request;
    request.Method = std::string(req.method_string());
    request.Target = std::string(req.target());
    for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header that is repeated in the request keeps its last value.
        request.Headers[name] = std::string(field.value());
    }
    request.Body = req.body();
    return request;
}

} // namespace

// Shared ownership lets the accept loop and each connection hold the state they use, even after
// the DevServer object is gone.
struct DevServer::Impl : std::enable_shared_from_this<Impl> {
    // RoomsService reads the expiry from Options and not from opts, which has been moved from by
    // then. This works because Options is declared, and so initialized, earlier.
    Impl(asio::io_context& context, DevServerOptions opts)
        : Context(context), Options(std::move(opts)), Acceptor(context), RoomsService(context.get_executor(), Options.RoomExpirySeconds) {}

    asio::io_context& Context;
    DevServerOptions Options;
    tcp::acceptor Acceptor;
    CoordinationRooms RoomsService;
    std::vector<DevHttpHandler> Handlers;
    std::vector<DevHttpAsyncHandler> AsyncHandlers;
    std::unique_ptr<asio::ssl::context> Tls; // set when serving https/wss
    static constexpr std::chrono::milliseconds AcceptRetry{200};
    // The largest request body a service accepts; a larger one is answered with 413.
    static constexpr std::uint64_t MaxBodyBytes = 4 * 1024 * 1024;

    asio::awaitable<void> AcceptLoopAsync() {
        auto self = shared_from_this();
        asio::steady_timer pause(Context);
        bool failing = false; // the last accept failed: said once, until one succeeds again
        for (;;) {
            auto [ec, socket] = co_await Acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // A closed listener ends the loop; other errors are treated as passing.
                if (ec == asio::error::operation_aborted || !Acceptor.is_open()) co_return;
                // Out of descriptors (or another passing failure): the connection waits in the backlog, and
                // trying again at once would only spin. Pause, then try again.
                if (!failing)
                    Log::Warning("[DevServer] Cannot accept connections: {Reason}. Trying again every {Millis} ms.", ec.message(),
                                 AcceptRetry.count());
                failing = true;
                pause.expires_after(AcceptRetry);
                auto [waitError] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                if (waitError) co_return;
                continue;
            }
            failing = false;
            // Spawned and not awaited, so a slow client does not hold up the next accept.
            asio::co_spawn(Context, HandleConnectionAsync(std::move(socket)), asio::detached);
        }
    }

    // Services that may hold a request (the relay latch) answer first; then the plain ones.
    asio::awaitable<DevHttpResponse> RouteAsync(const http::request<http::string_body>& req) {
        // Lives in this coroutine until the answer is complete, so a handler's awaitable may go on
        // reading it by reference.
        const DevHttpRequest request = ToDevRequest(req);
        for (const auto& handler : AsyncHandlers) {
            std::string failure;
            try {
                // An empty result passes the request to the next handler. Awaiting inside the try
                // also catches what a service throws after it has been suspended.
                if (auto pending = handler(request)) co_return co_await std::move(*pending);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure.empty()) {
                Log::Error("[DevServer] A service failed on {Method} {Target}. Reason: \"{Reason}\"", request.Method, request.Target, failure);
                co_return DevHttpResponse{500, "application/json", R"({"error":"internal error"})", {}};
            }
        }
        co_return Route(request);
    }

    // Handlers are asked in the order they were added and the first answer wins. An exception ends
    // the search with a 500 instead of trying the next one.
    DevHttpResponse Route(const DevHttpRequest& request) {
        for (const auto& handler : Handlers) {
            try {
                if (auto response = handler(request)) return *response;
            } catch (const std::exception& e) {
                Log::Error("[DevServer] A service failed on {Method} {Target}. Reason: \"{Reason}\"", request.Method, request.Target, e.what());
                return DevHttpResponse{500, "application/json", R"({"error":"internal error"})", {}};
            }
        }
        return DevHttpResponse{404, "application/json", R"({"error":"not found"})", {}};
    }

    asio::awaitable<void> HandleConnectionAsync(tcp::socket socket) {
        auto self = shared_from_this();
        boost::system::error_code endpointError;
        // The client may already have gone; the error code avoids an exception, and the name
        // becomes "?".
        auto remote = socket.remote_endpoint(endpointError);
        std::string name = endpointError ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
        if (!Tls) {
            beast::tcp_stream stream(std::move(socket));
            // Awaited and not spawned, because ServeAsync works on a reference to this local
            // stream.
            co_await ServeAsync(stream, name);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *Tls);
        // Drops a client that connects but does not finish the handshake; ServeAsync sets its own
        // deadline afterwards.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
        auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (handshakeError) {
            Log::Information("[DevServer] TLS handshake with {Connection} failed. Reason: \"{Reason}\"", name, handshakeError.message());
            co_return;
        }
        co_await ServeAsync(stream, name);
    }

    template <class Stream>
    asio::awaitable<void> ServeAsync(Stream& stream, const std::string& name) {
        // Kept across requests, since one read may already take in the start of the next request.
        beast::flat_buffer buffer;
        for (;;) {
            // Set once per round, so waiting for a request, routing it and writing the answer
            // share the 60 seconds.
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
            // A parser handles a single message, so each request needs a new one.
            http::request_parser<http::string_body> parser;
            parser.body_limit(MaxBodyBytes);
            auto [readError, bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (readError == http::error::body_limit) {
                Log::Information("[DevServer] {Connection}: request body over {Limit} bytes -> 413", name, MaxBodyBytes);
                http::response<http::string_body> res{http::status::payload_too_large, parser.get().version()};
                res.set(http::field::server, "tallowick-devserver");
                res.set(http::field::content_type, "application/json");
                // The rest of the body is still unread, so the next request could not be found on
                // this connection.
                res.keep_alive(false);
                res.body() = R"({"error":"request body too large"})";
                res.prepare_payload();
                // The connection ends either way: a failed write needs nothing more.
                co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
                boost::system::error_code ignored;
                beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            // Covers a client that hung up, a timeout and a request that does not parse; none gets
            // an answer.
            if (readError) co_return;
            auto req = parser.release();
            std::string target(req.target());
            auto question = target.find('?');
            std::string path = target.substr(0, question);
            // Without the npos test, npos + 1 would wrap to 0 and the whole target would be read
            // as the query.
            auto query = ParseQuery(question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1));

            // An upgrade on a path other than the rooms ones falls through and is routed like a
            // plain request.
            if (websocket::is_upgrade(req)) {
                std::string faults;
                bool rooms = path == "/ws/rooms";
                // The prefix has 8 characters and the suffix 9. The size test also rejects
                // "/faults/ws/rooms", where they share a slash and the subtraction below would
                // wrap. For "/faults/big/ws/rooms", 20 characters, the list is the 3 from position
                // 8: "big".
                if (!rooms && Options.EnableFaultSwitches && path.rfind("/faults/", 0) == 0 && path.size() > 18 && path.ends_with("/ws/rooms")) {
                    faults = path.substr(8, path.size() - 8 - 9);
                    rooms = true;
                }
                if (rooms) {
                    // The 60-second request deadline would otherwise cut a room connection; the
                    // WebSocket's own timeouts take over below.
                    beast::get_lowest_layer(stream).expires_never();
                    // Takes the caller's stream away, so this branch has to return and not go back
                    // to the request loop.
                    websocket::stream<Stream> ws(std::move(stream));
                    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
                    ws.read_message_max(0); // the connection keeps its own limit (MaxMessageBytes)
                    auto [acceptError] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
                    if (acceptError) co_return;
                    auto connection = std::make_shared<WsRoomConnection<Stream>>(std::move(ws), RoomFaults::Parse(faults), RoomsService);
                    connection->Name = name;
                    std::optional<std::string> roomId;
                    if (auto it = query.find("room_id"); it != query.end()) roomId = it->second;
                    Log::Information("[DevServer] WebSocket {Connection} on {Path} role={Role}", name, path, query["role"]);
                    // Must come before RunAsync: it stores the room code that OnMessage looks up,
                    // and what it sends waits in the queue. A missing role reads as an empty
                    // string, which Join refuses as unknown.
                    RoomsService.Join(connection, query["role"], roomId);
                    co_await connection->RunAsync();
                    co_return;
                }
            }

            auto response = co_await RouteAsync(req);
            Log::Information("[DevServer] {Method} {Path} -> {Status}", std::string(req.method_string()), path, response.Status);
            http::response<http::string_body> res{static_cast<http::status>(response.Status), req.version()};
            res.set(http::field::server, "tallowick-devserver");
            res.set(http::field::content_type, response.ContentType);
            // Replaces a field of the same name, so a service can override the two set above, and
            // of two equal names the later stays.
            for (const auto& [headerName, value] : response.Headers) res.set(headerName, value);
            res.keep_alive(req.keep_alive());
            res.body() = std::move(response.Body);
            // Sets the content length from the body, so it has to follow the move into res.
            res.prepare_payload();
            auto [writeError, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (writeError || !res.keep_alive()) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }
};

DevServer::DevServer(asio::io_context& context, DevServerOptions options) : impl_(std::make_shared<Impl>(context, std::move(options))) {}
DevServer::~DevServer() = default;

void DevServer::AddHttpHandler(DevHttpHandler handler) { impl_->Handlers.push_back(std::move(handler)); }
void DevServer::AddAsyncHttpHandler(DevHttpAsyncHandler handler) { impl_->AsyncHandlers.push_back(std::move(handler)); }
CoordinationRooms& DevServer::Rooms() { return impl_->RoomsService; }

// Returns the port actually bound, which matters when Options.Port is 0 and the system picks one.
// Errors such as a port in use or an unreadable certificate are thrown. Connections are accepted
// once the caller runs the io_context.
std::uint16_t DevServer::Start() {
    // Naming a certificate file turns TLS on for the whole port. This comes before the accept loop
    // because each connection looks at Tls to choose its stream type.
    if (!impl_->Options.TlsCertificateFile.empty()) {
        impl_->Tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->Tls->use_certificate_chain_file(impl_->Options.TlsCertificateFile);
        impl_->Tls->use_private_key_file(impl_->Options.TlsKeyFile, asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address(impl_->Options.Host), impl_->Options.Port);
    impl_->Acceptor.open(endpoint.protocol());
    // Has to be set before bind to take effect; it lets a restarted server take its port again
    // while old connections linger.
    impl_->Acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->Acceptor.bind(endpoint);
    impl_->Acceptor.listen();
    asio::co_spawn(impl_->Context, impl_->AcceptLoopAsync(), asio::detached);
    return impl_->Acceptor.local_endpoint().port();
}

} // namespace Merrowgate::DevServer
