#pragma once
// An executor that runs every handler under a log context name, so that the lines of two peers in one
// test process can be told apart ("[dialer] …", "[listener] …"). Give it to a peer in place of the plain
// executor; its strand, and every coroutine on that strand, then write with the name.
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "Foundation/Log.h"

namespace Merrowgate::Testing {

template <class Inner>
class LogContextExecutor {
public:
    LogContextExecutor(Inner inner, std::string name)
        : inner_(std::move(inner)), name_(std::make_shared<const std::string>(std::move(name))) {}
    LogContextExecutor(Inner inner, std::shared_ptr<const std::string> name) : inner_(std::move(inner)), name_(std::move(name)) {}

    template <class Property>
    auto query(const Property& property) const -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
        return boost::asio::query(inner_, property);
    }

    template <class Property>
    auto require(const Property& property) const
        -> LogContextExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
        return {boost::asio::require(inner_, property), name_};
    }

    template <class Property>
    auto prefer(const Property& property) const
        -> LogContextExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
        return {boost::asio::prefer(inner_, property), name_};
    }

    template <class Function>
    void execute(Function&& function) const {
        inner_.execute([name = name_, function = std::forward<Function>(function)]() mutable {
            Log::ScopedContext context(*name);
            std::move(function)();
        });
    }

    friend bool operator==(const LogContextExecutor& a, const LogContextExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.name_ == b.name_;
    }
    friend bool operator!=(const LogContextExecutor& a, const LogContextExecutor& b) noexcept { return !(a == b); }

private:
    template <class>
    friend class LogContextExecutor;

    Inner inner_;
    std::shared_ptr<const std::string> name_;
};

} // namespace Merrowgate::Testing
