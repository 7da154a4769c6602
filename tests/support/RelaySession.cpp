/*
 * Asks the development server for a new session with an empty POST and splits the JSON answer into
 * the values for the two sides.
 */
#include "support/RelaySession.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "Net/HttpClient.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"

namespace Merrowgate::Testing {

RelaySessionPair NewRelaySession(IoThread& io, const DevServerProcess& server) {
    Net::HttpClient client(io.Executor());
    Net::HttpRequestMessage request;
    request.Method = "POST";
    request.Url = server.HttpBase() + "/latch/sessions";
    request.Body = "";
    auto response = io.Run(client.SendAsync(request));
    // EXPECT_EQ records the failure but does not leave the function, so the body is still parsed;
    // a body that is not a JSON object then throws.
    EXPECT_EQ(response.StatusCode, 200);
    auto json = boost::json::parse(response.Body).as_object();
    // at() and the as_ calls throw on a missing or wrongly typed member, so no half-filled side is
    // returned.
    auto side = [](const boost::json::object& info) {
        return RelaySide{std::string(info.at("relay_host").as_string()), static_cast<int>(info.at("port").as_int64()),
                         std::string(info.at("token").as_string()), std::string(info.at("relay_url_base").as_string()),
                         std::string(info.at("session_id").as_string())};
    };
    return {side(json.at("a").as_object()), side(json.at("b").as_object())};
}

} // namespace Merrowgate::Testing
