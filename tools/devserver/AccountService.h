#pragma once
// The development account service under "/api/": "app-login", "app-logout" and "subscription-status" with
// bearer API keys, and "dev/stats" (request counters for tests).
//
// Accounts (password "correct-horse" unless noted):
//   user@example.com       signs in at once (plan "pro", workspace "Acme" with policies)
//   twofactor@example.com  needs the code 123456: without it the reply is 200 with requires_2fa and an error
//   flaky@example.com      signs in, but "subscription-status" answers 500 for its key
//   html@example.com       any password: 500 with an HTML page
//   null@example.com       any password: 200 with the body null
// A wrong password gives 401 {"error":"Invalid email or password"}.
#include "DevHttp.h"

namespace Merrowgate::DevServer {

DevHttpHandler MakeAccountService();

} // namespace Merrowgate::DevServer
