#pragma once
// A small table-driven state machine over two enumerations.
//
//   StateMachine<PeerState, PeerTrigger> machine(PeerState::Disconnected);
//   machine.Configure(PeerState::Disconnected).Permit(PeerTrigger::Connect, PeerState::Idle).Ignore(PeerTrigger::Cancel);
//   machine.Configure(PeerState::Transferring).OnEntry([&] { ... }).OnExit([&] { ... });
//   machine.OnTransitioned([](const auto& t) { Log::Debug("... {Source} {Destination} {Trigger}", t.Source, ...); });
//   machine.Fire(PeerTrigger::Connect);
//
// One transition runs in this order: exit actions of the source, the state change (the setter for external
// storage), the transition observers in the order they were added, entry actions of the destination.
// A trigger that is neither permitted nor ignored in the current state throws InvalidOperationException.
// An ignored trigger changes nothing and calls nothing.
//
// Queued firing: a trigger fired from inside a transition (from an action or an observer, on the thread that
// is running it) is queued and returns at once; it runs after the current transition, in the order fired.
// If a transition throws, the error reaches the outer Fire and the triggers still queued are dropped.
//
// Threads: the configuration and the firing queue are guarded by an internal mutex. Actions, observers and
// the external getter and setter always run without that mutex held. Fire from another thread waits until the
// running transition and its queued triggers have finished, then runs; so a callback must never block waiting
// for another thread that fires on the same machine.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Foundation/Errors.h"

namespace Merrowgate {

namespace Detail {

// The enumerator's name through its ToString (found by argument-dependent lookup), else its number.
template <class E>
std::string StateMachineName(E value) {
    if constexpr (requires { ToString(value); }) {
        return std::string(ToString(value));
    } else {
        return std::to_string(static_cast<std::int64_t>(value));
    }
}

} // namespace Detail

template <class TState, class TTrigger>
class StateMachine {
public:
    struct Transition {
        TState Source;
        TState Destination;
        TTrigger Trigger;
    };
    using Action = std::function<void(const Transition&)>;

    // Returned by Configure; adds to the configuration of one state.
    class StateConfiguration {
    public:
        // The trigger leads from this state to the destination, which must be another state.
        StateConfiguration& Permit(TTrigger trigger, TState destination) {
            if (destination == state_) {
                throw ArgumentException("Permit() requires that the destination state is not equal to the source state. "
                                        "To accept a trigger without changing state, use Ignore().");
            }
            std::lock_guard lock(machine_->mutex_);
            auto& rep = machine_->states_[state_];
            machine_->ThrowIfConfigured(rep, trigger);
            rep.Permitted.emplace(trigger, destination);
            return *this;
        }
        // The trigger is accepted in this state and does nothing.
        StateConfiguration& Ignore(TTrigger trigger) {
            std::lock_guard lock(machine_->mutex_);
            auto& rep = machine_->states_[state_];
            machine_->ThrowIfConfigured(rep, trigger);
            rep.Ignored.insert(trigger);
            return *this;
        }
        // Runs on every transition into this state; takes () or (const Transition&).
        template <class F>
        StateConfiguration& OnEntry(F&& action) {
            auto wrapped = Wrap(std::forward<F>(action));
            std::lock_guard lock(machine_->mutex_);
            machine_->states_[state_].Entry.push_back(std::move(wrapped));
            return *this;
        }
        // Runs on every transition out of this state; takes () or (const Transition&).
        template <class F>
        StateConfiguration& OnExit(F&& action) {
            auto wrapped = Wrap(std::forward<F>(action));
            std::lock_guard lock(machine_->mutex_);
            machine_->states_[state_].Exit.push_back(std::move(wrapped));
            return *this;
        }

    private:
        friend class StateMachine;
        StateConfiguration(StateMachine& machine, TState state) : machine_(&machine), state_(state) {}
        StateMachine* machine_;
        TState state_;
    };

    // The machine keeps its own state, starting at the initial one.
    explicit StateMachine(TState initial) : state_(initial) {
        getter_ = [this] { return state_.load(std::memory_order_acquire); };
        setter_ = [this](TState s) { state_.store(s, std::memory_order_release); };
    }

    // The state lives elsewhere: the machine reads it through the getter and writes it through the setter
    // (the setter is the transition's state-change step). Neither is called with the internal mutex held.
    StateMachine(std::function<TState()> stateGetter, std::function<void(TState)> stateSetter)
        : state_(TState{}), getter_(std::move(stateGetter)), setter_(std::move(stateSetter)) {
        if (!getter_ || !setter_) throw ArgumentException("A state getter and a state setter are required.");
    }

    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    StateConfiguration Configure(TState state) {
        std::lock_guard lock(mutex_);
        states_[state]; // a configured state without rules still exists
        return StateConfiguration(*this, state);
    }

    // Adds an observer that runs for every real transition, after the state change and before entry actions.
    template <class F>
    void OnTransitioned(F&& observer) {
        auto wrapped = std::make_shared<const Action>(std::forward<F>(observer));
        std::lock_guard lock(mutex_);
        observers_.push_back(std::move(wrapped));
    }

    TState State() const { return getter_(); }

    bool IsInState(TState state) const { return State() == state; }

    // True when the trigger is permitted or ignored in the current state.
    bool CanFire(TTrigger trigger) const {
        auto current = State();
        std::lock_guard lock(mutex_);
        auto it = states_.find(current);
        return it != states_.end() && (it->second.Permitted.contains(trigger) || it->second.Ignored.contains(trigger));
    }

    void Fire(TTrigger trigger) {
        std::unique_lock lock(mutex_);
        const auto self = std::this_thread::get_id();
        if (firingThread_ == self) {
            queue_.push_back(trigger);
            return;
        }
        idle_.wait(lock, [this] { return firingThread_ == std::thread::id(); });
        firingThread_ = self;
        queue_.clear();
        queue_.push_back(trigger);
        while (!queue_.empty()) {
            auto next = queue_.front();
            queue_.pop_front();
            lock.unlock();
            try {
                FireOne(next);
            } catch (...) {
                lock.lock();
                queue_.clear();
                firingThread_ = std::thread::id();
                lock.unlock();
                idle_.notify_all();
                throw;
            }
            lock.lock();
        }
        firingThread_ = std::thread::id();
        lock.unlock();
        idle_.notify_all();
    }

private:
    using ActionPtr = std::shared_ptr<const Action>;
    struct StateRepresentation {
        std::map<TTrigger, TState> Permitted;
        std::set<TTrigger> Ignored;
        std::vector<ActionPtr> Entry;
        std::vector<ActionPtr> Exit;
    };

    template <class F>
    static ActionPtr Wrap(F&& action) {
        if constexpr (std::is_invocable_v<F&, const Transition&>) {
            return std::make_shared<const Action>(std::forward<F>(action));
        } else {
            static_assert(std::is_invocable_v<F&>, "An action takes () or (const Transition&)");
            return std::make_shared<const Action>([a = std::forward<F>(action)](const Transition&) mutable { a(); });
        }
    }

    static void ThrowIfConfigured(const StateRepresentation& rep, TTrigger trigger) {
        if (rep.Permitted.contains(trigger) || rep.Ignored.contains(trigger)) {
            throw ArgumentException("Trigger '" + Detail::StateMachineName(trigger) +
                                    "' is already configured for this state.");
        }
    }

    void FireOne(TTrigger trigger) {
        const TState source = State();
        TState destination{};
        std::vector<ActionPtr> exits, observers, entries;
        {
            std::lock_guard lock(mutex_);
            auto it = states_.find(source);
            const StateRepresentation* rep = it == states_.end() ? nullptr : &it->second;
            if (rep && rep->Ignored.contains(trigger)) return;
            auto permit = rep ? rep->Permitted.find(trigger) : typename std::map<TTrigger, TState>::const_iterator{};
            if (!rep || permit == rep->Permitted.end()) {
                throw InvalidOperationException("No valid leaving transitions are permitted from state '" +
                                                Detail::StateMachineName(source) + "' for trigger '" +
                                                Detail::StateMachineName(trigger) +
                                                "'. Consider ignoring the trigger.");
            }
            destination = permit->second;
            exits = rep->Exit;
            observers = observers_;
            if (auto target = states_.find(destination); target != states_.end()) entries = target->second.Entry;
        }
        const Transition transition{source, destination, trigger};
        for (const auto& action : exits) (*action)(transition);
        setter_(destination);
        for (const auto& observer : observers) (*observer)(transition);
        for (const auto& action : entries) (*action)(transition);
    }

    std::atomic<TState> state_;
    std::function<TState()> getter_;
    std::function<void(TState)> setter_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::map<TState, StateRepresentation> states_;
    std::vector<ActionPtr> observers_;
    std::deque<TTrigger> queue_;
    std::thread::id firingThread_;
};

} // namespace Merrowgate
