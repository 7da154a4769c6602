/*
 * Joins a dialing and a listening endpoint over loopback in one process, so that a synchronous
 * test body can drive both ends. ConnectPair binds the listener, starts an accept, dials it and
 * returns both connections; Run and Start then spawn further coroutines on the same io_context.
 * Each side's options carry the thumbprint of the other side's certificate, so both certificates
 * must exist before any options are built. CatchQuic and Capture turn a QuicException into a value
 * that a test can inspect.
 */
#pragma once
// Fixture for QUIC tests: an io_context served by two threads, certificates made once, and helpers
// that run a coroutine to completion with a time-out (never a sleep).
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Quic/QuicClient.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicErrc.h"
#include "Quic/QuicListener.h"
#include "Quic/SessionCertificate.h"

namespace Merrowgate::Quic::Testing {

using namespace std::chrono_literals;

// The span views the caller's characters without copying them, so they must outlive the operation
// that uses it; "hello" gives 5 bytes, without the terminating zero.
inline std::span<const std::byte> AsBytes(std::string_view text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

class QuicFixture : public testing::Test {
protected:
    // Runs once per derived suite; the null checks let later suites in the process reuse the first
    // one's certificates.
    static void SetUpTestSuite() {
        if (!serverCertificate_) serverCertificate_ = SessionCertificate::CreateSelfSignedCertificate();
        if (!clientCertificate_) clientCertificate_ = SessionCertificate::CreateSelfSignedCertificate();
    }

    // The guard keeps run() from returning while no coroutine has been spawned yet.
    QuicFixture() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The listener goes while the threads still run its handlers. Dropping the guard lets run()
    // return early once work is exhausted; otherwise stop() ends it after 100 ms. The joins must
    // come before io_ is destroyed.
    ~QuicFixture() override {
        listener_.reset();
        work_.reset();
        // Closes leave at once; closing periods need not run out.
        auto deadline = std::chrono::steady_clock::now() + 100ms;
        while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Blocks the calling thread, so call it from the test body, not from a coroutine on io_. An
    // exception from the coroutine is rethrown by get(); a time-out ends only the wait and does
    // not cancel the coroutine.
    template <class T>
    T Run(asio::awaitable<T> work, std::chrono::milliseconds timeout = 15s) {
        auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
        if (future.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not complete in time";
            throw TimeoutException();
        }
        return future.get();
    }
    // Dropping the future neither waits nor cancels, so buffers lent to the coroutine must outlive
    // it.
    template <class T>
    std::future<T> Start(asio::awaitable<T> work) {
        return asio::co_spawn(io_, std::move(work), asio::use_future);
    }

    QuicEndpointOptions ServerOptions() const {
        auto options = QuicEndpointOptions::Listening(serverCertificate_, clientCertificate_->Thumbprint());
        options.IdleTimeout = 5s;
        return options;
    }
    QuicEndpointOptions ClientOptions() const {
        auto options = QuicEndpointOptions::Dialing(clientCertificate_, serverCertificate_->Thumbprint());
        options.IdleTimeout = 5s;
        return options;
    }

    // A listener on a free loopback port (dual stack).
    QuicListener& Listen(QuicEndpointOptions options) {
        listener_ = QuicListener::Bind(io_.get_executor(), 0);
        listener_->Start(std::move(options));
        return *listener_;
    }
    // Needs a prior Listen, which binds port 0 and so learns its real port only then.
    IpEndpoint ServerEndpoint() const { return IpEndpoint::LoopbackV4(listener_->LocalEndpoint().Port()); }

    asio::awaitable<std::shared_ptr<QuicConnection>> ConnectAsync(QuicEndpointOptions options, CancellationToken token = {}) {
        co_return co_await QuicClient::ConnectAsync(io_.get_executor(), IpEndpoint::AnyV4(0), ServerEndpoint(), std::move(options), token);
    }

    // A connected pair: (client side, server side).
    std::pair<std::shared_ptr<QuicConnection>, std::shared_ptr<QuicConnection>> ConnectPair() {
        return ConnectPair(ServerOptions(), ClientOptions());
    }
    std::pair<std::shared_ptr<QuicConnection>, std::shared_ptr<QuicConnection>> ConnectPair(QuicEndpointOptions serverOptions,
                                                                                          QuicEndpointOptions clientOptions) {
        Listen(std::move(serverOptions));
        // The accept is already pending while this thread blocks in the dial. It may finish after
        // the dial, hence its own wait.
        auto accepted = Start(listener_->AcceptAsync({}));
        auto client = Run(ConnectAsync(std::move(clientOptions)));
        if (accepted.wait_for(10s) != std::future_status::ready) throw TimeoutException();
        return {client, accepted.get()};
    }

    // Declared first, so destroyed last: the guard and the listener use its executor.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::unique_ptr<QuicListener> listener_;
    static inline std::shared_ptr<const SessionCertificate> serverCertificate_;
    static inline std::shared_ptr<const SessionCertificate> clientCertificate_;
};

// Runs an awaitable and reports the QuicException it throws (or none).
template <class T>
asio::awaitable<std::optional<QuicException>> CatchQuic(asio::awaitable<T> work) {
    try {
        co_await std::move(work);
    } catch (const QuicException& e) {
        // Other exception types pass through to the caller.
        co_return e;
    }
    co_return std::nullopt;
}

// Runs an awaitable that yields a value; keeps the value (a connection stays open) or the QuicException.
template <class T>
struct Outcome {
    // Stays default-constructed on failure, a null pointer for a shared_ptr, so check Error first.
    T Value{};
    std::optional<QuicException> Error;
};
template <class T>
asio::awaitable<Outcome<T>> Capture(asio::awaitable<T> work) {
    Outcome<T> outcome;
    try {
        outcome.Value = co_await std::move(work);
    } catch (const QuicException& e) {
        outcome.Error = e;
    }
    co_return outcome;
}

} // namespace Merrowgate::Quic::Testing
