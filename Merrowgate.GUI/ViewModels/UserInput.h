#pragma once
// Rules for what the user types or clicks in the settings and account panels: numbers in the user's
// locale, the port, the e-mail address as it may appear in the log, and the addresses a link may open.
#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

namespace Merrowgate::Gui::UserInput {

// A speed-limit value: the trimmed text as a decimal number of the locale (its decimal and group
// separators, a sign, an exponent). None when it is not a finite number.
std::optional<double> ParseNumber(const QString& text, const QLocale& locale = QLocale());
// A whole number: the trimmed text with an optional sign and digits only (no group separators, no
// decimals). None when it is not one or does not fit.
std::optional<std::int32_t> ParseInteger(const QString& text, const QLocale& locale = QLocale());
// A limit value as the locale writes it, with as many digits as it needs and no group separators
// (1.5 -> "1.5" or "1,5"; 1000000 -> "1000000").
QString FormatNumber(double value, const QLocale& locale = QLocale());
// Bytes per second for a limit value and its unit ("Mbps": x 131,072, anything else: x 1,048,576), the
// product truncated; values beyond the range of the type are clamped to its maximum.
std::int64_t ToBytesPerSecond(double value, const QString& unit);

// The e-mail address as log lines show it: the first character and the domain ("j***@example.com").
QString MaskEmail(const QString& email);

// Whether a link may be handed to the system's default handler: https to any host, http only to this
// machine (localhost, 127.0.0.0/8, ::1). Nothing else (files, other schemes, addresses without a host).
bool IsOpenableWebAddress(const QString& address);

} // namespace Merrowgate::Gui::UserInput
