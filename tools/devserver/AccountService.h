#pragma once
// The development account service under "/api/": "app-login", "app-logout" and "subscription-status" with
// bearer API keys, and "dev/stats" (request counters for tests).
//
// The accounts that sign in are TestAccounts below (the server prints them when it starts). An account with a
// second-factor code answers 200 with requires_2fa and an error until the code comes with the password; the
// flaky one signs in, but "subscription-status" answers 500 for its key. Two more addresses stand for broken
// services: html@example.com (any password: 500 with an HTML page) and null@example.com (any password: 200
// with the body null). A wrong password gives 401 {"error":"Invalid email or password"}.
#include <string_view>

#include "DevHttp.h"

namespace Merrowgate::DevServer {

struct TestAccount {
    std::string_view Email;
    std::string_view Password;
    std::string_view TwoFactorCode; // empty: signs in without one
    std::string_view Note;
};

// Test data of this local stand-in, not secrets: printed at start so that people can sign in.
inline constexpr TestAccount TestAccounts[] = {
    {"user@example.com", "correct-horse", "", "signs in at once; plan pro, workspace Acme with policies"},
    {"twofactor@example.com", "correct-horse", "123456", "asks for the second-factor code after the password"},
    {"flaky@example.com", "correct-horse", "", "signs in; refreshing the account record then fails (500)"},
};

DevHttpHandler MakeAccountService();

} // namespace Merrowgate::DevServer
