/*
 * Exercises SignalingUtils from address filtering and text parsing up to complete offers and
 * answers, using injected interface lists in place of real ones but binding real UDP sockets. A
 * test builds the object with an executor, a STUN setting, a port and a fixed-port flag, runs a
 * coroutine to its end, then checks the returned JSON, the object's public state and the captured
 * log against each other. That order matters, because ports, hold sockets and peer data are filled
 * in while the coroutine runs. Most cases leave STUN unset or unusable, so only the coturn-backed
 * fixture test needs a responding server.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <set>
#include <thread>

#include "Connection/SignalingUtils.h"
#include "Foundation/Errors.h"
#include "Net/UdpSocket.h"
#include "Connection/CoordinationJsonContext.h"
#include "support/CoturnFixture.h"
#include "support/IoThread.h"
#include "support/TestLogSink.h"

using namespace Merrowgate;
using namespace Merrowgate::Connection;
using namespace Merrowgate::Net;
using namespace Merrowgate::Testing;

namespace {

// Serves as the local thumbprint for whichever side a test plays; offers and answers must carry it
// back unchanged.
const std::string OwnThumbprint = "00112233445566778899AABBCCDDEEFF00112233";

IpAddress Ip(const char* text) { return IpAddress::Parse(text); }

// Interface lists handed to the builder instead of the machine's own (documentation addresses only).
NetworkInterfaceProvider Interfaces(std::vector<NetworkInterfaceInfo> list) {
    // The list is captured by value, so the provider stays valid after the caller's vector is gone
    // and gives the same addresses on each call.
    return [list] { return list; };
}

// The two flags mean up and not loopback. The name doubles as the description, so a
// virtual-adapter match on such an entry can come only from its name.
NetworkInterfaceInfo Up(std::string name, std::vector<IpAddress> addresses) {
    return NetworkInterfaceInfo{name, name, true, false, std::move(addresses)};
}

NetworkInterfaceProvider WithAddressCount(int count) {
    std::vector<IpAddress> addresses;
    for (int i = 0; i < count; ++i) addresses.push_back(Ip(("192.0.2." + std::to_string(i + 1)).c_str()));
    return Interfaces({Up("eth0", addresses)});
}

// Probes a port by really binding it. The socket is destroyed on return, before the context
// declared ahead of it, so a successful probe does not keep the port occupied for the next check.
bool CanBind(std::uint16_t port) {
    boost::asio::io_context context;
    try {
        auto socket = UdpSocket::BindDualStack(context.get_executor(), port);
        return true;
    } catch (const boost::system::system_error&) {
        return false;
    }
}

} // namespace

// Each entry isolates one reason to drop an address: down, loopback, virtual by name, virtual by
// description, or link-local on an otherwise good interface.
TEST(SignalingUtilsTests, LocalAddressesSkipDownLoopbackVirtualAndLinkLocal) {
    ScopedLogCapture log;
    boost::asio::io_context context;
    std::vector<NetworkInterfaceInfo> list{
        Up("eth0", {Ip("192.0.2.10"), Ip("169.254.1.1"), Ip("fe80::1"), Ip("fec0::1"), Ip("2001:db8::15")}),
        NetworkInterfaceInfo{"lo", "lo", true, true, {Ip("127.0.0.1"), Ip("::1")}},
        NetworkInterfaceInfo{"eth1", "eth1", false, false, {Ip("192.0.2.11")}},
        Up("docker0", {Ip("172.17.0.1")}),
        Up("veth12ab", {Ip("192.0.2.12")}),
        Up("br-5f3c", {Ip("192.0.2.13")}),
        Up("virbr0", {Ip("192.0.2.14")}),
        Up("vmnet8", {Ip("192.0.2.15")}),
        Up("vboxnet0", {Ip("192.0.2.16")}),
        NetworkInterfaceInfo{"wlan0", "Hyper-V Virtual Ethernet Adapter", true, false, {Ip("192.0.2.17")}},
        Up("wlan1", {Ip("198.51.100.4"), Ip("192.0.2.10")}),
    };
    SignalingUtils utils(context.get_executor(), "", 0, false, Interfaces(list));
    EXPECT_EQ(utils.GetLocalIps(), (std::vector<IpAddress>{Ip("192.0.2.10"), Ip("2001:db8::15"), Ip("198.51.100.4"), Ip("192.0.2.10")}));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[ICE] Skipping virtual interface: docker0 (docker0)"));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[ICE] Skipping virtual interface: wlan0 (Hyper-V Virtual Ethernet Adapter)"));
    // Seven counts the six virtual names from docker0 to vboxnet0 plus wlan0, which is caught by
    // its description alone. The loopback and down interfaces are dropped without this message, so
    // logging them here would break the count.
    EXPECT_EQ(log->Count(Log::Level::Information, "[ICE] Skipping virtual interface"), 7u);
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[ICE] Found local IP: 2001:db8::15 on interface eth0"));
}

// The rows sit on range edges: 169.254.x.x against its neighbours 169.253 and 170.254, and fe80
// through feff for IPv6. IPv6 loopback ::1 also counts as true, while the unique local fc00::1
// stays usable.
TEST(SignalingUtilsTests, ApipaAndLinkLocalTable) {
    std::vector<std::pair<const char*, bool>> cases{
        {"169.254.0.1", true}, {"169.254.255.255", true}, {"169.253.1.1", false}, {"170.254.1.1", false}, {"192.0.2.1", false},
        {"fe80::1", true},     {"febf::1", true},         {"fec0::1", true},      {"feff::1", true},      {"::1", true},
        {"2001:db8::1", false}, {"fc00::1", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SignalingUtils::IsApipaOrLinkLocal(Ip(text)), expected);
    }
}

// A missing, empty or non-numeric port falls back to 19302. Spaces and a plus sign are tolerated,
// and text after a second colon is ignored, so "host:3478:9999" gives 3478. Parsing does no range
// check: -5 comes through as is, and an out-of-range port shows up only when the query is made.
TEST(SignalingUtilsTests, StunSettingParseTable) {
    struct Case {
        const char* Setting;
        const char* Host;
        int Port;
    };
    std::vector<Case> cases{
        {"stun.example.test", "stun.example.test", 19302},
        {"stun.example.test:3478", "stun.example.test", 3478},
        {"stun.example.test:", "stun.example.test", 19302},
        {"stun.example.test:abc", "stun.example.test", 19302},
        {"stun.example.test: 3478 ", "stun.example.test", 3478},
        {"stun.example.test:+3478", "stun.example.test", 3478},
        {"stun.example.test:-5", "stun.example.test", -5},
        {"stun.example.test:3478:9999", "stun.example.test", 3478},
        {"127.0.0.1:3478", "127.0.0.1", 3478},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Setting);
        auto parsed = SignalingUtils::ParseStunServer(c.Setting);
        EXPECT_EQ(parsed.Host, c.Host);
        EXPECT_EQ(parsed.Port, c.Port);
    }
}

// Bad candidates are dropped one by one without failing the whole answer, whereas a bad document
// throws. Of the twelve entries six survive, in their original order.
TEST(SignalingUtilsTests, ProcessAnswerParseTable) {
    boost::asio::io_context context;
    SignalingUtils utils(context.get_executor(), "", 0, false, Interfaces({}));
    Connection::Answer answer;
    answer.Candidates = std::vector<std::string>{
        "192.0.2.20:50321", "192.0.2.21",      "[2001:db8::20]:50321", "[2001:db8::21]", "peer.example.test:50321", "192.0.2.22:65536",
        "192.0.2.23:-1",    "192.0.2.24:0",    "[2001:db8::22]:",      "192.0.2.20:50321", "",                     "[192.0.2.25]:1"};
    answer.ServerThumbprint = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";
    utils.ProcessAnswer(Connection::CoordinationJsonContext::Write(answer));
    EXPECT_EQ(utils.ServerThumbprint, "FFEEDDCCBBAA99887766554433221100FFEEDDCC");
    EXPECT_EQ(utils.Candidates, (std::vector<IpEndpoint>{{Ip("192.0.2.20"), 50321},
                                                         {Ip("192.0.2.21"), 0},
                                                         {Ip("2001:db8::20"), 50321},
                                                         {Ip("2001:db8::21"), 0},
                                                         {Ip("192.0.2.24"), 0},
                                                         {Ip("192.0.2.20"), 50321}}));

    // The text null is well-formed JSON, so it gets past the parser and is rejected as an
    // argument; a null candidate list is treated the same way. Only text that is not JSON raises
    // FormatException.
    try {
        utils.ProcessAnswer("null");
        FAIL();
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Invalid answer JSON");
    }
    EXPECT_THROW(utils.ProcessAnswer(R"({"Candidates":null,"ServerThumbprint":"AB"})"), ArgumentException);
    EXPECT_THROW(utils.ProcessAnswer("{not json"), FormatException);
}

TEST(SignalingUtilsTests, OfferWithoutStunHasLocalAddressesAndReservedPorts) {
    struct Case {
        const char* Name;
        int Addresses;
        int Reservations;
    };
    // With no count passed, the reservations match the larger of 25 and the number of local
    // addresses: 3 addresses still give 25 ports, 30 addresses give 30.
    for (const auto& c : std::vector<Case>{{"ThreeAddresses", 3, 25}, {"ThirtyAddresses", 30, 30}}) {
        SCOPED_TRACE(c.Name);
        ScopedLogCapture log;
        IoThread io;
        // A STUN setting of blanks only behaves like an empty one: each reservation logs the
        // missing-server warning and the offer still succeeds.
        SignalingUtils utils(io.Executor(), "  ", 0, false, WithAddressCount(c.Addresses));
        auto offer = *Connection::CoordinationJsonContext::Read<Connection::Offer>(io.Run(utils.ConstructOfferAsync(OwnThumbprint)));
        EXPECT_EQ(utils.ReservedPorts.size(), static_cast<std::size_t>(c.Reservations));
        EXPECT_EQ(utils.HoldSocketCount(), static_cast<std::size_t>(c.Reservations));
        EXPECT_EQ(offer.ClientIps->size(), static_cast<std::size_t>(c.Addresses));
        EXPECT_EQ(offer.ClientIps->front(), "192.0.2.1");
        // Without STUN results the offer carries just the reserved local ports, so the peer sees
        // exactly the ports whose sockets are being held.
        EXPECT_EQ(*offer.ClientPorts, utils.ReservedPorts);
        EXPECT_EQ(offer.ClientThumbprint, OwnThumbprint);
        EXPECT_EQ(utils.ClientThumbprint, OwnThumbprint);
        EXPECT_TRUE(log->Contains(Log::Level::Information,
                                  "[Client-Offer] STUN summary: 0/" + std::to_string(c.Reservations) + " successful, 0 unique public endpoints."));
        EXPECT_TRUE(log->Contains(Log::Level::Debug, "[Client-Offer] STUN failed for " + std::to_string(c.Reservations) + " reserved ports."));
        EXPECT_EQ(log->Count(Log::Level::Warning, "[STUN] No STUN server configured."), static_cast<std::size_t>(c.Reservations));

        // Parallel reservations never share a port, and every port is free again after the release.
        std::set<std::int32_t> distinct(utils.ReservedPorts.begin(), utils.ReservedPorts.end());
        EXPECT_EQ(distinct.size(), utils.ReservedPorts.size());
        // The hold socket still owns the port at this point, so a second bind must fail. This also
        // shows that CanBind can tell a used port from a free one, which the check after the
        // release relies on.
        EXPECT_FALSE(CanBind(static_cast<std::uint16_t>(utils.ReservedPorts.front())));
        utils.ReleaseHoldSockets();
        // The second call checks that releasing is repeatable. ReservedPorts keeps its numbers
        // after the release, which is what lets the loop below probe them.
        utils.ReleaseHoldSockets();
        EXPECT_EQ(utils.HoldSocketCount(), 0u);
        for (auto port : utils.ReservedPorts) EXPECT_TRUE(CanBind(static_cast<std::uint16_t>(port))) << port;
    }
}

TEST(SignalingUtilsTests, AnswerReadsTheOfferAndListsLocalCandidates) {
    ScopedLogCapture log;
    IoThread io;
    SignalingUtils utils(io.Executor(), "", 0, false, Interfaces({Up("eth0", {Ip("192.0.2.20"), Ip("2001:db8::20")}), Up("eth1", {Ip("192.0.2.20")})}));
    const std::string offer =
        R"({"ClientIps":["192.0.2.10","2001:db8::15","203.0.113.7"],"ClientPorts":[50001,50002,61234],"ClientThumbprint":"AABB"})";
    // Answering does two things in one call: it stores the client's addresses, ports and
    // thumbprint from the offer, and it binds one socket whose port is then used in every
    // candidate. IPv6 candidates are bracketed so the port separator stays unambiguous.
    auto answer = *Connection::CoordinationJsonContext::Read<Connection::Answer>(io.Run(utils.ConstructAnswerAsync(offer, OwnThumbprint)));
    auto port = std::to_string(utils.LocalPort());
    EXPECT_NE(utils.LocalPort(), 0);
    // Two interfaces with the same address give it twice.
    EXPECT_EQ(*answer.Candidates, (std::vector<std::string>{"192.0.2.20:" + port, "[2001:db8::20]:" + port, "192.0.2.20:" + port}));
    EXPECT_EQ(answer.ServerThumbprint, OwnThumbprint);
    EXPECT_EQ(utils.ClientThumbprint, "AABB");
    EXPECT_EQ(utils.ClientIps, (std::vector<IpAddress>{Ip("192.0.2.10"), Ip("2001:db8::15"), Ip("203.0.113.7")}));
    EXPECT_EQ(utils.ClientPorts, (std::vector<std::int32_t>{50001, 50002, 61234}));
    // ReservedPorts belongs to the offering side; the answering side holds its single socket and
    // reports the port through LocalPort.
    EXPECT_TRUE(utils.ReservedPorts.empty());
    EXPECT_EQ(utils.HoldSocketCount(), 1u);
    EXPECT_TRUE(log->Contains(Log::Level::Warning, "[ICE] Server STUN failed or returned null."));

    SignalingUtils other(io.Executor(), "", 0, false, Interfaces({}));
    try {
        io.Run(other.ConstructAnswerAsync("null", OwnThumbprint));
        FAIL();
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Invalid offer JSON");
    }
    // Unlike candidates in an answer, a host name among the offer's ClientIps is an error for the
    // whole call.
    EXPECT_THROW(io.Run(other.ConstructAnswerAsync(R"({"ClientIps":["peer.example.test"],"ClientPorts":[1],"ClientThumbprint":"AB"})", OwnThumbprint)),
                 FormatException);
    // The thumbprint is stored before the addresses are parsed, so it remains set after the
    // failure. No socket has been bound by then, so nothing is left to release.
    EXPECT_EQ(other.ClientThumbprint, "AB");
    EXPECT_EQ(other.HoldSocketCount(), 0u);
}

TEST(SignalingUtilsTests, FixedPortInUseFailsWithTheMessageNamingIt) {
    IoThread io;
    // Port 0 lets the system pick a free port, which the blocker then keeps occupied, so the
    // conflict does not depend on a hard-coded number.
    auto blocker = UdpSocket::BindDualStack(io.Executor(), 0);
    SignalingUtils utils(io.Executor(), "", blocker->LocalPort(), true, Interfaces({}));
    try {
        io.Run(utils.ConstructAnswerAsync(R"({"ClientIps":[],"ClientPorts":[],"ClientThumbprint":"AB"})", OwnThumbprint));
        FAIL();
    } catch (const InvalidOperationException& e) {
        EXPECT_EQ(std::string(e.what()), SignalingUtils::FixedPortMessage(blocker->LocalPort()));
        EXPECT_TRUE(std::string(e.what()).starts_with("The fixed port " + std::to_string(blocker->LocalPort()) + " is already in use"));
    }
    // A failed bind must leave the object as if nothing was opened: no hold socket and a local
    // port of 0.
    EXPECT_EQ(utils.HoldSocketCount(), 0u);
    EXPECT_EQ(utils.LocalPort(), 0);

    // The free fixed port is taken as given.
    auto port = blocker->LocalPort();
    // The number is copied out first, because the reset destroys the socket that reports it and
    // frees the port for the next bind.
    blocker.reset();
    SignalingUtils free(io.Executor(), "", port, true, Interfaces({}));
    io.Run(free.ConstructAnswerAsync(R"({"ClientIps":[],"ClientPorts":[],"ClientThumbprint":"AB"})", OwnThumbprint));
    EXPECT_EQ(free.LocalPort(), port);
}

TEST(SignalingUtilsTests, ForbiddenFixedPortFailsWithTheMessageNamingIt) {
    // Capabilities are per thread: this thread gives up binding privileged ports and runs its own context.
    std::string message;
    bool dropped = false;
    std::thread worker([&] {
        // Version 3 of the capability interface splits the set over two 32-bit words, hence the
        // array of two. The zero pid selects the calling thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) return;
        // CAP_NET_BIND_SERVICE is bit 10, so it lies in the first word and the mask clears 0x400.
        // Only the effective set changes, and the other capabilities are written back as they were
        // read.
        data[0].effective &= ~(1u << CAP_NET_BIND_SERVICE);
        if (syscall(SYS_capset, &header, data) != 0) return;
        dropped = true;
        boost::asio::io_context context;
        SignalingUtils utils(context.get_executor(), "", 80, true, Interfaces({}));
        // The future carries the coroutine's exception out of the context; get() rethrows it after
        // the run.
        auto future = boost::asio::co_spawn(
            context, utils.ConstructAnswerAsync(R"({"ClientIps":[],"ClientPorts":[],"ClientThumbprint":"AB"})", OwnThumbprint),
            boost::asio::use_future);
        // Running the context here keeps the bind on the thread that dropped the capability. On
        // another thread, port 80 might still be allowed and the expected error would not appear.
        context.run();
        try {
            future.get();
        } catch (const InvalidOperationException& e) {
            message = e.what();
        } catch (const std::exception& e) {
            // The prefix makes an unexpected exception type fail the comparison with a readable
            // text; if nothing is thrown, message stays empty and fails too.
            message = std::string("other error: ") + e.what();
        }
    });
    // Both message and dropped are written by the worker without locking, so they may be read only
    // after the join.
    worker.join();
    if (!dropped) GTEST_SKIP() << "cannot change this thread's capabilities";
    EXPECT_EQ(message, SignalingUtils::FixedPortMessage(80));
}

// GoogleTest does not allow TEST and TEST_F in the same suite, so tests that need the STUN server
// get a suite name of their own.
class SignalingUtilsStunTests : public CoturnFixture {};

TEST_F(SignalingUtilsStunTests, EveryReservedPortIsQueriedFromItsOwnSocket) {
    ScopedLogCapture log;
    IoThread io;
    SignalingUtils utils(io.Executor(), Server()->Address(), 0, false, WithAddressCount(2));
    // The explicit 5 replaces the default reservation count, so the two local addresses do not
    // influence it.
    auto offer = *Connection::CoordinationJsonContext::Read<Connection::Offer>(io.Run(utils.ConstructOfferAsync(OwnThumbprint, 5)));
    ASSERT_EQ(utils.ReservedPorts.size(), 5u);
    // The STUN server saw each query come from the reserved port itself: the mapped ports are the reserved ones.
    EXPECT_EQ(*offer.ClientPorts, utils.ReservedPorts);
    // Five replies report the same public address, and it is appended once after the local ones.
    // The summary still counts five unique endpoints, because those include the port.
    EXPECT_EQ(*offer.ClientIps, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "127.0.0.1"}));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Client-Offer] STUN summary: 5/5 successful, 5 unique public endpoints."));

    SignalingUtils server(io.Executor(), Server()->Address(), 0, false, WithAddressCount(1));
    auto answer = *Connection::CoordinationJsonContext::Read<Connection::Answer>(io.Run(server.ConstructAnswerAsync(Connection::CoordinationJsonContext::Write(offer), OwnThumbprint)));
    auto port = std::to_string(server.LocalPort());
    // The STUN query leaves from the held socket and nothing translates the port on loopback, so
    // the public candidate repeats the local port and follows the local address.
    EXPECT_EQ(*answer.Candidates, (std::vector<std::string>{"192.0.2.1:" + port, "127.0.0.1:" + port}));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[ICE] Server STUN Public Endpoint: 127.0.0.1:" + port));
}

// Both settings parse, but their ports lie outside 0 to 65535, so the failure belongs to the
// query. It is logged at Debug once per reservation, giving 2, and the offer is still produced; an
// escaping exception would fail the test at io.Run.
TEST(SignalingUtilsTests, UnusableStunSettingGivesNoEndpointAndNoError) {
    for (const char* setting : {"127.0.0.1:70000", "127.0.0.1:-1"}) {
        SCOPED_TRACE(setting);
        ScopedLogCapture log;
        IoThread io;
        SignalingUtils utils(io.Executor(), setting, 0, false, Interfaces({}));
        io.Run(utils.ConstructOfferAsync(OwnThumbprint, 2));
        EXPECT_EQ(log->Count(Log::Level::Debug, "[STUN] Query failed for local UDP port"), 2u);
        EXPECT_TRUE(log->Contains(Log::Level::Information, "[Client-Offer] STUN summary: 0/2 successful"));
    }
}
