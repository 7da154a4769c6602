/*
 * Dials one connection over a UDP endpoint bound just for it. ConnectAsync binds on the caller's
 * side, then runs StartAsync on the endpoint's strand, where the connection is registered,
 * initialised and driven until the handshake wait ends. Failures reach the caller as exceptions
 * through co_await.
 */
#include "Quic/QuicClient.h"

#include <boost/asio/co_spawn.hpp>

#include "Quic/Detail/Connection.h"
#include "Quic/Detail/Endpoint.h"

namespace Merrowgate::Quic {

namespace {
// Arguments are taken by value because the coroutine frame must own them across its suspensions.
asio::awaitable<std::shared_ptr<Detail::Connection>> StartAsync(std::shared_ptr<Detail::Endpoint> endpoint, IpEndpoint remote,
                                                                QuicEndpointOptions options, CancellationToken token) {
    auto connection = std::make_shared<Detail::Connection>(endpoint, Detail::Connection::Role::Client, std::move(options), remote);
    endpoint->Add(connection);
    endpoint->CloseWhenIdle(); // the socket lives as long as its one connection
    try {
        connection->InitClient();
    } catch (...) {
        // The connection is already registered at this point, so a failed initialisation has to
        // take it out of the endpoint again before the error goes on.
        endpoint->Remove(connection.get());
        throw;
    }
    endpoint->StartReceiving();
    connection->Flush();
    co_await connection->WaitConnectedAsync(token);
    co_return connection;
}
} // namespace

asio::awaitable<std::shared_ptr<QuicConnection>> QuicClient::ConnectAsync(asio::any_io_executor executor, IpEndpoint localEndpoint,
                                                                          IpEndpoint remoteEndpoint, QuicEndpointOptions options,
                                                                          CancellationToken token) {
    token.ThrowIfCancellationRequested();
    auto endpoint = Detail::Endpoint::Bind(std::move(executor), localEndpoint);
    auto connection = co_await asio::co_spawn(endpoint->GetStrand(),
                                              StartAsync(endpoint, remoteEndpoint, std::move(options), token), asio::use_awaitable);
    co_return std::make_shared<QuicConnection>(std::move(connection));
}

} // namespace Merrowgate::Quic
