/*
 * Answers the account requests of the development server from memory. A login checks the fixed
 * test accounts and stores a fresh key with its e-mail address; status and logout find that
 * address or remove the key through the bearer header. Keys and counters live in one service
 * object, which the returned handler shares and keeps alive. Requests outside its routes yield no
 * answer.
 */
#include "AccountService.h"

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "Foundation/Json/JsonReader.h"
#include "Foundation/Json/JsonWriter.h"

namespace Merrowgate::DevServer {
namespace {

// The match is exact, so the caller lower-cases the address first. Returns null for an unknown
// address.
const TestAccount* FindAccount(std::string_view email) {
    for (const auto& account : TestAccounts)
        if (account.Email == email) return &account;
    return nullptr;
}

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

DevHttpResponse Json(int status, std::string body) { return DevHttpResponse{status, "application/json", std::move(body), {}}; }

DevHttpResponse Error(int status, std::string_view message) {
    Json::JsonWriter w;
    w.BeginObject();
    w.Name("error");
    w.String(message);
    w.EndObject();
    return Json(status, w.Take());
}

// Writes one object as a value, so the caller must have written the member name just before. The
// address, in lower case, selects the plan and the two-factor flag; the rest is the same for each
// account.
void WriteSubscription(Json::JsonWriter& w, const std::string& email) {
    w.BeginObject();
    w.Name("has_active_access");
    w.Bool(true);
    w.Name("plan_type");
    w.String(email == "flaky@example.com" ? "free" : "pro");
    w.Name("status");
    w.String("active");
    w.Name("workspace");
    w.BeginObject();
    w.Name("name");
    w.String("Acme");
    w.Name("public_name");
    w.String("Acme Inc.");
    w.Name("logo_url");
    w.Null();
    w.Name("is_active");
    w.Bool(true);
    w.Name("settings");
    w.BeginObject();
    w.Name("internal_only");
    w.Bool(true);
    w.Name("block_unknown");
    w.Bool(false);
    w.Name("audit_logging");
    w.Null();
    w.Name("two_factor_mandated");
    w.Bool(email == "twofactor@example.com");
    w.Name("block_list");
    w.StringList(std::vector<std::string>{".exe"});
    w.EndObject();
    w.Name("members");
    w.StringList(std::vector<std::string>{email});
    w.EndObject();
    w.Name("cached_email");
    w.String("service-does-not-know@example.com");
    w.Name("seats");
    w.Int(5); // a member the client does not know
    w.EndObject();
}

// Handle takes the mutex once for the whole request. The private methods rely on that and must not
// lock it again, as std::mutex is not recursive.
class AccountService {
public:
    std::optional<DevHttpResponse> Handle(const DevHttpRequest& request) {
        // Cuts off the query: "/api/dev/stats?x=1" becomes "/api/dev/stats", and later
        // "dev/stats". Without a question mark find gives npos and substr keeps the whole target.
        std::string path = request.Target.substr(0, request.Target.find('?'));
        if (!path.starts_with("/api/")) return std::nullopt;
        path = path.substr(5);
        std::lock_guard lock(mutex_);
        if (path == "app-login" && request.Method == "POST") return Login(request);
        if (path == "app-logout" && request.Method == "POST") return Logout(request);
        if (path == "subscription-status" && request.Method == "GET") return Status(request);
        if (path == "dev/stats" && request.Method == "GET") return Stats();
        return std::nullopt;
    }

private:
    // Returns "tk_" and 32 random hexadecimal digits, 35 characters in all. It advances the shared
    // generator, so it needs the lock.
    std::string NewKey() {
        std::uniform_int_distribution<int> digit(0, 15);
        std::string key = "tk_";
        for (int i = 0; i < 32; ++i) key += "0123456789abcdef"[digit(random_)];
        return key;
    }

    // Gives the text after "Bearer ", whose seven characters substr skips. The scheme is matched
    // with exact case. A header with nothing after the space gives an empty key, which is not in
    // the map because stored keys start with "tk_".
    std::optional<std::string> BearerKey(const DevHttpRequest& request) const {
        auto it = request.Headers.find("authorization");
        if (it == request.Headers.end() || !it->second.starts_with("Bearer ")) return std::nullopt;
        return it->second.substr(7);
    }

    DevHttpResponse Login(const DevHttpRequest& request) {
        // Counted before parsing, so malformed and refused attempts are included in the
        // statistics.
        ++logins_;
        std::string email, password;
        std::optional<std::string> code;
        try {
            auto document = Json::JsonDocument::Parse(request.Body);
            // The callback's index is the position in this table, so reordering the entries means
            // changing the tests on i too. A null email or password becomes empty text and ends in
            // 401, while a null code counts as no code.
            static constexpr Json::JsonMemberSpec members[] = {{"email", true}, {"password", true}, {"otp_code"}};
            Json::ReadObject(document.Root(), members, "LoginRequest", [&](std::size_t i, const Json::JsonValue& v) {
                if (i == 0) email = v.GetNullableString().value_or("");
                if (i == 1) password = v.GetNullableString().value_or("");
                if (i == 2) code = v.GetNullableString();
            });
        } catch (const std::exception&) {
            return Error(400, "Malformed request");
        }
        email = Lower(email);
        // This address and the next are answered before the account lookup, so the password does
        // not matter, but the body must still have parsed.
        if (email == "html@example.com")
            return DevHttpResponse{500, "text/html", "<html><body><h1>502 Bad Gateway</h1></body></html>", {}};
        if (email == "null@example.com") return Json(200, "null");
        const TestAccount* account = FindAccount(email);
        if (!account || password != account->Password) return Error(401, "Invalid email or password");
        // A missing code compares as empty text and cannot equal a non-empty account code. The
        // message tells the cases apart: no code gives "required", while "000000" for the account
        // with 123456 gives "Invalid". No key is issued in either case.
        if (!account->TwoFactorCode.empty() && code.value_or("") != account->TwoFactorCode) {
            Json::JsonWriter w;
            w.BeginObject();
            w.Name("error");
            w.String(code ? "Invalid two-factor code" : "Two-factor code required");
            w.Name("requires_2fa");
            w.Bool(true);
            w.EndObject();
            return Json(200, w.Take());
        }
        auto key = NewKey();
        // Each login adds a key and leaves earlier ones valid, so one account can hold several at
        // once.
        keys_[key] = email;
        Json::JsonWriter w;
        w.BeginObject();
        w.Name("api_key");
        w.String(key);
        w.Name("subscription");
        WriteSubscription(w, email);
        w.Name("error");
        w.Null();
        w.Name("requires_2fa");
        w.Bool(false);
        w.EndObject();
        return Json(200, w.Take());
    }

    DevHttpResponse Logout(const DevHttpRequest& request) {
        ++logouts_;
        auto key = BearerKey(request);
        // erase returns the number of removed entries, so a second logout with the same key gets
        // 401.
        if (!key || keys_.erase(*key) == 0) return Error(401, "Unauthorized");
        return Json(200, R"({"message":"Logged out","error":null})");
    }

    DevHttpResponse Status(const DevHttpRequest& request) {
        ++statusCalls_;
        auto key = BearerKey(request);
        // A missing header and an unknown key both end at keys_.end(), so one check covers them.
        auto it = key ? keys_.find(*key) : keys_.end();
        if (it == keys_.end()) return Error(401, "Unauthorized");
        // The key stays stored, so this account can still log out after the error.
        if (it->second == "flaky@example.com") return Error(500, "Internal error");
        Json::JsonWriter w;
        w.BeginObject();
        w.Name("subscription");
        WriteSubscription(w, it->second);
        w.Name("error");
        w.Null();
        w.EndObject();
        return Json(200, w.Take());
    }

    DevHttpResponse Stats() const {
        Json::JsonWriter w;
        w.BeginObject();
        w.Name("logins");
        w.Int(logins_);
        w.Name("logouts");
        w.Int(logouts_);
        w.Name("status");
        w.Int(statusCalls_);
        w.Name("active_keys");
        // The number of keys held now, not a running total: two logins and one logout leave 1.
        w.Int(static_cast<std::int64_t>(keys_.size()));
        w.EndObject();
        return Json(200, w.Take());
    }

    std::mutex mutex_;
    std::mt19937_64 random_{std::random_device{}()};
    std::map<std::string, std::string> keys_; // key → e-mail
    std::int64_t logins_ = 0, logouts_ = 0, statusCalls_ = 0;
};

} // namespace

// Each call makes a service with its own keys and counters. Copies of the returned handler share
// that one service through the captured pointer.
DevHttpHandler MakeAccountService() {
    auto service = std::make_shared<AccountService>();
    return [service](const DevHttpRequest& request) { return service->Handle(request); };
}

} // namespace Merrowgate::DevServer
