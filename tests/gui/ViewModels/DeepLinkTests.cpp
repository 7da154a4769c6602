// Invitations from outside (a link on the command line, a code in the clipboard) and the per-user URL-scheme
// registration.
#include <gtest/gtest.h>

#include <QFile>

#include <cstdlib>

#include "App/DeepLink.h"
#include "App/UrlSchemeRegistration.h"
#include "support/TempFolder.h"

namespace Merrowgate::Gui::Testing {
namespace {

// Feeds tables of texts to the parsers that turn an outside invitation into a join code, then
// checks how the program registers itself for its links. A link is first picked from the arguments
// and then parsed, while clipboard text has a parser and a prefix of its own. For both parsers, no
// value means that the text is not an invitation, and an empty string means an invitation whose
// code is blank; callers must keep the two apart. Only the last test touches files and the
// environment, with both folders pointed into a temporary one.
TEST(DeepLinkTests, TheFirstArgumentWithTheLinkPrefixIsTheLink) {
    struct Row {
        QStringList Arguments;
        std::optional<QString> Link;
    };
    const std::vector<Row> rows = {
        {{"tallowick", "--flag", "TALLOWICK://join/123456"}, "TALLOWICK://join/123456"},
        {{"tallowick", "tallowick:/x"}, std::nullopt},              // shorter than the prefix, one slash
        {{"tallowick", "tallowick:://join/1"}, std::nullopt},       // colons, then slashes: not "://"
        {{"tallowick", "xtallowick://join/1"}, std::nullopt},
        {{"tallowick", "tallowick://", "tallowick://join/2"}, "tallowick://"},
        {{"tallowick"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Arguments.join(' ').toStdString());
        EXPECT_EQ(DeepLink::FindLinkArgument(row.Arguments), row.Link);
    }
}

TEST(DeepLinkTests, AJoinLinkGivesItsPathAsTheCode) {
    // Slashes are stripped from both ends of the path, however many there are: "//a/b//" becomes
    // "a/b".
    const std::vector<std::pair<QString, std::optional<QString>>> rows = {
        {"tallowick://join/123456", "123456"},
        {"TALLOWICK://join/123456", "123456"},
        {"tallowick://join/123456/", "123456"},
        {"tallowick://Join/ab", "ab"},            // the host in any case; the code as given
        {"tallowick://join//a/b//", "a/b"},       // inner slashes stay
        {"tallowick://join/a%20b", "a%20b"},      // escapes stay as the URI keeps them
        {"tallowick://join/", ""},
        {"tallowick://open/123456", std::nullopt},
        {"https://join/123456", std::nullopt},
        {"tallowick://", std::nullopt},
        {"not a link", std::nullopt},
    };
    for (const auto& [link, code] : rows) {
        SCOPED_TRACE(link.toStdString());
        EXPECT_EQ(DeepLink::ParseJoinLink(link), code);
    }
}

TEST(DeepLinkTests, AClipboardInvitationNeedsThePrefixWithFourColons) {
    // The prefix is matched in any case and the rest is trimmed, so "TallowicK::::  123456 " gives
    // "123456". The text before the prefix is not trimmed, which is why one leading space is
    // enough to refuse it.
    const std::vector<std::pair<QString, std::optional<QString>>> rows = {
        {"TallowicK::::  123456 ", "123456"},
        {"tallowick::::abc", "abc"},
        {"tallowick::::    ", ""},                 // an invitation with an empty code: cleared, join runs
        {"tallowick::123456", std::nullopt},       // two colons
        {"tallowick:::123456", std::nullopt},      // three colons
        {"tallowick::::", ""},
        {"tallowick:::", std::nullopt},            // shorter than the prefix
        {"   ", std::nullopt},
        {"", std::nullopt},
        {" tallowick::::1", std::nullopt},         // the prefix must come first
        {"hello tallowick::::1", std::nullopt},
    };
    for (const auto& [text, code] : rows) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(DeepLink::ParseClipboardInvitation(text), code);
    }
}

TEST(DeepLinkTests, TheDesktopEntryQuotesTheProgramPath) {
    // A desktop entry is unescaped twice, once as a string value and once as a quoted argument. A
    // quote in the path therefore needs two backslashes in the file, which are four in these
    // literals. A percent sign is doubled because a single one starts a field code such as %u, the
    // place where the link is put.
    const std::vector<std::pair<QString, QString>> rows = {
        {"/usr/bin/tallowick", "\"/usr/bin/tallowick\" %u"},
        {"/opt/My Apps/tallowick", "\"/opt/My Apps/tallowick\" %u"},
        {"/opt/a\"b/tallowick", "\"/opt/a\\\\\"b/tallowick\" %u"},
        {"/opt/$HOME/`x`/t", "\"/opt/\\\\$HOME/\\\\`x\\\\`/t\" %u"},
        {"/opt/100%/t", "\"/opt/100%%/t\" %u"},
    };
    for (const auto& [path, exec] : rows) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(UrlSchemeRegistration::ExecLine(path), exec);
    }
    const QString entry = UrlSchemeRegistration::DesktopEntry("/usr/bin/tallowick");
    // The newline in the expected text pins the end of the line, so an extra value after the
    // scheme would fail.
    EXPECT_TRUE(entry.contains("MimeType=x-scheme-handler/tallowick;\n"));
    EXPECT_TRUE(entry.contains("Exec=\"/usr/bin/tallowick\" %u\n"));
}

TEST(DeepLinkTests, RegisteringWritesTheUserEntryAndUnregisteringRemovesIt) {
    Merrowgate::Testing::TempFolder data;
    // xdg-mime writes the user's mimeapps.list: both folders point into the test's own folder.
    const char* previous = std::getenv("XDG_DATA_HOME");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable. After that the pointer serves only as a flag for whether the variable
    // was set.
    const std::string saved = previous ? previous : "";
    const char* previousConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string savedConfig = previousConfig ? previousConfig : "";
    ::setenv("XDG_DATA_HOME", data.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (data.Path() / "config").c_str(), 1);
    const auto entry = data.Path() / "applications" / "tallowick.desktop";

    EXPECT_TRUE(UrlSchemeRegistration::Register("/opt/tallowick/tallowick"));
    QFile file(QString::fromStdString(entry.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(file.readAll()).contains("Exec=\"/opt/tallowick/tallowick\" %u"));
    file.close();
    // The newline would end the Exec line and begin a second one, so such a path is refused as a
    // whole and not escaped.
    EXPECT_FALSE(UrlSchemeRegistration::Register("/opt/evil\nExec=/bin/sh")); // no injected keys
    EXPECT_TRUE(UrlSchemeRegistration::Unregister());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(UrlSchemeRegistration::Unregister()); // missing is fine

    // A variable that was unset is removed again and not set to empty text, since the two are
    // different states for a program that reads it.
    if (previous) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    if (previousConfig) ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
} // namespace Merrowgate::Gui::Testing
