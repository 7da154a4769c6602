/*
 * Turns text from input fields into checked values and back, and decides what may leave the
 * program as a log line or an opened link. The functions share no state, so they can be called in
 * any order and from any thread. Unusable input never throws here: the parsers return nullopt and
 * the link check returns false.
 */
#include "ViewModels/UserInput.h"

#include <QUrl>

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace Merrowgate::Gui::UserInput {

std::optional<double> ParseNumber(const QString& text, const QLocale& locale) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    bool ok = false;
    const double value = locale.toDouble(trimmed, &ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int32_t> ParseInteger(const QString& text, const QLocale& locale) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    QLocale strict = locale;
    // Without this option a grouped text such as "8,080" would pass as 8080 in an English locale.
    strict.setNumberOptions(locale.numberOptions() | QLocale::RejectGroupSeparator);
    bool ok = false;
    const int value = strict.toInt(trimmed, &ok);
    if (!ok) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

QString FormatNumber(double value, const QLocale& locale) {
    QLocale plain = locale;
    plain.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    // The 'f' format keeps large values out of exponent notation.
    return plain.toString(value, 'f', QLocale::FloatingPointShortest);
}

std::int64_t ToBytesPerSecond(double value, const QString& unit) {
    const double factor = unit == QLatin1String("Mbps") ? 131'072.0 : 1'048'576.0;
    const double bytes = value * factor;
    // 2^63 is exactly representable; anything at or above it (or not a number) does not fit.
    constexpr double limit = 9'223'372'036'854'775'808.0;
    // Tested before the cast, because converting an out-of-range double is undefined. The negated
    // form also catches NaN, which compares false with everything.
    if (!(bytes < limit)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(bytes);
}

QString MaskEmail(const QString& email) {
    const QString trimmed = email.trimmed();
    if (trimmed.isEmpty()) return QString();
    const auto at = trimmed.lastIndexOf(QLatin1Char('@'));
    // The first character is a whole code point (a surrogate pair stays together).
    const int first = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? 2 : 1;
    // Without a domain nothing after the first character is shown: "john" gives "j***" and "@x"
    // gives "@***".
    if (at <= 0) return trimmed.left(first) + QStringLiteral("***");
    return trimmed.left(first) + QStringLiteral("***") + trimmed.mid(at);
}

bool IsOpenableWebAddress(const QString& address) {
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QByteArray host = url.host().toLatin1();
    unsigned char v4[4]{};
    if (::inet_pton(AF_INET, host.constData(), v4) == 1) return v4[0] == 127;
    unsigned char v6[16]{};
    static constexpr unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ::inet_pton(AF_INET6, host.constData(), v6) == 1 && std::memcmp(v6, loopback6, sizeof v6) == 0;
}

} // namespace Merrowgate::Gui::UserInput
