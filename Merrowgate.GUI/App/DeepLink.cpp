/*
 * Recognises invitations by a shared prefix test that ignores the case of the scheme word but
 * compares the separator exactly, and cuts the room code out of a link or a clipboard text.
 */
#include "App/DeepLink.h"

#include <QUrl>

namespace Merrowgate::Gui::DeepLink {

namespace {
// The scheme word in any letter case followed by the exact separator.
bool StartsWithScheme(const QString& text, const QString& separator) {
    static const QString word = QStringLiteral("tallowick");
    if (text.size() < word.size() + separator.size()) return false;
    return text.left(word.size()).compare(word, Qt::CaseInsensitive) == 0 &&
           text.mid(word.size(), separator.size()) == separator;
}
} // namespace

std::optional<QString> FindLinkArgument(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (argument.size() >= LinkPrefixLength && StartsWithScheme(argument, QStringLiteral("://"))) return argument;
    }
    return std::nullopt;
}

std::optional<QString> ParseJoinLink(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return std::nullopt;
    if (url.scheme().compare(QStringLiteral("tallowick"), Qt::CaseInsensitive) != 0) return std::nullopt;
    if (url.host().toLower() != QStringLiteral("join")) return std::nullopt;
    QString code = url.path(QUrl::FullyEncoded);
    while (code.startsWith(QLatin1Char('/'))) code.remove(0, 1);
    while (code.endsWith(QLatin1Char('/'))) code.chop(1);
    return code;
}

std::optional<QString> ParseClipboardInvitation(const QString& text) {
    if (text.trimmed().isEmpty() || text.size() < ClipboardPrefixLength) return std::nullopt;
    // Tests the untrimmed text, so leading white space means no invitation.
    if (!StartsWithScheme(text, QStringLiteral("::::"))) return std::nullopt;
    return text.mid(ClipboardPrefixLength).trimmed();
}

} // namespace Merrowgate::Gui::DeepLink
