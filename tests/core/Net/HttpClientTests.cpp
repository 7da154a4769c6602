/*
 * Tests URL parsing, URL joining and the HTTP client against servers on the local machine. A small
 * socket server returns one fixed reply or stays silent, which makes redirects, oversized bodies,
 * timeouts and cancellation repeatable; a development server process with a freshly issued
 * certificate covers HTTPS. Requests are coroutines run on an IoThread, whose Run waits and passes
 * on the result or exception, while Start returns a future so that the test can cancel in the
 * meantime.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "Foundation/Errors.h"
#include "Net/HttpClient.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"
#include "support/TestCertificates.h"

namespace Merrowgate::Net {
namespace {

using Testing::IoThread;

TEST(HttpClientTests, ParsesOnlyAbsoluteHttpUrls) {
    struct Case {
        const char* url;
        bool ok;
        // The defaults let the rejected rows give only the URL and false, since their other fields
        // are not read.
        bool secure = false;
        const char* host = "";
        int port = 0;
        const char* target = "";
    };
    const std::vector<Case> cases = {
        {"https://Accounts.Example.org/api/app-login", true, true, "accounts.example.org", 443, "/api/app-login"},
        {"http://127.0.0.1:8787/api/", true, false, "127.0.0.1", 8787, "/api/"},
        {"HTTP://[::1]:99", true, false, "::1", 99, "/"},
        {"https://h?x=1", true, true, "h", 443, "/?x=1"},
        {"ftp://h/", false},
        {"wss://h/", false},
        {"/relative/path", false},
        {"", false},
        {"https://user:pw@h/", false},
        {"https://h/#frag", false},
        {"https://h:0/", false},
        {"https://h:70000/", false},
        {"https://h:/", false},
        {"https:///path", false},
        {"https://h/a b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (!c.ok) {
            EXPECT_THROW(ParseHttpUrl(c.url), HttpRequestException);
            continue;
        }
        auto url = ParseHttpUrl(c.url);
        EXPECT_EQ(url.Secure, c.secure);
        EXPECT_EQ(url.Host, c.host);
        EXPECT_EQ(url.Port, c.port);
        EXPECT_EQ(url.Target, c.target);
    }
}

TEST(HttpClientTests, CombinesRelativePaths) {
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"https://h/api/", "app-login", "https://h/api/app-login"},
        {"https://h/api", "app-login", "https://h/app-login"},
        {"https://h", "x", "https://h/x"},
        {"http://127.0.0.1:1/updates/", "linux-x64/releases.linux.json", "http://127.0.0.1:1/updates/linux-x64/releases.linux.json"},
        {"https://h/api/?q=1", "a", "https://h/api/a"},
        {"https://h/api/", "/root", "https://h/root"},
    };
    for (const auto& [base, relative, expected] : cases) {
        SCOPED_TRACE(std::string(base) + " + " + relative);
        EXPECT_EQ(CombineUrl(base, relative), expected);
    }
    // A relative part that names its own host, with or without a scheme, is refused, so joining
    // cannot move a request to another server.
    EXPECT_THROW(CombineUrl("https://h/", "https://evil/"), ArgumentException);
    EXPECT_THROW(CombineUrl("https://h/", "//evil/x"), ArgumentException);
}

// A loopback server that answers each connection with one canned reply, or holds it silently.
class CannedServer {
public:
    explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // The port stays 0 from the zeroed struct, so the system picks a free one and getsockname
        // reads it back. Tests can then run side by side without fixed ports.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // With an empty reply no thread accepts anything. The system still completes the
        // connection in the listen queue, so a client connects and sends but never gets an answer.
        if (!reply_.empty()) {
            thread_ = std::thread([this] {
                // The thread accepts one connection and then ends, so a server object answers a
                // single request.
                int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                char buffer[4096];
                std::string request;
                // One read may return only part of the headers, so reading goes on to the blank
                // line that ends them. The body is kept only as far as it came with those reads.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    auto n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                // Stored before the reply goes out, so the text is in place by the time the client
                // has its answer.
                request_ = request;
                (void)!::write(client, reply_.data(), reply_.size());
                ::shutdown(client, SHUT_WR);
                // Reads until the client closes its side. Closing a socket that still has unread
                // input, such as the rest of a body, can reset the connection and cost the client
                // the reply.
                while (::read(client, buffer, sizeof buffer) > 0) {
                }
                ::close(client);
            });
        }
    }
    // Shutting down the listening socket wakes a thread still blocked in accept, which then
    // returns without a client. Without that, join would wait forever if no request ever came.
    ~CannedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string Url(const char* path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string& Request() const { return request_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string reply_;
    std::string request_;
    std::thread thread_;
};

TEST(HttpClientTests, SendsTheRequestAndReturnsAnyStatusWithoutFollowingRedirects) {
    IoThread io;
    // The redirect points to a port where no server is expected, so a client that followed it
    // would fail instead of returning 302 with the body "moved".
    CannedServer server("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 5\r\n\r\nmoved");
    HttpClient client(io.Executor());
    HttpRequestMessage request;
    request.Method = "POST";
    request.Url = server.Url("/api/app-login");
    request.Headers.emplace_back("Authorization", "Bearer abc");
    request.Body = R"({"a":1})";
    request.ContentType = "application/json; charset=utf-8";
    auto response = io.Run(client.SendAsync(request));
    EXPECT_EQ(response.StatusCode, 302);
    EXPECT_EQ(response.Body, "moved");
    // The server sent "Location", so this lookup also checks that header names match without
    // regard to case.
    EXPECT_EQ(response.Header("location"), "http://127.0.0.1:1/elsewhere");
    EXPECT_TRUE(server.Request().starts_with("POST /api/app-login HTTP/1.1\r\n")) << server.Request();
    EXPECT_NE(server.Request().find("Authorization: Bearer abc"), std::string::npos);
    EXPECT_NE(server.Request().find("Content-Type: application/json; charset=utf-8"), std::string::npos);
}

TEST(HttpClientTests, FailuresTable) {
    IoThread io;
    // The body is 5000 bytes and the client below accepts 1000, so this reply must be refused.
    CannedServer big("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
    CannedServer silent("");
    struct Case {
        const char* name;
        std::string url;
        std::function<void(const std::exception_ptr&)> check;
    };
    auto expectHttp = [](HttpError kind) {
        // The inner function copies the kind because it is stored in the table and runs long after
        // the outer call has returned. Rethrowing the pointer is how the catch clauses get at the
        // exception type.
        return [kind](const std::exception_ptr& e) {
            try {
                std::rethrow_exception(e);
            } catch (const HttpRequestException& ex) {
                EXPECT_EQ(ex.Error(), kind) << ex.what();
            } catch (const std::exception& ex) {
                ADD_FAILURE() << "unexpected " << ex.what();
            }
        };
    };
    const std::vector<Case> cases = {
        {"BodyOverTheCap", big.Url(), expectHttp(HttpError::BodyTooLarge)},
        {"PlainHttpOffLoopback", "http://192.0.2.1/", expectHttp(HttpError::NotAllowed)},
        {"NothingListening", "http://127.0.0.1:1/", expectHttp(HttpError::ConnectionFailed)},
        {"TimeOut", silent.Url(),
         [](const std::exception_ptr& e) {
             try {
                 std::rethrow_exception(e);
             } catch (const TimeoutException& ex) {
                 // The message gives the timeout in seconds, so the 300 milliseconds set below
                 // appear as 0.3.
                 EXPECT_STREQ(ex.what(), "The request was canceled due to the configured HttpClient.Timeout of 0.3 seconds elapsing.");
             } catch (const std::exception& ex) {
                 ADD_FAILURE() << "unexpected " << ex.what();
             }
         }},
    };
    HttpClient client(io.Executor(), {.Timeout = std::chrono::milliseconds(300), .MaxResponseBytes = 1000, .TestTrustedCaFile = {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequestMessage request;
        request.Url = c.url;
        std::exception_ptr error;
        try {
            io.Run(client.SendAsync(request));
        } catch (...) {
            error = std::current_exception();
        }
        // A request that succeeds leaves the pointer empty. The test must stop here then, because
        // rethrowing an empty exception pointer is undefined.
        ASSERT_TRUE(error);
        c.check(error);
    }
}

TEST(HttpClientTests, CancellationStopsTheRequest) {
    IoThread io;
    CannedServer silent("");
    HttpClient client(io.Executor());
    CancellationSource source;
    HttpRequestMessage request;
    request.Url = silent.Url();
    // Start returns at once, so the cancel timer on the next line runs while the request waits for
    // a reply that never comes.
    auto pending = io.Start(client.SendAsync(request, source.Token()));
    source.CancelAfter(std::chrono::milliseconds(50));
    // The wait is bounded and asserted, so a cancellation that does not work fails the test here
    // instead of hanging it in get.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(pending.get(), OperationCanceledException);
}

TEST(HttpClientTests, HttpsVerifiesTheChainAndTheHostName) {
    if (!Testing::TestCertificates::IsAvailable()) GTEST_SKIP() << "openssl is not installed";
    Testing::TestCertificates certificates;
    auto [certificate, key] = certificates.IssueServer("localhost", "DNS:localhost");
    Testing::DevServerProcess server({"--tls-cert", certificate.string(), "--tls-key", key.string()});
    const auto port = std::to_string(server.Port());
    IoThread io;
    struct Case {
        const char* name;
        std::string url;
        bool trustTestCa;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"TrustedChainAndName", "https://localhost:" + port + "/api/dev/stats", true, true},
        {"UnknownCa", "https://localhost:" + port + "/api/dev/stats", false, false},
        {"NameNotInCertificate", "https://127.0.0.1:" + port + "/api/dev/stats", true, false},
        {"PlainHttpToATlsServer", "http://127.0.0.1:" + port + "/api/dev/stats", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty CA file leaves the test CA out of the client's trust, so in the UnknownCa case
        // the same URL that succeeds in the first row must fail.
        HttpClientOptions options{.Timeout = std::chrono::seconds(5), .MaxResponseBytes = 1 << 20,
                                  .TestTrustedCaFile = c.trustTestCa ? certificates.CaFile().string() : std::string()};
        HttpClient client(io.Executor(), options);
        HttpRequestMessage request;
        request.Url = c.url;
        if (c.succeeds) {
            EXPECT_EQ(io.Run(client.SendAsync(request)).StatusCode, 200);
        } else {
            EXPECT_THROW(io.Run(client.SendAsync(request)), IoException);
        }
    }
}

} // namespace
} // namespace Merrowgate::Net
