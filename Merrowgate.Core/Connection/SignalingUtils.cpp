/*
 * Gathers the addresses and ports each side of a direct connection advertises, and turns them into
 * the offer and answer JSON. The dialing side calls ConstructOfferAsync and later ProcessAnswer;
 * the listening side calls ConstructAnswerAsync. Both builders go through ReservePortAndStunAsync,
 * which binds a UDP socket and asks the STUN server from it. The bound sockets collect in
 * holdSockets_, so the advertised ports stay taken until ReleaseHoldSockets runs, which must come
 * before anything else binds them. Results that do not travel in the returned JSON are left in the
 * public members.
 */
#include "Connection/SignalingUtils.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "Foundation/AsioCancellation.h"
#include "Foundation/Errors.h"
#include "Foundation/IpEndpointAsio.h"
#include "Foundation/Log.h"
#include "Foundation/OneShot.h"
#include "Net/UdpSocket.h"
#include "Connection/CoordinationJsonContext.h"
#include "Transfer/CoreRecords.h"

namespace Merrowgate::Connection {


namespace {
// Compares byte by byte, so only single-byte letters are folded. The casts to unsigned char are
// required, since std::tolower is undefined for negative char values.
bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

std::string Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
} // namespace

// An empty provider is replaced by the machine's own interface enumeration, so GetLocalIps can
// call interfaces_ without a check.
SignalingUtils::SignalingUtils(asio::any_io_executor executor, std::string stunServer, std::int32_t fixedPort, bool useFixedPort,
                               Net::NetworkInterfaceProvider interfaces, Net::StunSettings stunSettings)
    : StunServer(std::move(stunServer)), FixedPort(fixedPort), UseFixedPort(useFixedPort), executor_(std::move(executor)),
      interfaces_(interfaces ? std::move(interfaces) : Net::NetworkInterfaceProvider(&Net::EnumerateNetworkInterfaces)),
      stunSettings_(stunSettings) {}

SignalingUtils::~SignalingUtils() { ReleaseHoldSockets(); }

std::string SignalingUtils::FixedPortMessage(int port) {
    return "The fixed port " + std::to_string(port) +
           " is already in use by another application or forbidden by access permissions. Please change the port in Settings "
           "or disable the fixed port option.";
}

// Filters out addresses that mean nothing to a peer on another network. For IPv6 the mask 0xC0
// keeps the top two bits of the second byte: FE 9A gives 0x9A & 0xC0 = 0x80, link-local, while FE
// D0 gives 0xC0, site-local. IPv4 loopback is not tested here; GetLocalIps drops it by skipping
// loopback interfaces.
bool SignalingUtils::IsApipaOrLinkLocal(const IpAddress& address) {
    const auto& bytes = address.Bytes();
    if (address.IsV6()) {
        bool linkLocal = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
        bool siteLocal = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0xC0;
        return linkLocal || siteLocal || address == IpAddress::LoopbackV6();
    }
    return bytes[0] == 169 && bytes[1] == 254;
}

bool SignalingUtils::IsVirtualInterface(const Net::NetworkInterfaceInfo& info) {
    for (std::string_view word : {"Virtual", "Pseudo", "VMware", "Hyper-V"})
        if (ContainsIgnoreCase(info.Description, word)) return true;
    // Linux has no adapter description: recognise virtual adapters by their names.
    const std::string name = Lower(info.Name);
    // The name was lowered first, so these prefixes must stay in lower case. Only the start
    // counts: "br-1a2b" matches, "bridge0" does not.
    for (std::string_view prefix : {"docker", "veth", "br-", "virbr", "vmnet", "vboxnet"})
        if (name.starts_with(prefix)) return true;
    return false;
}

// Keeps the provider's order and does not remove duplicates; ConstructOfferAsync does that for its
// own list. The result may be empty, in which case only the STUN result can supply an address.
std::vector<IpAddress> SignalingUtils::GetLocalIps() const {
    std::vector<IpAddress> result;
    for (const auto& info : interfaces_()) {
        if (!info.IsUp || info.IsLoopback) continue;
        if (IsVirtualInterface(info)) {
            Log::Information("[ICE] Skipping virtual interface: {Name} ({Description})", info.Name, info.Description);
            continue;
        }
        for (const auto& address : info.Addresses) {
            if (IsApipaOrLinkLocal(address)) continue;
            Log::Information("[ICE] Found local IP: {Address} on interface {Name}", address.ToString(), info.Name);
            result.push_back(address);
        }
    }
    return result;
}

// Never fails: whatever cannot be read as a port leaves the default in place. "host:3478:x" gives
// port 3478, while "host", "host:" and "host:abc" give 19302. A number outside the port range is
// still returned, for example 70000 or -5, and GetStunEndpointAsync rejects it.
StunServerAddress SignalingUtils::ParseStunServer(const std::string& setting) {
    StunServerAddress result;
    auto colon = setting.find(':');
    result.Host = setting.substr(0, colon);
    result.Port = DefaultStunPort;
    if (colon == std::string::npos) return result;
    auto second = setting.substr(colon + 1);
    second = second.substr(0, second.find(':'));
    auto trimmed = Trim(second);
    std::string_view digits = trimmed;
    // std::from_chars accepts no leading plus sign, so the sign is taken off by hand and applied
    // again at the end.
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole piece must be digits: "3478x" stops before the x and falls back to the default.
    // The upper bound is the largest 32-bit int, so the cast below cannot overflow.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 0x7FFFFFFF) return result;
    result.Port = static_cast<int>(negative ? -value : value);
    return result;
}

// Every failure except cancellation becomes an empty result, so an unreachable STUN server costs
// the public endpoint but not the offer or answer. The query must use the caller's socket, because
// the mapping it learns belongs to that socket's local port.
asio::awaitable<std::optional<IpEndpoint>> SignalingUtils::GetStunEndpointAsync(Net::UdpSocket& socket, CancellationToken token) {
    if (Trim(StunServer).empty()) {
        Log::Warning("[STUN] No STUN server configured.");
        co_return std::nullopt;
    }
    const int localPort = socket.LocalPort();
    try {
        auto server = ParseStunServer(StunServer);
        // Thrown inside the try on purpose of the catch below: it is logged and ends as an empty
        // result, like a failed query.
        if (server.Port < 0 || server.Port > 65535) throw ArgumentException("The STUN server port is out of range.");
        std::optional<IpAddress> address;
        // Only IPv4 is used. An IPv6 literal is not resolved any further; it leaves address empty
        // and ends in the warning below. For a host name the first IPv4 result wins.
        if (auto literal = IpAddress::TryParse(server.Host)) {
            if (literal->IsV4()) address = *literal;
        } else {
            boost::asio::ip::tcp::resolver resolver(executor_);
            auto results = co_await WithCancellation(resolver.async_resolve(server.Host, "", asio::use_awaitable), token);
            for (const auto& entry : results) {
                if (entry.endpoint().address().is_v4()) {
                    address = FromAsio(entry.endpoint().address());
                    break;
                }
            }
        }
        if (!address) {
            Log::Warning("[STUN] Could not resolve IPv4 address for host: {Host}", server.Host);
            co_return std::nullopt;
        }
        co_return co_await Net::StunQueryAsync(socket, IpEndpoint{*address, static_cast<std::uint16_t>(server.Port)}, token,
                                               stunSettings_);
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception&) {
        // A cancelled operation can surface as an ordinary I/O error. Checking the token turns it
        // back into a cancellation, so the caller does not go on as if only STUN had failed.
        if (token.IsCancellationRequested()) throw OperationCanceledException();
        Log::Debug(std::current_exception(), "[STUN] Query failed for local UDP port {Port}", localPort);
    }
    co_return std::nullopt;
}

// The returned reservation owns the bound socket. If cancellation throws out of the STUN query,
// the socket is destroyed with the local reservation and the port is free again.
asio::awaitable<SignalingUtils::Reservation> SignalingUtils::ReservePortAndStunAsync(int port, CancellationToken token) {
    Reservation reservation;
    try {
        reservation.HoldSocket = Net::UdpSocket::BindDualStack(executor_, static_cast<std::uint16_t>(port));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::access_denied || e.code() == boost::asio::error::address_in_use ||
            e.code() == boost::system::errc::permission_denied) {
            // The system error stays attached as the nested exception, while callers see the
            // fixed-port text. Other bind errors pass through unchanged.
            std::throw_with_nested(InvalidOperationException(FixedPortMessage(port)));
        }
        throw;
    }
    reservation.Port = reservation.HoldSocket->LocalPort();
    // The STUN query goes out from the very socket that holds the port, so no other reservation can take the
    // port in between.
    reservation.PublicEndpoint = co_await GetStunEndpointAsync(*reservation.HoldSocket, token);
    co_return reservation;
}

// Addresses and ports go out as two separate lists, so the pairing between a public address and
// its port is not kept; the listening side punches towards the combinations.
asio::awaitable<std::string> SignalingUtils::ConstructOfferAsync(std::string ownThumbprint, int portCount, CancellationToken token) {
    ClientThumbprint = ownThumbprint;
    auto localIps = GetLocalIps();
    std::vector<IpAddress> addresses;
    for (const auto& address : localIps)
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);

    // With portCount 0, three local addresses give 25 reservations and forty give 40; a portCount
    // of 4 gives exactly 4. The count is never zero, which matters because only a finishing
    // reservation completes allDone.
    const int count = portCount > 0 ? portCount : std::max<int>(MinimumOfferReservations, static_cast<int>(localIps.size()));

    // All reservations at once: the offer takes as long as the slowest STUN query, not their sum.
    struct Slot {
        std::optional<Reservation> Result;
        std::exception_ptr Error;
    };
    // Shared ownership keeps the slots, counter and signal alive for the completion handlers. The
    // vector has its final size from the start, so each handler writes its own element without a
    // lock and nothing is moved.
    auto slots = std::make_shared<std::vector<Slot>>(count);
    auto remaining = std::make_shared<std::atomic<int>>(count);
    auto allDone = std::make_shared<OneShot<void>>();
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(executor_, ReservePortAndStunAsync(0, token),
                       [slots, remaining, allDone, i](std::exception_ptr error, Reservation reservation) {
                           if (error) (*slots)[i].Error = error;
                           else (*slots)[i].Result = std::move(reservation);
                           // fetch_sub returns the value before the subtraction, so the handler
                           // that sees 1 is the last. Failed reservations count down too;
                           // otherwise one error would leave the wait below hanging.
                           if (remaining->fetch_sub(1) == 1) allDone->TryComplete();
                       });
    }
    // Waits for all reservations even when one has already failed, since the spawned coroutines
    // use this object's members. Cancellation arrives through their token, not through this wait.
    co_await allDone->WaitAsync();
    // Runs over all slots before the next loop stores anything, so a failed offer adds nothing to
    // ReservedPorts or holdSockets_. With several errors the lowest slot's is thrown.
    for (auto& slot : *slots) {
        // A failed reservation fails the offer; the sockets of the others close with their slots.
        if (slot.Error) std::rethrow_exception(slot.Error);
    }

    // ReservedPorts receives one entry per slot, while ports holds each number once, local and
    // public mixed. Local ports 50001 and 50002, seen publicly as 50001 and 61000, give the list
    // 50001, 50002, 61000.
    std::vector<std::int32_t> ports;
    std::set<std::string> publicEndpoints;
    int success = 0, failure = 0;
    for (auto& slot : *slots) {
        auto& reservation = *slot.Result;
        ReservedPorts.push_back(reservation.Port);
        if (std::find(ports.begin(), ports.end(), reservation.Port) == ports.end()) ports.push_back(reservation.Port);
        holdSockets_.push_back(std::move(reservation.HoldSocket));
        if (reservation.PublicEndpoint) {
            ++success;
            const auto& endpoint = *reservation.PublicEndpoint;
            if (std::find(addresses.begin(), addresses.end(), endpoint.Address()) == addresses.end()) addresses.push_back(endpoint.Address());
            if (std::find(ports.begin(), ports.end(), endpoint.Port()) == ports.end()) ports.push_back(endpoint.Port());
            publicEndpoints.insert(Lower(endpoint.ToString()));
        } else {
            ++failure;
        }
    }
    Log::Information("[Client-Offer] STUN summary: {Success}/{Total} successful, {UniquePublic} unique public endpoints.", success,
                     count, publicEndpoints.size());
    if (failure > 0) Log::Debug("[Client-Offer] STUN failed for {FailureCount} reserved ports.", failure);

    Offer offer;
    // Engaged even when no address was found, because ConstructAnswerAsync rejects an offer whose
    // list is absent.
    offer.ClientIps.emplace();
    for (const auto& address : addresses) offer.ClientIps->push_back(address.ToString());
    offer.ClientPorts = ports;
    offer.ClientThumbprint = ClientThumbprint;
    Log::Information("[Client-Offer] Generated Offer with {IpCount} IPs and {PortCount} Ports.", offer.ClientIps->size(),
                     offer.ClientPorts->size());
    co_return CoordinationJsonContext::Write(offer);
}

// The offer is read and checked before a port is reserved, so a malformed one binds no socket. One
// unreadable address rejects the whole offer, and ClientIps is replaced only after every entry has
// parsed.
asio::awaitable<std::string> SignalingUtils::ConstructAnswerAsync(std::string offerJson, std::string ownThumbprint, CancellationToken token) {
    auto offer = CoordinationJsonContext::Read<Offer>(offerJson);
    if (!offer) throw ArgumentException("Invalid offer JSON");
    ClientThumbprint = offer->ClientThumbprint.value_or("");
    if (!offer->ClientIps) throw ArgumentException("The offer has no address list.");
    std::vector<IpAddress> ips;
    for (const auto& text : *offer->ClientIps) {
        auto address = IpAddress::TryParse(text);
        if (!address) throw FormatException("An invalid IP address was specified.");
        ips.push_back(*address);
    }
    ClientIps = std::move(ips);
    if (!offer->ClientPorts) throw ArgumentException("The offer has no port list.");
    ClientPorts = *offer->ClientPorts;
    ServerThumbprint = ownThumbprint;
    Log::Information("[Server-Answer] Received Offer from Client with {IpCount} IPs and {PortCount} Ports.", ClientIps.size(),
                     ClientPorts.size());

    // Port 0 lets the system choose a free port; the actual number is then read back from the
    // socket into localPort_.
    auto reservation = co_await ReservePortAndStunAsync(UseFixedPort ? FixedPort : 0, token);
    localPort_ = reservation.Port;
    holdSockets_.push_back(std::move(reservation.HoldSocket));

    Answer answer;
    // Unlike the offer, the answer lists complete endpoints: each local address is paired with the
    // one listening port, and the public endpoint follows if STUN found one.
    answer.Candidates.emplace();
    for (const auto& address : GetLocalIps())
        answer.Candidates->push_back(IpEndpoint(address, static_cast<std::uint16_t>(localPort_)).ToString());
    if (reservation.PublicEndpoint) {
        Log::Information("[ICE] Server STUN Public Endpoint: {EndPoint}", reservation.PublicEndpoint->ToString());
        answer.Candidates->push_back(reservation.PublicEndpoint->ToString());
    } else {
        Log::Warning("[ICE] Server STUN failed or returned null.");
    }
    answer.ServerThumbprint = ServerThumbprint;
    Log::Information("[Server-Answer] Generated Answer with {CandidateCount} candidates.", answer.Candidates->size());
    co_return CoordinationJsonContext::Write(answer);
}

// More lenient than the reading of an offer: an entry that is not an IP endpoint is skipped. The
// old candidates are cleared first, so an answer without a list throws and leaves Candidates
// empty.
void SignalingUtils::ProcessAnswer(const std::string& answerJson) {
    auto answer = CoordinationJsonContext::Read<Answer>(answerJson);
    if (!answer) throw ArgumentException("Invalid answer JSON");
    ServerThumbprint = answer->ServerThumbprint.value_or("");
    Candidates.clear();
    if (!answer->Candidates) throw ArgumentException("The answer has no candidate list.");
    for (const auto& text : *answer->Candidates)
        if (auto endpoint = IpEndpoint::TryParse(text)) Candidates.push_back(*endpoint);
    Log::Information("[Client-Process] Processed Answer. Found {CandidateCount} valid candidates.", Candidates.size());
}

// Clearing the list after closing is what makes a second call, such as the destructor's, do
// nothing.
void SignalingUtils::ReleaseHoldSockets() noexcept {
    for (auto& socket : holdSockets_)
        if (socket) socket->Close();
    holdSockets_.clear();
}

} // namespace Merrowgate::Connection
