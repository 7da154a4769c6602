/*
 * Connects over wss to check that a connection opens only when the certificate chain leads to a
 * trusted CA and the certificate names the dialled host. The suite issues two certificates from
 * one test CA and runs a server process with each; the tests share both and vary the host, the
 * server or the client's trust.
 */
#include <gtest/gtest.h>

#include "Net/WebSocketClient.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"
#include "support/TestCertificates.h"

using namespace Merrowgate;
using namespace Merrowgate::Net;
using namespace Merrowgate::Testing;

// wss against the development server serving TLS with a certificate from a test CA.
class WebSocketTlsTests : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves all three pointers null, which SetUp turns into a skip.
        if (!TestCertificates::IsAvailable()) return;
        certificates_ = std::make_unique<TestCertificates>();
        auto [goodCert, goodKey] = certificates_->IssueServer("localhost", "DNS:localhost,IP:127.0.0.1");
        // Comes from the same CA as the first, so only its name is wrong for localhost.
        auto [otherCert, otherKey] = certificates_->IssueServer("other", "DNS:other.example.test");
        good_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--tls-cert", goodCert.string(), "--tls-key", goodKey.string()});
        otherName_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--tls-cert", otherCert.string(), "--tls-key", otherKey.string()});
    }
    static void TearDownTestSuite() {
        // The servers go before the object that issued their certificate and key files.
        good_.reset();
        otherName_.reset();
        certificates_.reset();
    }
    void SetUp() override {
        // Skipping here keeps the test body from running and dereferencing the null good_.
        if (!certificates_) GTEST_SKIP() << "openssl is not installed";
    }

    // Requires certificates_ to be set, which holds in any test body that SetUp did not skip.
    WebSocketOptions TrustingTestCa() const {
        WebSocketOptions options;
        options.TestTrustedCaFile = certificates_->CaFile().string();
        options.HandshakeTimeout = std::chrono::seconds(5);
        return options;
    }

    // Static because each test gets a fresh fixture object, while the certificates and servers are
    // made once per suite.
    static inline std::unique_ptr<TestCertificates> certificates_;
    static inline std::unique_ptr<DevServerProcess> good_;
    static inline std::unique_ptr<DevServerProcess> otherName_;
};

TEST_F(WebSocketTlsTests, ConnectsWhenTheChainAndTheNameCheckOut) {
    // The certificate lists both forms, a DNS name and an IP address, and each must match on its
    // own.
    for (std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        IoThread io;
        WebSocketClient client(io.Executor(), TrustingTestCa());
        io.Run(client.ConnectAsync("wss://" + host + ":" + std::to_string(good_->Port()) + "/ws/rooms?role=server", {}));
        auto message = io.Run(client.ReceiveAsync({}));
        EXPECT_NE(message.Data.find("room_info"), std::string::npos);
        io.Run(client.CloseAsync(1000, "", {}));
    }
}

TEST_F(WebSocketTlsTests, RefusesUntrustedOrMisnamedCertificates) {
    struct Case {
        const char* Name;
        bool TrustTestCa;
        DevServerProcess* Server;
    };
    // Each row breaks one condition only: the first has the right name but an unknown CA, the
    // second a trusted CA but the wrong name.
    for (const auto& c : std::vector<Case>{{"SystemStoreDoesNotKnowTheTestCa", false, good_.get()},
                                            {"NameNotInCertificate", true, otherName_.get()}}) {
        SCOPED_TRACE(c.Name);
        IoThread io;
        WebSocketClient client(io.Executor(), c.TrustTestCa ? TrustingTestCa() : WebSocketOptions{});
        EXPECT_THROW(io.Run(client.ConnectAsync("wss://localhost:" + std::to_string(c.Server->Port()) + "/ws/rooms?role=server", {})),
                     WebSocketException);
        EXPECT_NE(client.State(), WebSocketState::Open);
    }
}
