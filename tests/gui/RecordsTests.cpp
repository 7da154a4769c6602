/*
 * Fixes the JSON form of the settings, account and transfer records in both directions. Written
 * text is compared whole or by fragments, and tables of small documents show what reading accepts,
 * what a missing or null member becomes and what is refused with FormatException. The settings
 * have two sets of defaults, one for a newly built record and one for a record read from a
 * document that lacks the members, and the tests keep them apart. The last test holds the GUI's
 * writer to the same text as the writers of the core records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Shell/AccountRecords.h"
#include "Shell/AppConfig.h"
#include "Foundation/Errors.h"
#include "Shell/GuiJsonContext.h"
#include "Connection/CoordinationJsonContext.h"
#include "Transfer/CoreJsonContext.h"

namespace Merrowgate::Gui {
namespace {

// Holds the members written before StunServer, in their order, with the values of a new AppConfig.
// It ends in a comma with the object still open, so the caller has to add the rest.
std::string DefaultPrefix() {
    return R"({"PortV4":39805,"UseFixedPort":false,"IsUploadLimitEnabled":false,"UploadLimitValue":0,"UploadLimitUnit":"MB/s",)"
           R"("IsDownloadLimitEnabled":false,"DownloadLimitValue":0,"DownloadLimitUnit":"MB/s",)";
}

TEST(AppConfigTests, DefaultRecordIsWrittenByteExact) {
    AppConfig config;
    // The defaults of these two members come from functions, so the test sets its own values to
    // have a fixed text to compare with.
    config.StunServer = "stun.example.org:19302";
    config.ReceiverPath = "/home/u/Desktop";
    EXPECT_EQ(GuiJsonContext::Write(config),
              DefaultPrefix() +
                  R"("StunServer":"stun.example.org:19302","SenderPath":"","ReceiverPath":"/home/u/Desktop","AcceptedEulaHash":""})");
}

TEST(AppConfigTests, DefaultingConstructor) {
    AppConfig plain;
    EXPECT_EQ(plain.PortV4, 39805);
    EXPECT_FALSE(plain.UseFixedPort);
    EXPECT_EQ(plain.UploadLimitUnit, "MB/s");
    EXPECT_EQ(plain.DownloadLimitUnit, "MB/s");
    EXPECT_EQ(plain.StunServer, AppConfig::DefaultStunServer());
    EXPECT_EQ(plain.SenderPath, "");
    EXPECT_EQ(plain.ReceiverPath, AppConfig::DefaultReceiverPath());
    EXPECT_FALSE(AppConfig::DefaultReceiverPath().empty());
    EXPECT_EQ(plain.AcceptedEulaHash, "");

    // Blank text, whether empty or only whitespace, gives way to the default for the server, the
    // receiving folder and the units, and to an empty sender path. AcceptedEulaHash is the
    // exception and keeps its spaces. Designated initializers must follow the order of
    // declaration, so reordering the fields of the options type breaks these calls.
    AppConfig blanks({.StunServer = "   ", .SenderPath = " ", .ReceiverPath = "\t", .AcceptedEulaHash = "   ",
                      .UploadLimitUnit = "", .DownloadLimitUnit = " "});
    EXPECT_EQ(blanks.StunServer, AppConfig::DefaultStunServer());
    EXPECT_EQ(blanks.SenderPath, "");
    EXPECT_EQ(blanks.ReceiverPath, AppConfig::DefaultReceiverPath());
    EXPECT_EQ(blanks.AcceptedEulaHash, "   ");
    EXPECT_EQ(blanks.UploadLimitUnit, "MB/s");
    EXPECT_EQ(blanks.DownloadLimitUnit, "MB/s");

    AppConfig given({.Port = 5000, .UseFixedPort = true, .StunServer = " stun:1 ", .UploadLimitValue = 2.5, .UploadLimitUnit = "Mbps"});
    EXPECT_EQ(given.PortV4, 5000);
    EXPECT_TRUE(given.UseFixedPort);
    EXPECT_EQ(given.StunServer, " stun:1 "); // not trimmed
    EXPECT_EQ(given.UploadLimitValue, 2.5);
    EXPECT_EQ(given.UploadLimitUnit, "Mbps");
}

// Each row brings its own check, since the rows look at different members.
TEST(AppConfigTests, ReadingTable) {
    struct Case {
        const char* name;
        const char* json;
        std::function<void(const AppConfig&)> check;
    };
    // Member names match in any letter case. A unit left out or null becomes "MB/s", while an
    // empty one stays empty and still counts as megabytes. Only the exact spelling "Mbps" means
    // bits: 1 MB/s is 1048576 bytes per second and 1 Mbps an eighth of that, 131072, but "mbps"
    // counts as megabytes again.
    const std::vector<Case> cases = {
        {"Empty", "{}",
         [](const AppConfig& c) {
             // A missing port is 0 here, not the 39805 of a new record, and the server and both
             // paths are null instead of their defaults. Code that reads settings has to handle
             // these values itself.
             EXPECT_EQ(c.PortV4, 0);
             EXPECT_FALSE(c.UseFixedPort);
             EXPECT_FALSE(c.IsUploadLimitEnabled);
             EXPECT_EQ(c.UploadLimitValue, 0);
             EXPECT_EQ(c.UploadLimitUnit, "MB/s");
             EXPECT_EQ(c.DownloadLimitUnit, "MB/s");
             EXPECT_EQ(c.StunServer, std::nullopt);
             EXPECT_EQ(c.SenderPath, std::nullopt);
             EXPECT_EQ(c.ReceiverPath, std::nullopt);
             EXPECT_EQ(c.AcceptedEulaHash, "");
         }},
        {"LowerCaseName", R"({"portv4":2500})", [](const AppConfig& c) { EXPECT_EQ(c.PortV4, 2500); }},
        {"UpperCaseName", R"({"PORTV4":2501,"usefixedport":true})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.PortV4, 2501);
             EXPECT_TRUE(c.UseFixedPort);
         }},
        {"EmptyUnitStaysEmpty", R"({"UploadLimitUnit":"","UploadLimitValue":10})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.UploadLimitUnit, "");
             EXPECT_EQ(AppConfig::BytesPerSecond(c.UploadLimitValue, c.UploadLimitUnit), 10 * 1048576.0);
         }},
        {"NullUnitIsMegabytes", R"({"DownloadLimitUnit":null})", [](const AppConfig& c) { EXPECT_EQ(c.DownloadLimitUnit, "MB/s"); }},
        {"LowerMbpsCountsAsMegabytes", R"({"UploadLimitUnit":"mbps"})",
         [](const AppConfig& c) { EXPECT_EQ(AppConfig::BytesPerSecond(1, c.UploadLimitUnit), 1048576.0); }},
        {"ExactMbps", R"({"UploadLimitUnit":"Mbps"})",
         [](const AppConfig& c) { EXPECT_EQ(AppConfig::BytesPerSecond(1, c.UploadLimitUnit), 131072.0); }},
        {"NullStunStaysNull", R"({"StunServer":null})", [](const AppConfig& c) { EXPECT_EQ(c.StunServer, std::nullopt); }},
        {"SignalingServerIgnored", R"({"SignalingServer":"wss://evil.example","PortV4":1})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.PortV4, 1);
             // The server cannot be set through the document: the name is skipped like an unknown
             // one, and the members after it are still read.
             EXPECT_NE(c.SignalingServer(), "wss://evil.example");
         }},
        {"FractionForDouble", R"({"UploadLimitValue":0.5})", [](const AppConfig& c) { EXPECT_EQ(c.UploadLimitValue, 0.5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = GuiJsonContext::Read<AppConfig>(c.json);
        // Reading can succeed without giving a record, so this has to be checked before the value
        // is used.
        ASSERT_TRUE(config.has_value());
        c.check(*config);
    }
}

// Numbers are read strictly: 39805.0 and 3E4 are refused for the port although both are whole, and
// 4294967296 is 2^32, one more than 32 bits can hold. Null is refused for numbers and booleans,
// though the table above accepts it for text. Comments, trailing commas and NaN are not JSON.
TEST(AppConfigTests, UnreadableDocuments) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"QuotedPort", R"({"PortV4":"39805"})"},
        {"FractionalPort", R"({"PortV4":39805.5})"},
        {"PortWithFractionZero", R"({"PortV4":39805.0})"},
        {"PortWithExponent", R"({"PortV4":3E4})"},
        {"PortTooWide", R"({"PortV4":4294967296})"},
        {"NullPort", R"({"PortV4":null})"},
        {"NumberForBool", R"({"UseFixedPort":1})"},
        {"NullBool", R"({"IsUploadLimitEnabled":null})"},
        {"QuotedDouble", R"({"UploadLimitValue":"2"})"},
        {"NumberForText", R"({"StunServer":5})"},
        {"NaN", R"({"UploadLimitValue":NaN})"},
        {"Comment", R"({/*x*/"PortV4":1})"},
        {"TrailingComma", R"({"PortV4":1,})"},
        {"NotJson", "garbage"},
        {"Empty", ""},
        {"Array", "[]"},
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(GuiJsonContext::Read<AppConfig>(json), FormatException);
    }
    // A document that is just null is no error but gives no record, unlike the empty text above,
    // which throws.
    EXPECT_EQ(GuiJsonContext::Read<AppConfig>("null"), std::nullopt);
}

TEST(AppConfigTests, WritingForms) {
    AppConfig config;
    config.UploadLimitValue = 10;
    config.DownloadLimitValue = 0.5;
    config.ReceiverPath = "C:\\Users\\J\u00f6rg";
    auto json = GuiJsonContext::Write(config);
    // A whole number is written without a decimal point, even though the member is a double.
    EXPECT_NE(json.find(R"("UploadLimitValue":10,)"), std::string::npos);
    EXPECT_NE(json.find(R"("DownloadLimitValue":0.5,)"), std::string::npos);
    // In this raw string the backslashes are real characters. The writer doubles those of the path
    // and writes the non-ASCII letter as an escape with capital hex digits.
    EXPECT_NE(json.find(R"("ReceiverPath":"C:\\Users\\J\u00F6rg")"), std::string::npos) << json;
    EXPECT_EQ(json.find("SignalingServer"), std::string::npos);
    auto back = GuiJsonContext::Read<AppConfig>(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ReceiverPath, config.ReceiverPath);

    auto fromEmpty = GuiJsonContext::Read<AppConfig>("{}");
    auto emptyJson = GuiJsonContext::Write(*fromEmpty);
    // Null members are written as null and not left out or replaced by defaults, so reading and
    // writing back "{}" does not invent a server or a folder.
    EXPECT_NE(emptyJson.find(R"("StunServer":null,"SenderPath":null,"ReceiverPath":null,"AcceptedEulaHash":"")"), std::string::npos);

    // JSON has no form for NaN or infinity. Writing therefore throws rather than produce text that
    // could not be read back.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        AppConfig broken;
        broken.DownloadLimitValue = bad;
        EXPECT_THROW(GuiJsonContext::Write(broken), ArgumentException);
    }
}

TEST(AccountRecordTests, WrittenForms) {
    // Values that are not set appear as null, so every member is present in the text.
    // has_active_access is a plain boolean without a null state and is written as false.
    EXPECT_EQ(GuiJsonContext::Write(SubscriptionInfo{}),
              R"({"has_active_access":false,"plan_type":null,"status":null,"workspace":null,"cached_email":null})");
    EXPECT_EQ(GuiJsonContext::Write(LoginRequest("a@b.c", "pw")), R"({"email":"a@b.c","password":"pw","otp_code":null})");
    EXPECT_EQ(GuiJsonContext::Write(LoginResponse{}), R"({"api_key":null,"subscription":null,"error":null,"requires_2fa":null})");
    EXPECT_EQ(GuiJsonContext::Write(LogoutResponse{}), R"({"message":null,"error":null})");
    EXPECT_EQ(GuiJsonContext::Write(SubscriptionResponse{}), R"({"subscription":null,"error":null})");

    SubscriptionInfo info;
    info.HasActiveAccess = true;
    info.PlanType = "team";
    // Each nested record has to be created before it is reached through "->", because an empty
    // optional must not be dereferenced.
    info.Workspace = WorkspaceInfo{};
    info.Workspace->Name = "Acme";
    info.Workspace->IsActive = true;
    info.Workspace->Settings = WorkspaceSettings{};
    info.Workspace->Settings->InternalOnly = true;
    // An entry of the list can itself be null, and must stay in its place as null.
    info.Workspace->Members = std::vector<std::optional<std::string>>{"x@y.z", std::nullopt};
    EXPECT_EQ(GuiJsonContext::Write(info),
              R"({"has_active_access":true,"plan_type":"team","status":null,"workspace":{"name":"Acme","public_name":null,)"
              R"("logo_url":null,"is_active":true,"settings":{"internal_only":true,"block_unknown":null,"audit_logging":null,)"
              R"("two_factor_mandated":null,"block_list":null},"members":["x@y.z",null]},"cached_email":null})");
}

TEST(AccountRecordTests, ReadingTable) {
    // Ignoring case makes "API_KEY" match api_key, but "apiKey" lacks the underscore and is an
    // unknown name, so "other" does not replace "k". Unknown members are skipped with everything
    // nested in them.
    auto login = GuiJsonContext::Read<LoginResponse>(R"({"API_KEY":"k","apiKey":"other","extra":{"a":[1]},"requires_2fa":null})");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->ApiKey, "k");
    EXPECT_EQ(login->Requires2Fa, std::nullopt);
    // False must stay distinct from null, which the lines above read as no value.
    EXPECT_EQ(GuiJsonContext::Read<LoginResponse>(R"({"requires_2fa":false})")->Requires2Fa, false);

    auto info = GuiJsonContext::Read<SubscriptionInfo>(R"({"plan_type":"Free"})");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->HasActiveAccess);
    EXPECT_EQ(info->PlanType, "Free");

    auto ws = GuiJsonContext::Read<SubscriptionInfo>(R"({"workspace":{"settings":{},"members":["a",null]},"cached_email":"x"})");
    ASSERT_TRUE(ws && ws->Workspace && ws->Workspace->Settings);
    // An empty object gives a settings record whose members are unset, while a null workspace,
    // tested below, gives no record at all.
    EXPECT_EQ(ws->Workspace->Settings->InternalOnly, std::nullopt);
    EXPECT_EQ(ws->Workspace->Members, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
    EXPECT_NE(GuiJsonContext::Write(*ws).find(R"("members":["a",null])"), std::string::npos);
    EXPECT_EQ(GuiJsonContext::Read<SubscriptionInfo>(R"({"workspace":null})")->Workspace, std::nullopt);

    // Plain booleans refuse null at any depth, as is_active inside the workspace shows.
    const std::vector<std::pair<const char*, const char*>> unreadable = {
        {"NullHasActiveAccess", R"({"has_active_access":null})"},
        {"TextForBool", R"({"has_active_access":"true"})"},
        {"NullIsActive", R"({"workspace":{"is_active":null}})"},
        {"NumberForText", R"({"plan_type":3})"},
    };
    for (const auto& [name, json] : unreadable) {
        SCOPED_TRACE(name);
        EXPECT_THROW(GuiJsonContext::Read<SubscriptionInfo>(json), FormatException);
    }
    // A login request is stricter than the other account records: a missing password is refused
    // instead of becoming null. Letter case is still ignored.
    EXPECT_THROW(GuiJsonContext::Read<LoginRequest>(R"({"email":"a"})"), FormatException);
    EXPECT_TRUE(GuiJsonContext::Read<LoginRequest>(R"({"EMAIL":"a","password":"b"})"));
    EXPECT_EQ(GuiJsonContext::Read<LoginResponse>("null"), std::nullopt);

    // Builds 70 nested objects, closed correctly so that depth is the only thing to object to.
    // From the second level on the name is unknown to the record being read, so the depth limit
    // also has to hold inside skipped members.
    std::string deep;
    for (int i = 0; i < 70; ++i) deep += R"({"subscription":)";
    deep += "null";
    for (int i = 0; i < 70; ++i) deep += "}";
    EXPECT_THROW(GuiJsonContext::Read<LoginResponse>(deep), FormatException);
}

TEST(GuiJsonContextTests, CoreRecordsHaveTheCoreForms) {
    auto request = Connection::SwapRolesRequest::Create("client", "direct failed");
    // The two writers must agree, so that a record's text does not depend on which of them
    // produced it.
    EXPECT_EQ(GuiJsonContext::Write(request), Connection::CoordinationJsonContext::Write(request));
    // Letter case is ignored in these records too, including the ones nested in the list.
    auto manifest = GuiJsonContext::Read<Transfer::NetworkManifest>(
        R"({"batchid":"ab","Files":[{"relativepath":"a.txt","Length":3}]})");
    // Files can be absent, so it is checked before its first entry is read.
    ASSERT_TRUE(manifest && manifest->Files);
    EXPECT_EQ(manifest->Files->at(0).RelativePath, "a.txt");
    EXPECT_EQ(GuiJsonContext::Write(*manifest), Transfer::CoreJsonContext::Write(*manifest));
}

} // namespace
} // namespace Merrowgate::Gui
