#include "QuicTestSupport.h"

namespace Merrowgate::Quic::Testing {
namespace {

class QuicStreamTests : public QuicFixture {};

TEST_F(QuicStreamTests, EchoesBytesBothWays) {
    auto [client, server] = ConnectPair();
    auto clientStream = Run(client->OpenStreamAsync({}));
    Run(clientStream->WriteAsync(AsBytes("hello"), {}));
    auto serverStream = Run(server->AcceptStreamAsync({}));
    std::array<std::byte, 5> buffer{};
    Run(serverStream->ReadExactlyAsync(buffer, {}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 5), "hello");
    Run(serverStream->WriteAsync(AsBytes("world"), {}));
    Run(serverStream->FinishAsync({}));
    Run(clientStream->ReadExactlyAsync(buffer, {}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 5), "world");
    EXPECT_EQ(Run(clientStream->ReadSomeAsync(buffer, {})), 0u);
}

} // namespace
} // namespace Merrowgate::Quic::Testing
