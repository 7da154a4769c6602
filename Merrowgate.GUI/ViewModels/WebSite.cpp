/*
 * Builds page addresses from one base, which is read again on each call, so nothing is cached.
 */
#include "ViewModels/WebSite.h"

#include <QByteArray>
#include <QtGlobal>

#ifndef TALLOWICK_WEBSITE_URL
#define TALLOWICK_WEBSITE_URL "https://tallowick.example/"
#endif

namespace Merrowgate::Gui::WebSite {

QString BaseAddress() {
    QString base = qEnvironmentVariableIsSet("TALLOWICK_WEBSITE_URL") ? qEnvironmentVariable("TALLOWICK_WEBSITE_URL")
                                                                      : QStringLiteral(TALLOWICK_WEBSITE_URL);
    // Page relies on this slash when it appends its tail.
    if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
    return base;
}

QString Page(const QString& path) {
    // Leading slashes go, so "/download" and "download" give the same address; an empty path gives
    // the base itself.
    QString tail = path;
    while (tail.startsWith(QLatin1Char('/'))) tail.remove(0, 1);
    return BaseAddress() + tail;
}

QString WithoutScheme(const QString& address) {
    const auto at = address.indexOf(QLatin1String("://"));
    return at < 0 ? address : address.mid(at + 3);
}

} // namespace Merrowgate::Gui::WebSite
