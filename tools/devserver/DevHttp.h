#pragma once
// Plain request and response values that the development server's HTTP services exchange with its router,
// so that each service stays free of the server's networking code.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Merrowgate::DevServer {

struct DevHttpRequest {
    std::string Method;                         // "GET", "POST", …
    std::string Target;                         // path and query, e.g. "/api/app-login"
    std::map<std::string, std::string> Headers; // names in lower case
    std::string Body;
};

struct DevHttpResponse {
    int Status = 200;
    std::string ContentType = "application/json";
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;
};

// A service answers the requests it owns and returns nothing for the others.
using DevHttpHandler = std::function<std::optional<DevHttpResponse>(const DevHttpRequest&)>;

// A service that may hold a request before it answers: for the requests it owns it returns the answer to await.
using DevHttpAsyncHandler = std::function<std::optional<boost::asio::awaitable<DevHttpResponse>>(const DevHttpRequest&)>;

} // namespace Merrowgate::DevServer
