/*
 * Creates relay sessions, hands their tokens out as JSON and answers the HTTP requests that report
 * whether a side has latched. CreateSession registers the raw tokens with the forwarder and keeps
 * their Base64 text in sessions_, so both must hold the same sessions. RelayInfoFor maps a room to
 * one session, made on first use. TryHandle picks out the latch requests by path and leaves the
 * work to the coroutine HandleAsync, which checks the token and then asks the forwarder. The
 * forwarder is held by reference and must outlive the service, and SetLatchUrlBase must be called
 * before relay information is handed out.
 */
#include "RelayService.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <random>
#include <sstream>
#include <vector>

#include "Foundation/Log.h"
#include "RelayForwarder.h"

namespace Merrowgate::DevServer {

namespace asio = boost::asio;

namespace {

// Limits the sessions and, separately, the room entries.
constexpr std::size_t MaxSessions = 512;

std::string Base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Takes whole groups of three bytes; the one or two left over are padded below.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                          static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 3; k >= 0; --k) out += alphabet[(v >> (6 * k)) & 63];
    }
    if (i < bytes.size()) {
        // The single byte 0x4D gives v = 0x4D0000, whose top two groups of six bits are 19 and 16,
        // so the text is "TQ==". With two bytes left the third character is real and only the last
        // is '='.
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}


std::string RandomBytes(std::size_t n) {
    static std::random_device device;
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(device() & 0xFF);
    return out;
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a token matched. Only a difference in length returns early.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

DevHttpResponse Answer(int status, std::string body) { return DevHttpResponse{status, "application/json", std::move(body), {}}; }

// Empty pieces in the middle are kept but a trailing separator adds none: "sync/x/a/" gives the
// same three parts as "sync/x/a", and an empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, separator)) parts.push_back(item);
    return parts;
}

struct LatchFaults {
    bool Ready500 = false;
    std::chrono::milliseconds Hold{0};
};

} // namespace

RelayService::RelayService(RelayForwarder& forwarder, std::string relayHost, std::chrono::milliseconds latchWait)
    : forwarder_(forwarder), relayHost_(std::move(relayHost)), latchWait_(latchWait) {}

void RelayService::SetLatchUrlBase(std::string urlBase) { latchUrlBase_ = std::move(urlBase); }

RelaySession RelayService::CreateSession() {
    // Makes room by dropping one session. The forwarder goes first, because the erase destroys the
    // id it is given.
    if (sessions_.size() >= MaxSessions) {
        forwarder_.RemoveSession(sessions_.begin()->first);
        sessions_.erase(sessions_.begin());
    }
    RelaySession session;
    std::ostringstream id;
    // The counter keeps ids distinct within a run; the six random bytes add twelve hex digits.
    id << "relay-" << ++created_ << "-";
    for (unsigned char c : RandomBytes(6)) id << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    session.SessionId = id.str();
    // The forwarder matches punch datagrams against the raw bytes, while clients get Base64. 24
    // bytes divide by three, so the text is 32 characters without padding.
    auto a = RandomBytes(24);
    auto b = RandomBytes(24);
    session.TokenA = Base64(a);
    session.TokenB = Base64(b);
    forwarder_.AddSession(session.SessionId, a, b);
    sessions_[session.SessionId] = session;
    Log::Information("[Relay] Session {Session} created", session.SessionId);
    return session;
}

std::string RelayService::RelayInfoJson(const RelaySession& session, bool roleA) const {
    // Every value is an address, a number, Base64 or an id of [a-z0-9-]: nothing to escape.
    std::ostringstream json;
    json << R"({"relay_available":true,"relay_host":")" << relayHost_ << R"(","port":)" << forwarder_.Port()
         << R"(,"token":")" << (roleA ? session.TokenA : session.TokenB) << R"(","role":")" << (roleA ? "a" : "b")
         << R"(","relay_url_base":")" << latchUrlBase_ << R"(","session_id":")" << session.SessionId << R"("})";
    return json.str();
}

std::string RelayService::RelayInfoFor(const std::string& roomCode, bool forHost) {
    auto it = roomSessions_.find(roomCode);
    // A room whose session has been dropped from sessions_ gets a new one, just like a room seen
    // for the first time.
    if (it == roomSessions_.end() || !sessions_.count(it->second)) {
        if (roomSessions_.size() >= MaxSessions) roomSessions_.clear();
        // Overwrites a stale entry, which a plain insert would leave in place.
        it = roomSessions_.insert_or_assign(roomCode, CreateSession().SessionId).first;
    }
    return RelayInfoJson(sessions_.at(it->second), forHost);
}

std::optional<asio::awaitable<DevHttpResponse>> RelayService::TryHandle(const DevHttpRequest& request) {
    std::string path = request.Target.substr(0, request.Target.find('?'));
    // Searches the whole path and not just its start, because a fault prefix may stand before
    // "/latch/".
    if (path == "/latch/sessions" || path.find("/latch/") != std::string::npos) return HandleAsync(request);
    return std::nullopt;
}

// Takes the request by value, so that it lives in the coroutine's frame while the answer is held.
asio::awaitable<DevHttpResponse> RelayService::HandleAsync(DevHttpRequest request) {
    std::string path = request.Target.substr(0, request.Target.find('?'));
    if (path == "/latch/sessions") {
        if (request.Method != "POST") co_return Answer(405, R"({"error":"use POST"})");
        auto session = CreateSession();
        co_return Answer(200, R"({"session_id":")" + session.SessionId + R"(","a":)" + RelayInfoJson(session, true) +
                                  R"(,"b":)" + RelayInfoJson(session, false) + "}");
    }

    LatchFaults faults;
    // Always found here, since TryHandle lets no other path through. For
    // "/faults/ready500,hold=200/latch/sync/ID/a" it is 25: the switches are the text from 8 up to
    // there, and "sync/ID/a" starts 7 characters further on.
    auto latchAt = path.find("/latch/");
    if (latchAt != 0) {
        auto prefix = path.substr(0, latchAt);
        // With the switches off, any text before "/latch/" makes the path unknown.
        if (!faultSwitches_ || prefix.rfind("/faults/", 0) != 0) co_return Answer(404, R"({"error":"not found"})");
        for (const auto& item : Split(prefix.substr(8), ',')) {
            if (item == "ready500") faults.Ready500 = true;
            else if (item.rfind("hold=", 0) == 0) {
                // A value that is not a number is ignored and leaves no hold.
                try {
                    faults.Hold = std::chrono::milliseconds(std::stoi(item.substr(5)));
                } catch (...) {
                }
            }
        }
    }
    auto parts = Split(path.substr(latchAt + 7), '/'); // kind, session, role
    if (parts.size() != 3 || (parts[0] != "sync" && parts[0] != "ready")) co_return Answer(404, R"({"error":"not found"})");
    if (request.Method != "GET") co_return Answer(405, R"({"error":"use GET"})");
    const auto& kind = parts[0];
    const auto& sessionId = parts[1];
    const auto& role = parts[2];
    auto session = sessions_.find(sessionId);
    if (session == sessions_.end() || (role != "a" && role != "b")) co_return Answer(404, R"({"error":"unknown session"})");
    auto header = request.Headers.find("x-latch-token");
    const std::string& expected = role == "a" ? session->second.TokenA : session->second.TokenB;
    // Each role accepts only its own token, so one side cannot ask in the other's name.
    if (header == request.Headers.end() || !ConstantTimeEquals(header->second, expected)) {
        Log::Information("[Relay] {Kind} for session {Session} role {Role} refused (token)", kind, sessionId, role);
        co_return Answer(403, R"({"error":"forbidden"})");
    }

    if (kind == "sync") {
        // Returns at once if the side has latched already. The session may be dropped during the
        // wait, so the code after it uses only sessionId and role, which live in this frame, and
        // not the iterator.
        bool latched = co_await forwarder_.WaitLatchedAsync(sessionId, role, latchWait_);
        // The hold comes before the result is judged, so it delays the 504 as well as the 200.
        if (faults.Hold.count() > 0) {
            asio::steady_timer hold(co_await asio::this_coro::executor);
            hold.expires_after(faults.Hold);
            co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!latched) co_return Answer(504, R"({"error":"no punch datagram arrived"})");
        Log::Information("[Relay] Sync for session {Session} role {Role} after {Punches} punch datagrams", sessionId, role,
                         forwarder_.PunchCount(sessionId, role));
        co_return Answer(200, R"({"status":"synced","punches":)" + std::to_string(forwarder_.PunchCount(sessionId, role)) + "}");
    }
    // Reached only with a valid token, and answers 500 whether or not the side has latched.
    if (faults.Ready500) {
        std::string body = "{\"error\":\"relay failure\"}\r\n[Relay] forged log line\n" + std::string(5000, 'x');
        co_return Answer(500, body);
    }
    // Reports the state at this moment without waiting, unlike sync.
    if (!forwarder_.IsLatched(sessionId, role)) co_return Answer(409, R"({"error":"not latched"})");
    co_return Answer(200, R"({"status":"ready"})");
}

} // namespace Merrowgate::DevServer
