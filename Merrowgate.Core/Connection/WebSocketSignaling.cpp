/*
 * Carries the signaling messages between this program and the room server over one WebSocket.
 * ConnectAsync opens the socket and starts a receive loop, which hands each text message to
 * HandleMessage; that completes the matching Pending one-shot, where the set-up code waits for it.
 * Every way to close goes through CloseAsync, whose closing_ flag makes it run once and tells the
 * receive loop that the end was local. The coroutines hold a shared pointer to the object while
 * they run, so it has to be created through Create.
 */
#include "Connection/WebSocketSignaling.h"

#include <algorithm>
#include <cctype>

#include "Foundation/Errors.h"
#include "Foundation/FireAndForget.h"
#include "Foundation/Log.h"
#include "Connection/CoordinationJsonContext.h"

namespace Merrowgate::Connection {


namespace {
// ConnectAsync compares the exception text with this constant to recognise a blank code, so
// BuildUrl must throw exactly this text.
constexpr std::string_view BlankCodeMessage = "You must provide a room code.";
constexpr std::string_view BadCodeMessage = "The room code may contain only letters and digits (at most 16).";
// The limit is also written out in BadCodeMessage; change both together.
constexpr std::size_t MaxRoomCodeLength = 16;

// Also true for empty text, since std::all_of holds for an empty range.
bool IsBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes. A space, 0x20, gives
// high digit 2 and low digit 0, hence "%20". A room code that passed BuildUrl's check comes
// through unchanged.
std::string PercentEncode(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 0x0F];
        }
    }
    return out;
}

bool MentionsIgnoringCase(std::string_view text, std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
    return it != text.end();
}
} // namespace

std::shared_ptr<WebSocketSignaling> WebSocketSignaling::Create(asio::any_io_executor executor, std::string serverUrl,
                                                               Net::WebSocketOptions options) {
    return std::make_shared<WebSocketSignaling>(PrivateTag{}, std::move(executor), std::move(serverUrl), std::move(options));
}

WebSocketSignaling::WebSocketSignaling(PrivateTag, asio::any_io_executor executor, std::string serverUrl, Net::WebSocketOptions options)
    : executor_(executor), serverUrl_(std::move(serverUrl)), socket_(std::make_shared<Net::WebSocketClient>(executor, std::move(options))) {}

// A destructor cannot await a close handshake, so the connection is simply aborted. Call
// CloseAsync or DisposeAsync beforehand for an orderly close.
WebSocketSignaling::~WebSocketSignaling() {
    cancellation_.Cancel();
    socket_->Abort();
}

// The server role ignores roomCode and sends none. For a client with code AB12 the text appended
// to the server address is "/ws/rooms?role=client&room_id=AB12".
std::string WebSocketSignaling::BuildUrl(std::string_view serverUrl, Role role, std::string_view roomCode) {
    std::string url(serverUrl);
    url += "/ws/rooms?role=";
    if (role == Role::Server) return url + "server";
    if (IsBlank(roomCode)) throw ArgumentException(std::string(BlankCodeMessage));
    // std::isalnum depends on the locale, so the test against 0x80 keeps the code to ASCII letters
    // and digits.
    bool valid = roomCode.size() <= MaxRoomCodeLength &&
                 std::all_of(roomCode.begin(), roomCode.end(), [](unsigned char c) { return std::isalnum(c) && c < 0x80; });
    if (!valid) throw ArgumentException(std::string(BadCodeMessage));
    return url + "client&room_id=" + PercentEncode(roomCode);
}

// Expected failures come back as false with a text for the user rather than as exceptions. The
// exception is a server address that cannot be parsed, which throws. An instance connects only
// while its socket is still in state None.
asio::awaitable<std::pair<bool, std::string>> WebSocketSignaling::ConnectAsync(Role role, std::string roomCode) {
    auto self = shared_from_this();
    if (socket_->State() != Net::WebSocketState::None) co_return std::pair{false, std::string("WebSocket already connected")};
    std::string url;
    try {
        url = BuildUrl(serverUrl_, role, roomCode);
    } catch (const ArgumentException& e) {
        if (std::string_view(e.what()) != BlankCodeMessage) Log::Warning("[Signaling] Refused room code. Reason: \"{Reason}\"", e.what());
        co_return std::pair{false, std::string(e.what())};
    }
    Net::ParseWebSocketUrl(url); // an unusable server address fails the call itself

    try {
        co_await socket_->ConnectAsync(url, cancellation_.Token());
        // Must follow the successful connect, because ReceiveLoopAsync throws when the socket is
        // not open.
        FireAndForget(executor_, ReceiveLoopAsync(), "[Signaling] Receive loop");
        Log::Information("[Signaling] Connected to {Uri}", url);
        co_return std::pair{true, std::string()};
    } catch (const Net::WebSocketException& e) {
        if (e.Error() == Net::WebSocketError::ConnectionClosedPrematurely)
            Log::Warning("[Signaling] WebSocket closed prematurely: {Message}", e.what());
        else
            Log::Error("[Signaling] WebSocket error: {ErrorCode} - {Message}", Net::ToString(e.Error()), e.what());
        co_return std::pair{false, std::string(e.what())};
    } catch (const std::exception& e) {
        Log::Error(std::current_exception(), "[Signaling] Unexpected exception while connecting");
        co_return std::pair{false, std::string(e.what())};
    }
}

// Runs until either side closes, the socket fails or cancellation is seen. The status and
// description stay empty unless the server itself sent the close, so handlers of OnDisconnected
// can get two empty strings.
asio::awaitable<void> WebSocketSignaling::ReceiveLoopAsync() {
    auto self = shared_from_this();
    if (socket_->State() != Net::WebSocketState::Open) throw InvalidOperationException("WebSocket not connected");
    auto token = cancellation_.Token();
    std::string status, description;
    try {
        while (!token.IsCancellationRequested() && socket_->State() == Net::WebSocketState::Open) {
            // Not bound to the token: a local close ends the receive through the close handshake (or an abort
            // when the server does not answer it), so that the server sees a proper close.
            auto result = co_await socket_->ReceiveAsync(CancellationToken::None());
            Log::Debug("[Signaling] Received frame: type={MessageType}, count={Count}", Net::ToString(result.MessageType), result.Data.size());
            if (result.MessageType == Net::WebSocketMessageType::Close) {
                // After a local close this frame belongs to our own handshake, so it is not
                // reported as the server's doing.
                if (!closing_.load()) {
                    Log::Information("[Signaling] Server sent Close message.");
                    status = result.CloseStatus ? Net::CloseStatusText(*result.CloseStatus) : std::string();
                    description = result.CloseDescription;
                }
                break;
            }
            // A message that arrives after the local close has begun is dropped, so it completes
            // no Pending value.
            if (token.IsCancellationRequested()) break;
            LogIncoming(result.Data);
            HandleMessage(result.Data);
        }
        if (!closing_.load() && token.IsCancellationRequested()) co_return;
    } catch (const OperationCanceledException&) {
        Log::Debug("[Signaling] Receive loop canceled.");
    } catch (const InvalidOperationException&) {
        Log::Debug("[Signaling] Receive loop stopped because WebSocket was disposed.");
    } catch (const std::exception&) {
        // Once closing has begun, a receive error is the expected result of the close or abort and
        // is logged only at debug level.
        if (closing_.load()) Log::Debug("[Signaling] Receive loop canceled.");
        else Log::Error(std::current_exception(), "[Signaling] Receive error");
    }
    // Placed after the handlers because C++ does not allow co_await inside a catch block; the
    // normal end and the caught errors meet here.
    co_await HandleDisconnectAsync(std::move(status), std::move(description));
}

// Handlers run before the socket is closed. After a local close CloseAsync returns at once, since
// closing_ is already set; after a server close it finishes the handshake.
asio::awaitable<void> WebSocketSignaling::HandleDisconnectAsync(std::string status, std::string description) {
    Log::Information("[Signaling] Disconnected. Status: {Status}, Reason: {Reason}", status, description);
    if (OnDisconnected.HasHandlers()) OnDisconnected.Raise(status, description);
    co_await CloseAsync();
}

// Parses the message a second time, only for the log, so the level is checked first to avoid that
// work. Text that cannot be parsed is logged by length alone.
void WebSocketSignaling::LogIncoming(const std::string& text) const {
    if (!Log::IsEnabled(Log::Level::Debug)) return;
    std::optional<SignalingMessage> envelope;
    try {
        envelope = CoordinationJsonContext::Read<SignalingMessage>(text);
    } catch (const std::exception&) {
        Log::Debug("[Signaling] IN: unreadable message of {Length} bytes", text.size());
        return;
    }
    // The relay's access token sits inside the escaped Data text: read it and mask it.
    if (envelope && envelope->Data && MentionsIgnoringCase(*envelope->Data, "token")) {
        try {
            auto relay = CoordinationJsonContext::Read<RelayInfo>(*envelope->Data);
            if (relay && relay->token) relay->token = "***";
            // The envelope is rebuilt from the masked data instead of edited as text, so the
            // logged line can differ in layout from what was received.
            SignalingMessage masked{envelope->Type, relay ? CoordinationJsonContext::Write(*relay) : std::string("null")};
            Log::Debug("[Signaling] IN: {Message}", CoordinationJsonContext::Write(masked));
        } catch (const std::exception&) {
            // When the data mentions a token but cannot be read, masking is impossible, so only
            // the type and length are logged.
            Log::Debug("[Signaling] IN: message of type {Type}, {Length} bytes", envelope->Type.value_or(""), text.size());
        }
        return;
    }
    Log::Debug("[Signaling] IN: {Message}", text);
}

// Each Pending value takes the first message of its type. A second room_info, offer or answer
// throws, which the catch turns into a warning; a second swap_roles or relay_info is ignored
// silently. Unknown types are ignored as well.
void WebSocketSignaling::HandleMessage(const std::string& text) {
    if (IsBlank(text)) return;
    try {
        auto message = CoordinationJsonContext::Read<SignalingMessage>(text);
        if (!message) return;
        const std::string type = message->Type.value_or("");
        Log::Debug("[Signaling] Handling message type: {Type}", type);
        // Called only in the branches of known types, so an unknown message without data raises no
        // warning. The reference points into message and is valid only within this try block.
        auto data = [&]() -> const std::string& {
            if (!message->Data) throw ArgumentException("The message has no data.");
            return *message->Data;
        };
        if (type == "room_info") {
            auto info = CoordinationJsonContext::Read<RoomInfo>(data());
            if (!info) return;
            if (!PendingRoomInfo.TryComplete(std::move(*info))) throw InvalidOperationException("The room information was already received.");
        } else if (type == "offer") {
            // Offer and answer are handed on as raw JSON text; only room_info and relay_info are
            // parsed here.
            if (!PendingOffer.TryComplete(data())) throw InvalidOperationException("The offer was already received.");
        } else if (type == "answer") {
            if (!PendingAnswer.TryComplete(data())) throw InvalidOperationException("The answer was already received.");
        } else if (type == "swap_roles") {
            if (!PendingSwapRoles.IsCompleted()) PendingSwapRoles.TryComplete(data());
        } else if (type == "relay_info") {
            auto info = CoordinationJsonContext::Read<RelayInfo>(data());
            if (!info) return;
            if (!PendingRelayInfo.IsCompleted()) PendingRelayInfo.TryComplete(std::move(*info));
        }
    } catch (const std::exception&) {
        // Nothing escapes to the receive loop, so one malformed or repeated message does not end
        // the connection.
        Log::Warning(std::current_exception(), "[Signaling] Failed to parse signaling message payload.");
    }
}

// data travels as a string inside the envelope, so JSON passed in is escaped once more. A socket
// that is not open throws here instead of returning a failure as ConnectAsync does. Only the type
// is logged, not the data.
asio::awaitable<void> WebSocketSignaling::SendAsync(std::string data, std::string type) {
    auto self = shared_from_this();
    if (socket_->State() != Net::WebSocketState::Open) throw InvalidOperationException("WebSocket not connected");
    auto text = CoordinationJsonContext::Write(SignalingMessage{type, std::move(data)});
    co_await socket_->SendTextAsync(std::move(text), cancellation_.Token());
    Log::Debug("[Signaling] OUT: {Type}", type);
}

asio::awaitable<void> WebSocketSignaling::RequestRelayAsync() {
    auto self = shared_from_this();
    if (socket_->State() != Net::WebSocketState::Open) throw InvalidOperationException("WebSocket not connected");
    // Sent as bare text, not wrapped in the type and data envelope that SendAsync writes.
    const std::string text = "@request_relay";
    co_await socket_->SendTextAsync(text, cancellation_.Token());
    Log::Debug("[Signaling] OUT: {Message}", text);
}

asio::awaitable<void> WebSocketSignaling::CloseAsync() {
    auto self = shared_from_this();
    // Only the first caller closes. A later or concurrent one returns at once, possibly before the
    // handshake has finished. The flag is set before the cancellation so that the receive loop,
    // once woken, already sees the close as local.
    if (closing_.exchange(true)) co_return;
    try {
        cancellation_.Cancel();
        auto state = socket_->State();
        // CloseReceived is included because the server's close still needs our reply. The
        // handshake gets its own time limit, since cancellation_ is already cancelled and would
        // stop it immediately. Code 1000 is the standard's normal closure.
        if (state == Net::WebSocketState::Open || state == Net::WebSocketState::CloseReceived) {
            // A server that does not answer the close within the limit is dropped.
            CancellationSource limit(std::chrono::milliseconds(2000));
            co_await socket_->CloseAsync(1000, "", limit.Token());
        }
    } catch (...) {
        // Covers the expired limit and every other failure; no exception leaves CloseAsync from
        // the close itself.
        socket_->Abort();
    }
}

asio::awaitable<void> WebSocketSignaling::DisposeAsync() {
    auto self = shared_from_this();
    co_await CloseAsync();
    Log::Information("[Signaling] WebSocket disposed.");
}

} // namespace Merrowgate::Connection
