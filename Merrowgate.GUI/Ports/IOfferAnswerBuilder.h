/*
 * Defines how a connection attempt builds its offer or answer, takes in the other side's answer
 * and reads the resulting ports, addresses and thumbprints. Implementations come from the factory
 * as shared pointers, so callers depend on these two interfaces alone.
 */
#pragma once
// The offer/answer builder of one attempt (the core's SignalingUtils behind a narrow interface).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/IpEndpoint.h"

namespace Merrowgate::Gui {

class IOfferAnswerBuilder {
public:
    virtual ~IOfferAnswerBuilder() = default;
    // The coroutines take their strings by value, so the text stays valid while they are
    // suspended.
    virtual asio::awaitable<std::string> ConstructOfferAsync(std::string ownThumbprint) = 0;
    virtual asio::awaitable<std::string> ConstructAnswerAsync(std::string offerJson, std::string ownThumbprint) = 0;
    virtual void ProcessAnswer(const std::string& answerJson) = 0;
    virtual void ReleaseHoldSockets() = 0;
    virtual void Dispose() = 0;

    // The getters return copies, so a caller's list does not change with the builder's later
    // state.
    virtual std::vector<std::int32_t> ReservedPorts() const = 0;
    virtual std::vector<IpEndpoint> Candidates() const = 0;
    virtual std::vector<IpAddress> ClientIps() const = 0;
    virtual std::vector<std::int32_t> ClientPorts() const = 0;
    virtual std::string ClientThumbprint() const = 0;
    virtual std::string ServerThumbprint() const = 0;
    virtual std::int32_t LocalPort() const = 0;
};

class IOfferAnswerBuilderFactory {
public:
    virtual ~IOfferAnswerBuilderFactory() = default;
    virtual std::shared_ptr<IOfferAnswerBuilder> Create(std::string stunServer, std::int32_t fixedPort,
                                                        bool useFixedPort) = 0;
};

} // namespace Merrowgate::Gui
