/*
 * Checks the text forms of IP addresses and endpoints, the relation between IPv4 and IPv4-mapped
 * IPv6 addresses, and the conversion to and from Asio types. Texts are parsed and written back in
 * one normal form, which must parse to the same value again. The later tests build on that parsing
 * to get their addresses, so a parsing failure can show up in them too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Foundation/Errors.h"
#include "Foundation/IpEndpoint.h"
#include "Foundation/IpEndpointAsio.h"

using namespace Merrowgate;

// Endpoint texts as candidates carry them: what parses, and how it is written back.
TEST(IpEndpointTests, ParsesAndWritesEndpointTexts) {
    struct Case {
        std::string text;
        std::optional<std::string> written; // nothing: the text is refused
    };
    // A missing port becomes 0 and the highest accepted one is 65535. IPv6 needs brackets to carry
    // a port: without them the whole text is read as an address, so "2001:db8::1" gets port 0.
    // Brackets around an IPv4 address are refused, as is a scope on one.
    const Case cases[] = {
        {"192.0.2.1:5000", "192.0.2.1:5000"},
        {"192.0.2.1", "192.0.2.1:0"},
        {"192.0.2.1:65535", "192.0.2.1:65535"},
        {"[2001:db8::1]:5000", "[2001:db8::1]:5000"},
        {"[2001:0db8:0:0::1]", "[2001:db8::1]:0"},
        {"2001:db8::1", "[2001:db8::1]:0"},
        {"[::ffff:192.0.2.1]:7", "[::ffff:192.0.2.1]:7"},
        {"[fe80::1%3]:9", "[fe80::1%3]:9"},
        {"", std::nullopt},
        {"example.com:5000", std::nullopt},
        {"192.0.2.1:65536", std::nullopt},
        {"192.0.2.1:", std::nullopt},
        {"192.0.2.1:-1", std::nullopt},
        {"192.0.2.1:5x", std::nullopt},
        {"192.0.2:5000", std::nullopt},
        {"[192.0.2.1]:5000", std::nullopt},
        {"[2001:db8::1]5000", std::nullopt},
        {"[2001:db8::1", std::nullopt},
        {"2001:db8::1:5000:", std::nullopt},
        {"192.0.2.1%3:5000", std::nullopt},
        {"[fe80::1%]:9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = IpEndpoint::TryParse(c.text);
        // An assertion rather than an expectation, since c.written is dereferenced below and must
        // hold a value whenever parsed does.
        ASSERT_EQ(parsed.has_value(), c.written.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->ToString(), *c.written);
            EXPECT_EQ(IpEndpoint::TryParse(parsed->ToString()), parsed); // written texts read back the same
        }
    }
}

TEST(IpEndpointTests, AddressWithSeparatePort) {
    EXPECT_EQ(IpEndpoint::Parse("[::1]", 443), IpEndpoint::LoopbackV6(443));
    EXPECT_EQ(IpEndpoint::Parse("127.0.0.1", 80), IpEndpoint::LoopbackV4(80));
    // With the port given separately, the text may hold the address only, even if the port in it
    // is the same.
    EXPECT_FALSE(IpEndpoint::TryParse("127.0.0.1:80", 80));
    EXPECT_THROW(IpEndpoint::Parse("relay.example", 80), ArgumentException);
    EXPECT_THROW(IpAddress::Parse("1.2.3.4.5"), ArgumentException);
}

// A dual-stack socket reports IPv4 peers as IPv4-mapped IPv6; both forms must name the same peer.
TEST(IpEndpointTests, MappedAddresses) {
    struct Case {
        std::string address;
        bool mapped;
        bool loopback;
        bool unspecified;
        std::string unmapped;
        std::string mappedToV6;
    };
    const Case cases[] = {
        {"127.0.0.1", false, true, false, "127.0.0.1", "::ffff:127.0.0.1"},
        {"127.5.6.7", false, true, false, "127.5.6.7", "::ffff:127.5.6.7"},
        {"::ffff:127.0.0.1", true, true, false, "127.0.0.1", "::ffff:127.0.0.1"},
        {"::ffff:192.0.2.1", true, false, false, "192.0.2.1", "::ffff:192.0.2.1"},
        {"::1", false, true, false, "::1", "::1"},
        {"::2", false, false, false, "::2", "::2"},
        {"0.0.0.0", false, false, true, "0.0.0.0", "::ffff:0.0.0.0"},
        {"::", false, false, true, "::", "::"},
        {"::ffff:0.0.0.0", true, false, false, "0.0.0.0", "::ffff:0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto address = IpAddress::Parse(c.address);
        EXPECT_EQ(address.IsV4Mapped(), c.mapped);
        EXPECT_EQ(address.IsLoopback(), c.loopback);
        EXPECT_EQ(address.IsUnspecified(), c.unspecified);
        EXPECT_EQ(address.Unmapped().ToString(), c.unmapped);
        EXPECT_EQ(address.MappedToV6().ToString(), c.mappedToV6);
        const IpEndpoint endpoint{address, 4242};
        EXPECT_EQ(endpoint.Unmapped(), (IpEndpoint{address.Unmapped(), 4242}));
        // Mapping and unmapping again gives the same endpoint whichever form it started from, with
        // port 4242 kept.
        EXPECT_EQ(endpoint.MappedToV6().Unmapped(), endpoint.Unmapped());
    }
}

TEST(IpEndpointTests, AsioConversionsKeepFamilyBytesAndScope) {
    for (const char* text : {"192.0.2.1", "2001:db8::15", "::ffff:192.0.2.1", "fe80::1%7", "::"}) {
        SCOPED_TRACE(text);
        const auto address = IpAddress::Parse(text);
        // This local hides the asio namespace name for the rest of the loop body.
        const auto asio = ToAsio(address);
        EXPECT_EQ(asio.is_v4(), address.IsV4());
        // A mapped address must come back as IPv6 and not collapse to IPv4, and "fe80::1%7" must
        // keep its scope, or equality fails.
        EXPECT_EQ(FromAsio(asio), address);
        const IpEndpoint endpoint{address, 5000};
        EXPECT_EQ(FromAsio(ToAsioUdp(endpoint)), endpoint);
    }
    // Checked on the Asio side as well, because a round trip alone wouldn't notice a scope lost in
    // both directions if equality ignored it.
    EXPECT_EQ(ToAsio(IpAddress::Parse("fe80::1%7")).to_v6().scope_id(), 7u);
}
