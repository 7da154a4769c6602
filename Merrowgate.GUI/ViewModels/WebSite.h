#pragma once
// Addresses on the product's web site (a deployment setting, like the other built-in service addresses).
#include <QString>

namespace Merrowgate::Gui::WebSite {

// The base address, ending in '/'; the environment variable TALLOWICK_WEBSITE_URL overrides the built-in one.
QString BaseAddress();
// The base address joined with a path ("download", "support", ...).
QString Page(const QString& path);
// An address without its scheme and "://" ("tallowick.example/download").
QString WithoutScheme(const QString& address);

} // namespace Merrowgate::Gui::WebSite
