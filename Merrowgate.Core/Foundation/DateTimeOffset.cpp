/*
 * Converts between calendar fields, ISO text, the system clock and a count of ticks since
 * 0001-01-01. The stored ticks are the local clock reading, with the offset in minutes beside
 * them, so UTC is ticks minus offset. The factories and the parser end in one constructor, which
 * checks both the reading and its UTC value. Two calendar helpers that undo each other turn dates
 * into day counts and back, and the C library supplies the local zone's offset where one is
 * needed.
 */
#include "Foundation/DateTimeOffset.h"

#include <array>
#include <ctime>

#include "Foundation/Errors.h"

namespace Merrowgate {
namespace {

constexpr std::int64_t TicksPerHour = 60 * DateTimeOffset::TicksPerMinute;

bool IsLeapYear(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) noexcept {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, since it indexes the table; callers check it first.
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days from 0001-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int year, int month, int day) noexcept {
    // January and February count as part of the year before, so a leap day is the last day of its
    // year. For 2024-02-29, y is 2023, era 5 and yearOfEra 23.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = y / 400; // y >= 0 for years 1..9999
    const std::int64_t yearOfEra = y - era * 400;
    // From March on, month lengths repeat in groups of five months with 153 days, which this
    // formula follows without a table. February is index 11: (153 * 11 + 2) / 5 = 337, plus 29 - 1
    // gives day 365.
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    // 23 * 365 + 5 - 0 + 365 = 8765, so 2024-02-29 is day 5 * 146097 + 8765 - 306 = 738944.
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Days from 0000-03-01 minus the days from 0000-03-01 to 0001-01-01 (306).
    return era * 146097 + dayOfEra - 306;
}

bool TicksInRange(std::int64_t ticks) noexcept { return ticks >= 0 && ticks <= DateTimeOffset::MaxTicks; }

// The local zone's offset, in minutes, at the given local clock reading; 0 when it cannot be told.
int LocalOffsetMinutesAt(std::int64_t clockTicks) noexcept {
    // Expects ticks that are not negative: division and remainder would round the wrong way below
    // zero.
    const CivilDate date = DateTimeOffset::DateFromDays(clockTicks / DateTimeOffset::TicksPerDay);
    const std::int64_t secondsOfDay = clockTicks % DateTimeOffset::TicksPerDay / DateTimeOffset::TicksPerSecond;
    std::tm parts{};
    parts.tm_year = date.Year - 1900;
    parts.tm_mon = date.Month - 1;
    parts.tm_mday = date.Day;
    parts.tm_hour = static_cast<int>(secondsOfDay / 3600);
    parts.tm_min = static_cast<int>(secondsOfDay / 60 % 60);
    parts.tm_sec = static_cast<int>(secondsOfDay % 60);
    // A negative value lets mktime() decide whether daylight saving time applies.
    parts.tm_isdst = -1;
    const std::time_t utc = std::mktime(&parts);
    if (utc == static_cast<std::time_t>(-1)) return 0;
    // The same reading taken as if it were UTC; its distance from the real UTC instant is the
    // offset. A reading of 01:00 on 1970-01-01 that mktime() maps to 0 gives 3600 seconds, or 60
    // minutes.
    const std::int64_t localSeconds = (clockTicks - clockTicks % DateTimeOffset::TicksPerSecond - DateTimeOffset::UnixEpochTicks) /
                                      DateTimeOffset::TicksPerSecond;
    const std::int64_t offsetSeconds = localSeconds - static_cast<std::int64_t>(utc);
    // An offset with odd seconds, as in old local mean times, or beyond the permitted range cannot
    // be stored and falls back to 0.
    if (offsetSeconds % 60 != 0 || offsetSeconds > DateTimeOffset::MaxOffsetMinutes * 60 ||
        offsetSeconds < -DateTimeOffset::MaxOffsetMinutes * 60)
        return 0;
    return static_cast<int>(offsetSeconds / 60);
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`; advances pos.
bool ReadDigits(std::string_view text, std::size_t& pos, int count, int& value) noexcept {
    // On failure neither pos nor value changes.
    if (pos + count > text.size()) return false;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (!IsDigit(c)) return false;
        result = result * 10 + (c - '0');
    }
    pos += count;
    value = result;
    return true;
}

// Fills from the right and pads with zeros: 7 with a count of 2 gives "07". Higher digits that do
// not fit are dropped, and count may be at most 8, the buffer's size.
void AppendDigits(std::string& out, int value, int count) {
    char buffer[8];
    for (int i = count - 1; i >= 0; --i) {
        buffer[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buffer, count);
}

} // namespace

DateTimeOffset::DateTimeOffset(std::int64_t clockTicks, int offsetMinutes) {
    if (offsetMinutes > MaxOffsetMinutes || offsetMinutes < -MaxOffsetMinutes)
        throw ArgumentException("Offset must be within plus or minus 14 hours.");
    if (!TicksInRange(clockTicks)) throw ArgumentException("Ticks must be between DateTime.MinValue.Ticks and DateTime.MaxValue.Ticks.");
    // A reading in range can still be out of range in UTC: midnight on 0001-01-01 at +01:00 would
    // lie an hour before tick 0.
    if (!TicksInRange(clockTicks - offsetMinutes * TicksPerMinute))
        throw ArgumentException("The UTC time represented when the offset is applied must be between year 0 and 10,000.");
    ticks_ = clockTicks;
    offsetMinutes_ = static_cast<std::int16_t>(offsetMinutes);
}

DateTimeOffset DateTimeOffset::FromParts(int year, int month, int day, int hour, int minute, int second, int fractionTicks,
                                         int offsetMinutes) {
    // The order matters: the month is checked before DaysInMonth() uses it as an index. A leap
    // second (60) is refused.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || fractionTicks < 0 ||
        fractionTicks >= TicksPerSecond)
        throw ArgumentException("Year, Month, Day, Hour, Minute, Second and fraction parameters describe an unrepresentable DateTime.");
    const std::int64_t ticks = DaysFromCivil(year, month, day) * TicksPerDay + hour * TicksPerHour + minute * TicksPerMinute +
                               second * TicksPerSecond + fractionTicks;
    return DateTimeOffset(ticks, offsetMinutes);
}

DateTimeOffset DateTimeOffset::FromUtcTicks(std::int64_t utcTicks, int offsetMinutes) {
    // The offset is added because the constructor takes the local reading, not UTC.
    return DateTimeOffset(utcTicks + offsetMinutes * TicksPerMinute, offsetMinutes);
}

DateTimeOffset DateTimeOffset::FromSystemClock(std::chrono::system_clock::time_point time, int offsetMinutes) {
    // One tick is 100 nanoseconds. The cast cuts toward zero: 250 ns becomes 2 ticks, and -150 ns
    // becomes -1.
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
        time.time_since_epoch());
    return FromUtcTicks(UnixEpochTicks + sinceEpoch.count(), offsetMinutes);
}

std::chrono::system_clock::time_point DateTimeOffset::ToSystemClock() const {
    const std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>> sinceEpoch(UtcTicks() - UnixEpochTicks);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

DateTimeOffset DateTimeOffset::UtcNow() { return FromSystemClock(std::chrono::system_clock::now(), 0); }

DateTimeOffset DateTimeOffset::Now() {
    // The clock is read once, so the offset belongs to the very instant returned, even around a
    // daylight saving change.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    int offsetMinutes = 0;
    if (localtime_r(&seconds, &local) != nullptr) {
        const long gmtoff = local.tm_gmtoff;
        // If localtime_r() fails or the offset cannot be represented, the result stays at UTC,
        // still the right instant.
        if (gmtoff % 60 == 0 && gmtoff <= MaxOffsetMinutes * 60 && gmtoff >= -MaxOffsetMinutes * 60)
            offsetMinutes = static_cast<int>(gmtoff / 60);
    }
    return FromSystemClock(now, offsetMinutes);
}

DateTimeOffset DateTimeOffset::FromLocalClockTicks(std::int64_t clockTicks) {
    // Checked before the offset lookup, which needs ticks in range.
    if (!TicksInRange(clockTicks)) throw ArgumentException("Ticks must be between DateTime.MinValue.Ticks and DateTime.MaxValue.Ticks.");
    return DateTimeOffset(clockTicks, LocalOffsetMinutesAt(clockTicks));
}

// The inverse of DaysFromCivil() for day counts from 0 up. Day 738944 gives z = 739250, era 5 and
// dayOfEra 8765.
CivilDate DateTimeOffset::DateFromDays(std::int64_t days) noexcept {
    // Shifted to an era starting on 0000-03-01, so that the leap day ends a year.
    const std::int64_t z = days + 306;
    const std::int64_t era = z / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 does not slip into the next
    // year: (8765 - 6 + 0 - 0) / 365 = 23.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Day 365 gives 1827 / 153 = 11, and the day of the month is 365
    // - 337 + 1 = 29.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 were counted with the year before, so one is added: 23 + 2000 + 1 = 2024.
    const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day};
}

int DateTimeOffset::Year() const noexcept { return DateFromDays(ticks_ / TicksPerDay).Year; }
int DateTimeOffset::Month() const noexcept { return DateFromDays(ticks_ / TicksPerDay).Month; }
int DateTimeOffset::Day() const noexcept { return DateFromDays(ticks_ / TicksPerDay).Day; }

std::string DateTimeOffset::ToIsoString() const {
    const CivilDate date = DateFromDays(ticks_ / TicksPerDay);
    std::string out;
    // The longest result: 10 for the date, 1 for the T, 8 for the time, 8 for the fraction and 6
    // for the offset.
    out.reserve(33);
    AppendDigits(out, date.Year, 4);
    out += '-';
    AppendDigits(out, date.Month, 2);
    out += '-';
    AppendDigits(out, date.Day, 2);
    out += 'T';
    AppendDigits(out, Hour(), 2);
    out += ':';
    AppendDigits(out, Minute(), 2);
    out += ':';
    AppendDigits(out, Second(), 2);
    // Trailing zeros are dropped while the digit count keeps the leading ones: 500000 ticks become
    // 5 with 2 digits, written ".05". The test for zero also keeps the loop from running forever.
    if (int fraction = FractionTicks(); fraction != 0) {
        int digits = 7;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        out += '.';
        AppendDigits(out, fraction, digits);
    }
    const int offset = offsetMinutes_;
    out += offset < 0 ? '-' : '+';
    // The sign is split off so that division and remainder work on a positive number: -90 gives
    // "-01:30".
    const int magnitude = offset < 0 ? -offset : offset;
    AppendDigits(out, magnitude / 60, 2);
    out += ':';
    AppendDigits(out, magnitude % 60, 2);
    return out;
}

// Accepts a date alone, or a date with hours and minutes, optionally followed by seconds, a
// fraction and a zone. Bad text gives nullopt, and values are checked before the constructor,
// which would throw.
std::optional<DateTimeOffset> DateTimeOffset::TryParseIso(std::string_view text) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    if (!ReadDigits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' || !ReadDigits(text, pos, 2, month) ||
        pos >= text.size() || text[pos++] != '-' || !ReadDigits(text, pos, 2, day))
        return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;

    // Stays empty when the text names no zone; the local zone's offset is then used.
    std::optional<int> offsetMinutes;
    if (pos < text.size()) {
        if (text[pos++] != 'T') return std::nullopt;
        if (!ReadDigits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' || !ReadDigits(text, pos, 2, minute))
            return std::nullopt;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!ReadDigits(text, pos, 2, second)) return std::nullopt;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                int digits = 0;
                while (pos < text.size() && IsDigit(text[pos])) {
                    // Digits after the seventh are read but cut off, not rounded.
                    if (digits < 7) fraction = fraction * 10 + (text[pos] - '0');
                    ++digits;
                    ++pos;
                }
                if (digits == 0) return std::nullopt;
                // Scales a short fraction to ticks: ".5" reads as 5 and becomes 5,000,000.
                for (int i = digits; i < 7; ++i) fraction *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (pos < text.size()) {
            const char sign = text[pos++];
            if (sign == 'Z') {
                offsetMinutes = 0;
            } else if (sign == '+' || sign == '-') {
                int offsetHours = 0, offsetMinutesPart = 0;
                if (!ReadDigits(text, pos, 2, offsetHours)) return std::nullopt;
                // The minutes are optional but need the colon: "+01" passes, while "+0130" stops
                // after the hours and fails the check for leftover text.
                if (pos < text.size() && text[pos] == ':') {
                    ++pos;
                    if (!ReadDigits(text, pos, 2, offsetMinutesPart)) return std::nullopt;
                }
                if (offsetMinutesPart > 59) return std::nullopt;
                const int total = offsetHours * 60 + offsetMinutesPart;
                if (total > MaxOffsetMinutes) return std::nullopt;
                // The sign covers hours and minutes together: "-05:30" gives -330.
                offsetMinutes = sign == '-' ? -total : total;
            } else {
                return std::nullopt;
            }
        }
        if (pos != text.size()) return std::nullopt;
    }

    const std::int64_t ticks = DaysFromCivil(year, month, day) * TicksPerDay + hour * TicksPerHour + minute * TicksPerMinute +
                               second * TicksPerSecond + fraction;
    // The ticks are a local reading, so the local zone is asked for its offset at that date, not
    // for today's.
    const int offset = offsetMinutes ? *offsetMinutes : LocalOffsetMinutesAt(ticks);
    if (!TicksInRange(ticks - static_cast<std::int64_t>(offset) * TicksPerMinute)) return std::nullopt;
    return DateTimeOffset(ticks, offset);
}

} // namespace Merrowgate
