#pragma once
// Invitations from outside the program: a join link of the "tallowick" URL scheme on the command line (also
// what the desktop passes when the user clicks a link), and an invite code waiting in the clipboard.
#include <QString>
#include <QStringList>

#include <optional>

namespace Merrowgate::Gui::DeepLink {

// "tallowick://" (12 characters; the letters in any case, "://" exactly).
inline constexpr int LinkPrefixLength = 12;
// "tallowick::::" (13 characters; the letters in any case, four colons exactly).
inline constexpr int ClipboardPrefixLength = 13;

// The first argument at least 12 characters long that starts with "tallowick://"; none when there is none.
std::optional<QString> FindLinkArgument(const QStringList& arguments);

// The room code of a join link: an absolute URI with scheme "tallowick" and host "join" (both in any case);
// the code is its path without the leading and trailing '/' characters, as the URI keeps it. None for
// anything else (not a URI, another scheme or host).
std::optional<QString> ParseJoinLink(const QString& link);

// The room code of a clipboard invitation: a text that is not blank, at least 13 characters long and starts
// with "tallowick::::"; the code is the rest, trimmed (possibly empty). None for any other text.
std::optional<QString> ParseClipboardInvitation(const QString& text);

} // namespace Merrowgate::Gui::DeepLink
