#pragma once
// Cooperative cancellation: a source cancels, tokens observe. Sources can be linked to other tokens
// and can cancel themselves after a delay (time-outs are linked sources, never sleeps).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Merrowgate {

namespace Detail {
class CancellationState;
}

class CancellationRegistration;

class CancellationToken {
public:
    CancellationToken() = default; // never cancelled
    static CancellationToken None() { return {}; }

    bool IsCancellationRequested() const noexcept;
    bool CanBeCanceled() const noexcept { return static_cast<bool>(state_); }
    // Throws OperationCanceledException when cancellation was requested.
    void ThrowIfCancellationRequested() const;
    // Runs the callback once when cancellation is requested, at once if it already was.
    // The callback runs on the thread that cancels; keep it short and non-throwing.
    [[nodiscard]] CancellationRegistration Register(std::function<void()> callback) const;

    friend bool operator==(const CancellationToken&, const CancellationToken&) = default;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<Detail::CancellationState> state) : state_(std::move(state)) {}
    std::shared_ptr<Detail::CancellationState> state_;
};

// Unregisters its callback when destroyed (waiting for it if it is running on another thread).
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration();
    void Dispose() noexcept;

private:
    friend class CancellationToken;
    CancellationRegistration(std::weak_ptr<Detail::CancellationState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<Detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

class CancellationSource {
public:
    CancellationSource();
    explicit CancellationSource(std::chrono::milliseconds cancelAfter);
    // A source that is cancelled when any of the given tokens is.
    static CancellationSource CreateLinked(const std::vector<CancellationToken>& tokens);
    static CancellationSource CreateLinked(const CancellationToken& a) { return CreateLinked(std::vector{a}); }
    static CancellationSource CreateLinked(const CancellationToken& a, const CancellationToken& b) { return CreateLinked(std::vector{a, b}); }

    CancellationSource(CancellationSource&&) noexcept = default;
    CancellationSource& operator=(CancellationSource&&) noexcept = default;
    CancellationSource(const CancellationSource&) = delete;
    CancellationSource& operator=(const CancellationSource&) = delete;
    ~CancellationSource();

    CancellationToken Token() const;
    bool IsCancellationRequested() const noexcept;
    // Idempotent; callbacks run on this thread before it returns.
    void Cancel();
    // Cancels after the delay (replacing an earlier delay); no effect once cancelled.
    void CancelAfter(std::chrono::milliseconds delay);
    // True when this source was cancelled by its own delay (a time-out), not by Cancel or a linked token.
    bool TimedOut() const noexcept;
    // Drops the links and the timer; the token stays valid.
    void Dispose() noexcept;

private:
    std::shared_ptr<Detail::CancellationState> state_;
};

} // namespace Merrowgate
