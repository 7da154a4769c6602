#pragma once
// A minimal STUN Binding responder (RFC 5389) so that the run command works without a STUN server installed.
// Answers every Binding request with XOR-MAPPED-ADDRESS and MAPPED-ADDRESS of the sender.
#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace Merrowgate::DevServer {

class StunResponder {
public:
    StunResponder(boost::asio::io_context& context, const std::string& host, std::uint16_t port);
    ~StunResponder();
    std::uint16_t Port() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Merrowgate::DevServer
