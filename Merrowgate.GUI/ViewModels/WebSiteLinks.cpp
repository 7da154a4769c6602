/*
 * Gives QML the site's host and page addresses, each computed from WebSite when the property is
 * read.
 */
#include "ViewModels/WebSiteLinks.h"

#include <QUrl>

#include "ViewModels/WebSite.h"

namespace Merrowgate::Gui {

// authority() rather than host(), because host() would lose the port.
QString WebSiteLinks::Host() const { return QUrl(WebSite::BaseAddress()).authority(); }
QString WebSiteLinks::Dashboard() const { return WebSite::Page(QStringLiteral("dashboard")); }
QString WebSiteLinks::ResetPassword() const { return WebSite::Page(QStringLiteral("reset-password")); }
QString WebSiteLinks::Register() const { return WebSite::Page(QStringLiteral("register")); }
QString WebSiteLinks::Support() const { return WebSite::Page(QStringLiteral("support")); }

} // namespace Merrowgate::Gui
