/*
 * Passes UDP datagrams between the two sides of each relay session through one socket. AddSession
 * registers both tokens; a datagram equal to a token latches its sender's address to that side,
 * and later datagrams from that address go to the other side's address. The receive loop looks
 * senders up in Sessions, ByToken and ByAddress, which must change together, and hands datagrams
 * to Forward, which sends them at once or queues them for the delayed send loop. Both loops are
 * coroutines that share Impl with the public class, so Impl lives until they have ended.
 */
#include "RelayForwarder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "Foundation/Log.h"

namespace Merrowgate::DevServer {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
// Bounds the memory the delay queue can take; once it is full, new datagrams are dropped, as a
// congested path would do.
constexpr std::size_t MaxQueuedDatagrams = 65536;
}

struct RelayForwarder::Impl : std::enable_shared_from_this<Impl> {
    struct Side {
        std::string Token;
        std::optional<udp::endpoint> Address;
        std::uint64_t Punches = 0;
        std::uint64_t Forwarded = 0;
        // Timers of the coroutines waiting in WaitLatchedAsync. Each coroutine owns its timer, so
        // an entry whose wait has ended simply fails to lock.
        std::vector<std::weak_ptr<asio::steady_timer>> Waiters;
    };
    struct Session {
        Side A;
        Side B;
    };
    struct Delayed {
        std::chrono::steady_clock::time_point Due;
        udp::endpoint To;
        std::string Bytes;
    };

    Impl(asio::any_io_executor executor, RelayForwarderOptions options)
        : Executor(executor), Options(std::move(options)), Socket(executor), Wake(executor) {
        auto address = asio::ip::make_address(Options.Host);
        Socket.open(address.is_v6() ? udp::v6() : udp::v4());
        // Must come before bind. It lets a socket bound to the IPv6 wildcard address receive from
        // IPv4 senders as well.
        if (address.is_v6()) Socket.set_option(asio::ip::v6_only(false));
        Socket.bind(udp::endpoint(address, Options.Port));
        Socket.set_option(asio::socket_base::receive_buffer_size(8 * 1024 * 1024));
        Socket.set_option(asio::socket_base::send_buffer_size(8 * 1024 * 1024));
        // With no expiry in sight, only a cancel ends a wait on this timer.
        Wake.expires_at(asio::steady_timer::time_point::max());
    }

    asio::any_io_executor Executor;
    RelayForwarderOptions Options;
    udp::socket Socket;
    asio::steady_timer Wake;
    std::map<std::string, Session> Sessions;
    std::map<std::string, std::pair<std::string, bool>> ByToken;      // token bytes → (session, is A)
    std::map<udp::endpoint, std::pair<std::string, bool>> ByAddress;  // latched address → (session, is A)
    // In order of Due without sorting, because each entry gets the same delay added to a steady
    // clock.
    std::deque<Delayed> Queue;
    bool Stopped = false;

    // Returns null for an unknown session or a role other than "a" and "b". The pointer stays
    // valid until the session is removed, since a std::map does not move its elements.
    Side* Find(const std::string& sessionId, const std::string& role) {
        auto it = Sessions.find(sessionId);
        if (it == Sessions.end() || (role != "a" && role != "b")) return nullptr;
        return role == "a" ? &it->second.A : &it->second.B;
    }

    // Ties a side to the address its punch came from. Repeated punches from the same address only
    // raise the count; a punch from a new address, say port 5001 after 5000, moves the side there
    // and drops the old entry from ByAddress. The session must exist, or at() throws.
    void Latch(const std::string& sessionId, bool isA, const udp::endpoint& from) {
        auto& session = Sessions.at(sessionId);
        auto& side = isA ? session.A : session.B;
        ++side.Punches;
        if (side.Address == from) return;
        if (side.Address) ByAddress.erase(*side.Address);
        // An address belongs to one side only.
        if (auto old = ByAddress.find(from); old != ByAddress.end()) {
            // The side that held this address before loses its latch, so Address and ByAddress
            // keep agreeing.
            if (auto s = Sessions.find(old->second.first); s != Sessions.end())
                (old->second.second ? s->second.A : s->second.B).Address.reset();
            ByAddress.erase(old);
        }
        side.Address = from;
        ByAddress[from] = {sessionId, isA};
        Log::Information("[RelayForwarder] Session {Session} role {Role} latched from {Address}:{Port}", sessionId,
                         isA ? "a" : "b", from.address().to_string(), from.port());
        // Cancelling a timer resumes its waiter later, through the executor, when Address is
        // already set.
        for (auto& weak : side.Waiters)
            if (auto timer = weak.lock()) timer->cancel();
        side.Waiters.clear();
    }

    // Send errors are ignored, since a lost UDP datagram is normal to the peers' protocol.
    void Forward(const udp::endpoint& to, std::string bytes) {
        if (Options.Delay.count() <= 0) {
            boost::system::error_code ignored;
            Socket.send_to(asio::buffer(bytes), to, 0, ignored);
            return;
        }
        if (Queue.size() >= MaxQueuedDatagrams) return;
        Queue.push_back({std::chrono::steady_clock::now() + Options.Delay, to, std::move(bytes)});
        // A size of 1 means the queue was empty, so the send loop may be asleep with no expiry.
        // With more entries it already waits for the front one, which is due first.
        if (Queue.size() == 1) Wake.cancel();
    }

    asio::awaitable<void> ReceiveLoopAsync() {
        // Keeps Impl alive while this coroutine is suspended, even after the owner is destroyed.
        auto self = shared_from_this();
        // Larger than the largest UDP payload, so no datagram is cut short.
        std::vector<char> buffer(65536);
        udp::endpoint from;
        while (!Stopped) {
            auto [ec, n] = co_await Socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || Stopped) co_return;
            // A failed receive must not end the loop, which serves all sessions.
            if (ec) continue;
            std::string bytes(buffer.data(), n);
            // Tokens are checked before addresses, so a punch repeated from a latched address is
            // counted and not forwarded. The whole datagram must equal the token.
            if (auto token = ByToken.find(bytes); token != ByToken.end()) {
                Latch(token->second.first, token->second.second, from);
                continue;
            }
            auto sender = ByAddress.find(from);
            if (sender == ByAddress.end()) continue;
            auto session = Sessions.find(sender->second.first);
            if (session == Sessions.end()) continue;
            auto& source = sender->second.second ? session->second.A : session->second.B;
            auto& target = sender->second.second ? session->second.B : session->second.A;
            // Until the other side has latched there is nowhere to send, and the datagram is
            // dropped.
            if (!target.Address) continue;
            ++source.Forwarded;
            Forward(*target.Address, std::move(bytes));
        }
    }

    asio::awaitable<void> DelayedSendLoopAsync() {
        auto self = shared_from_this();
        while (!Stopped) {
            if (Queue.empty()) {
                Wake.expires_at(asio::steady_timer::time_point::max());
                co_await Wake.async_wait(asio::as_tuple(asio::use_awaitable));
                // Looks at Stopped and the queue afresh, because the wait ends alike on a cancel
                // and on expiry.
                continue;
            }
            auto due = Queue.front().Due;
            if (due > std::chrono::steady_clock::now()) {
                Wake.expires_at(due);
                co_await Wake.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            auto item = std::move(Queue.front());
            Queue.pop_front();
            boost::system::error_code ignored;
            Socket.send_to(asio::buffer(item.Bytes), item.To, 0, ignored);
        }
    }
};

RelayForwarder::RelayForwarder(asio::any_io_executor executor, RelayForwarderOptions options)
    : impl_(std::make_shared<Impl>(executor, std::move(options))) {
    asio::co_spawn(executor, impl_->ReceiveLoopAsync(), asio::detached);
    asio::co_spawn(executor, impl_->DelayedSendLoopAsync(), asio::detached);
}

RelayForwarder::~RelayForwarder() {
    // Set before the cancels, so that both loops find it when they resume and end. They resume
    // after this destructor has returned, on the Impl they hold themselves.
    impl_->Stopped = true;
    boost::system::error_code ignored;
    impl_->Socket.close(ignored);
    impl_->Wake.cancel();
}

std::uint16_t RelayForwarder::Port() const { return impl_->Socket.local_endpoint().port(); }

void RelayForwarder::AddSession(const std::string& sessionId, const std::string& tokenBytesA, const std::string& tokenBytesB) {
    // Clears the old tokens, latched addresses and waiters, which would otherwise still point at
    // this id.
    RemoveSession(sessionId);
    auto& session = impl_->Sessions[sessionId];
    session.A.Token = tokenBytesA;
    session.B.Token = tokenBytesB;
    impl_->ByToken[tokenBytesA] = {sessionId, true};
    impl_->ByToken[tokenBytesB] = {sessionId, false};
}

void RelayForwarder::RemoveSession(const std::string& sessionId) {
    auto it = impl_->Sessions.find(sessionId);
    if (it == impl_->Sessions.end()) return;
    for (auto* side : {&it->second.A, &it->second.B}) {
        impl_->ByToken.erase(side->Token);
        if (side->Address) impl_->ByAddress.erase(*side->Address);
        // Waiters wake at once instead of sitting out their time-out; they then find no latched
        // side and return false.
        for (auto& weak : side->Waiters)
            if (auto timer = weak.lock()) timer->cancel();
    }
    impl_->Sessions.erase(it);
}

bool RelayForwarder::IsLatched(const std::string& sessionId, const std::string& role) const {
    auto* side = impl_->Find(sessionId, role);
    return side && side->Address.has_value();
}

std::uint64_t RelayForwarder::PunchCount(const std::string& sessionId, const std::string& role) const {
    auto* side = impl_->Find(sessionId, role);
    return side ? side->Punches : 0;
}

asio::awaitable<bool> RelayForwarder::WaitLatchedAsync(std::string sessionId, std::string role, std::chrono::milliseconds timeout) {
    // Holds Impl across the wait, as the RelayForwarder may be destroyed meanwhile.
    auto impl = impl_;
    auto* side = impl->Find(sessionId, role);
    if (!side) co_return false;
    if (side->Address) co_return true;
    auto timer = std::make_shared<asio::steady_timer>(impl->Executor);
    timer->expires_after(timeout);
    side->Waiters.push_back(timer);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // Looked up again because the session may have been removed or replaced during the wait, which
    // would leave the earlier pointer dangling. The answer comes from the state now, not from how
    // the timer ended.
    auto* after = impl->Find(sessionId, role);
    co_return after && after->Address.has_value();
}

} // namespace Merrowgate::DevServer
