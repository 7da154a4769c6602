/*
 * Tests the STUN query over real UDP sockets on loopback, against a real server, the development
 * server and a fake one. The fake server passes each request to a callback and sends back whatever
 * datagrams it returns, so a test can forge wrong, broken or missing answers. Helper functions
 * build those answers byte by byte from the request, since a valid response must repeat its
 * transaction id. The query runs on an IoThread while the fake server answers on its own thread.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "Foundation/Errors.h"
#include "Net/StunClient.h"
#include "Net/UdpSocket.h"
#include "support/CoturnFixture.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"

using namespace Merrowgate;
using namespace Merrowgate::Net;
using namespace Merrowgate::Testing;

namespace {

using Answers = std::vector<std::vector<std::uint8_t>>;
const IpAddress Loopback = IpAddress::Parse("127.0.0.1");

// A STUN server stand-in on 127.0.0.1 that answers each request through a callback, on its own thread.
class FakeStunServer {
public:
    // Returns the datagrams to send back (possibly none) and whether to send them from a second socket.
    using Responder = std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>& request, const sockaddr_in& from)>;

    explicit FakeStunServer(Responder responder, bool answerFromOtherPort = false)
        : responder_(std::move(responder)), otherPort_(answerFromOtherPort) {
        // Both sockets are bound before the thread starts, so Port is valid and requests can queue
        // as soon as the constructor returns.
        fd_ = Bound();
        other_ = Bound();
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeStunServer() {
        // The thread checks the flag at least about every 20 milliseconds when idle. It must be
        // joined before the sockets are closed, because it may still be polling or sending on
        // them.
        stop_ = true;
        thread_.join();
        close(fd_);
        close(other_);
    }
    std::uint16_t Port() const {
        // Asks the system for the port, since Bound leaves it 0 and lets the system choose.
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        return ntohs(a.sin_port);
    }
    int Requests() const { return requests_; }

private:
    static int Bound() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an error goes back to the loop condition, so a server that gets no
            // requests still notices the stop flag.
            if (poll(&p, 1, 20) != 1) continue;
            std::vector<std::uint8_t> buffer(1500);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            auto n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            // Trimmed to the received length, so the callback sees exactly the datagram that was
            // sent.
            buffer.resize(static_cast<std::size_t>(n));
            // Counted before the callback runs, so requests that get no answer count too; the
            // timeout cases read this to see retransmissions.
            ++requests_;
            for (const auto& answer : responder_(buffer, from))
                sendto(otherPort_ ? other_ : fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }
    Responder responder_;
    bool otherPort_;
    int fd_ = -1, other_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    // High byte first, as STUN requires: 40000 is 0x9C40 and becomes 9C 40.
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// A response to the request with the given type and attributes (type, value) — lengths computed.
std::vector<std::uint8_t> Response(const std::vector<std::uint8_t>& request, std::uint16_t type,
                                   const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& attributes,
                                   bool corruptId = false) {
    std::vector<std::uint8_t> body;
    for (const auto& [attrType, value] : attributes) {
        Put16(body, attrType);
        // The length field holds the size without padding, while the padding still counts in the
        // message length. A 3-byte value is written with length 3 and takes 8 bytes: 4 of header,
        // 3 of value and 1 of padding.
        Put16(body, static_cast<std::uint16_t>(value.size()));
        body.insert(body.end(), value.begin(), value.end());
        while (body.size() % 4) body.push_back(0);
    }
    std::vector<std::uint8_t> out;
    Put16(out, type);
    // The message length leaves out the 20-byte header.
    Put16(out, static_cast<std::uint16_t>(body.size()));
    // Copies the magic cookie and the 12-byte transaction id, so the request must hold at least 20
    // bytes.
    out.insert(out.end(), request.begin() + 4, request.begin() + 20);
    // The id starts at byte 8, so this flips its third byte and leaves the cookie intact; the
    // answer looks like STUN but belongs to no request.
    if (corruptId) out[10] ^= 0xFF;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> Mapped(std::uint16_t port, std::array<std::uint8_t, 4> ip, bool xored) {
    // A zero byte, then address family 1 for IPv4.
    std::vector<std::uint8_t> v{0, 1};
    // The XOR form mixes the port with the top 16 bits of the cookie: 40000 is 0x9C40, which
    // becomes 0xBD52.
    Put16(v, xored ? static_cast<std::uint16_t>(port ^ 0x2112) : port);
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    // Each address byte is mixed with the cookie byte at the same place, so 203 (0xCB) becomes
    // 0xEA. The plain form writes the bytes as they are.
    for (int i = 0; i < 4; ++i) v.push_back(xored ? ip[i] ^ cookie[i] : ip[i]);
    return v;
}

StunSettings Fast() {
    StunSettings s;
    // Short enough to keep the timeout cases quick, but with a first resend after 50 milliseconds
    // there is room for the three requests they expect.
    s.RequestTimeout = std::chrono::milliseconds(400);
    s.InitialRetransmission = std::chrono::milliseconds(50);
    return s;
}

} // namespace

class StunClientTests : public CoturnFixture {};

TEST_F(StunClientTests, RealServerReportsTheSocketsOwnEndpoint) {
    IoThread io;
    auto socket = UdpSocket::BindDualStack(io.Executor(), 0);
    auto mapped = io.Run(StunQueryAsync(*socket, IpEndpoint{Loopback, Server()->Port()}, {}));
    ASSERT_TRUE(mapped.has_value());
    // No address translation lies between two loopback sockets, so the address the server sees
    // must be the socket's own.
    EXPECT_EQ(*mapped, (IpEndpoint{Loopback, socket->LocalPort()}));
}

struct FakeCase {
    const char* Name;
    FakeStunServer::Responder Responder;
    bool FromOtherPort;
    // Also empty for a success response without an address: the query then returns no value
    // instead of throwing. The failing outcomes do not read it.
    std::optional<IpEndpoint> Expected; // when the query succeeds
    enum { Succeeds, TimesOut, Io, Format } Outcome;
};

TEST(StunClientFaultTests, AcceptsOnlyTheServersMatchingSuccessResponse) {
    using Req = std::vector<std::uint8_t>;
    const IpEndpoint publicEndpoint{IpAddress::Parse("203.0.113.7"), 40000};
    // A wrong id or a wrong sender is skipped and the query goes on waiting, so such cases end in
    // a timeout unless a good answer follows. An error response or a malformed one with the right
    // id ends the query at once, each with its own exception type.
    std::vector<FakeCase> cases{
        {"XorMapped", [](const Req& r, const sockaddr_in&) { return Answers{Response(r, 0x0101, {{0x0020, Mapped(40000, {203, 0, 113, 7}, true)}})}; },
         false, publicEndpoint, FakeCase::Succeeds},
        {"MappedOnlyFallback", [](const Req& r, const sockaddr_in&) { return Answers{Response(r, 0x0101, {{0x0001, Mapped(40000, {203, 0, 113, 7}, false)}})}; },
         false, publicEndpoint, FakeCase::Succeeds},
        {"XorPreferredOverMapped",
         [](const Req& r, const sockaddr_in&) {
             return Answers{Response(r, 0x0101, {{0x0001, Mapped(1, {10, 0, 0, 1}, false)}, {0x0020, Mapped(40000, {203, 0, 113, 7}, true)}})};
         },
         false, publicEndpoint, FakeCase::Succeeds},
        {"SuccessWithoutAddress", [](const Req& r, const sockaddr_in&) { return Answers{Response(r, 0x0101, {})}; }, false, std::nullopt,
         FakeCase::Succeeds},
        {"WrongTransactionIdThenRight",
         [](const Req& r, const sockaddr_in&) {
             // The decoy arrives before the good answer, so the query has to discard it and keep
             // listening.
             return Answers{Response(r, 0x0101, {{0x0020, Mapped(1, {10, 0, 0, 1}, true)}}, true),
                                Response(r, 0x0101, {{0x0020, Mapped(40000, {203, 0, 113, 7}, true)}})};
         },
         false, publicEndpoint, FakeCase::Succeeds},
        {"OnlyWrongTransactionId",
         [](const Req& r, const sockaddr_in&) { return Answers{Response(r, 0x0101, {{0x0020, Mapped(1, {10, 0, 0, 1}, true)}}, true)}; }, false,
         std::nullopt, FakeCase::TimesOut},
        {"NoAnswer", [](const Req&, const sockaddr_in&) { return Answers{}; }, false, std::nullopt,
         FakeCase::TimesOut},
        {"AnswerFromAnotherPort",
         [](const Req& r, const sockaddr_in&) { return Answers{Response(r, 0x0101, {{0x0020, Mapped(40000, {203, 0, 113, 7}, true)}})}; }, true,
         std::nullopt, FakeCase::TimesOut},
        {"ErrorResponse", [](const Req& r, const sockaddr_in&) { return Answers{Response(r, 0x0111, {{0x0009, {0, 0, 4, 20}}})}; }, false,
         std::nullopt, FakeCase::Io},
        {"TruncatedAttribute",
         [](const Req& r, const sockaddr_in&) {
             // The attribute starts at byte 20 with two bytes of type and two of length, so byte
             // 23 is the low length byte. It really is 8 in a message of 32 bytes.
             auto answer = Response(r, 0x0101, {{0x0020, Mapped(40000, {203, 0, 113, 7}, true)}});
             answer[23] = 40; // attribute claims more bytes than the message holds
             return Answers{answer};
         },
         false, std::nullopt, FakeCase::Format},
        {"ShortAddress", [](const Req& r, const sockaddr_in&) { return Answers{Response(r, 0x0101, {{0x0020, {0, 1, 0}}})}; }, false, std::nullopt,
         FakeCase::Format},
    };
    IoThread io;
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new server and socket for each case keep the request count at zero and stop late
        // datagrams from reaching the next query.
        FakeStunServer server(c.Responder, c.FromOtherPort);
        auto socket = UdpSocket::BindDualStack(io.Executor(), 0);
        // Kept as a function so that the query runs inside the expectation macro, where a thrown
        // exception can be checked.
        auto query = [&] { return io.Run(StunQueryAsync(*socket, IpEndpoint{Loopback, server.Port()}, {}, Fast())); };
        switch (c.Outcome) {
        case FakeCase::Succeeds: EXPECT_EQ(query(), c.Expected); break;
        case FakeCase::TimesOut:
            EXPECT_THROW(query(), TimeoutException);
            // Silence, a wrong id and a wrong port must all leave the resending running until the
            // timeout.
            EXPECT_GE(server.Requests(), 3) << "retransmissions";
            break;
        case FakeCase::Io: EXPECT_THROW(query(), IoException); break;
        case FakeCase::Format: EXPECT_THROW(query(), FormatException); break;
        }
    }
}

TEST(StunClientFaultTests, CancellationEndsTheQuery) {
    IoThread io;
    FakeStunServer server([](const std::vector<std::uint8_t>&, const sockaddr_in&) { return Answers{}; });
    auto socket = UdpSocket::BindDualStack(io.Executor(), 0);
    CancellationSource source;
    auto future = io.Start(StunQueryAsync(*socket, IpEndpoint{Loopback, server.Port()}, source.Token()));
    source.CancelAfter(std::chrono::milliseconds(100));
    // Fails the test if the query has not ended within two seconds, so that get cannot block on a
    // cancellation that was missed.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_THROW(future.get(), OperationCanceledException);
}

// Works on bytes alone, without a socket. For IPv6 the mask is the 4-byte cookie followed by the
// 12-byte transaction id, so the parser needs the id to recover the address.
TEST(StunClientFaultTests, ReadsXorMappedIpv6) {
    Stun::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto request = Stun::BuildBindingRequest(id);
    auto v6 = IpAddress::Parse("2001:db8::15").Bytes();
    std::vector<std::uint8_t> value{0, 2};
    // The port uses the cookie alone, as for IPv4: 50000 is 0xC350 and becomes 0xE242.
    Put16(value, 50000 ^ 0x2112);
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    for (int i = 0; i < 16; ++i) value.push_back(v6[i] ^ mask[i]);
    auto parsed = Stun::ParseResponse(Response(request, 0x0101, {{0x0020, value}}), id);
    ASSERT_EQ(parsed.Kind, Stun::ResponseKind::Success);
    EXPECT_EQ(parsed.Mapped, (IpEndpoint{IpAddress::Parse("2001:db8::15"), 50000}));
}

TEST(StunClientDevServerTests, DevelopmentServersStunResponderAnswers) {
    DevServerProcess server({"--stun-port", "0"});
    // Port 0 asks the server to choose one, so a port other than 0 shows that the responder has
    // started and reported its choice.
    ASSERT_NE(server.StunPort(), 0);
    IoThread io;
    auto socket = UdpSocket::BindDualStack(io.Executor(), 0);
    auto mapped = io.Run(StunQueryAsync(*socket, IpEndpoint{Loopback, server.StunPort()}, {}));
    // Comparing the optional directly also fails when the query returns no address.
    EXPECT_EQ(mapped, (IpEndpoint{Loopback, socket->LocalPort()}));
}
