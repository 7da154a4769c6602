#pragma once
// The light Asio headers that public headers may include. Asio is compiled once (AsioImpl.cpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

namespace asio = boost::asio;
