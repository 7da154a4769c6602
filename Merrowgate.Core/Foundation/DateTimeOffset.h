#pragma once
// A point in time as a clock reading plus the offset from UTC at which it was read.
// Ticks are 100-nanosecond units since 0001-01-01T00:00:00 of the clock; the offset is in minutes.
// Equality is exact (same clock reading and same offset); compare UtcTicks() for the same instant.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Merrowgate {

// A date of the proleptic Gregorian calendar.
struct CivilDate {
    int Year;
    int Month;
    int Day;
};

class DateTimeOffset {
public:
    static constexpr std::int64_t TicksPerSecond = 10'000'000;
    static constexpr std::int64_t TicksPerMinute = 60 * TicksPerSecond;
    static constexpr std::int64_t TicksPerDay = 1440 * TicksPerMinute;
    // 9999-12-31T23:59:59.9999999.
    static constexpr std::int64_t MaxTicks = 3'652'059 * TicksPerDay - 1;
    // 1970-01-01T00:00:00.
    static constexpr std::int64_t UnixEpochTicks = 719'162 * TicksPerDay;
    static constexpr int MaxOffsetMinutes = 14 * 60;

    // The zero value: 0001-01-01T00:00:00+00:00.
    constexpr DateTimeOffset() noexcept = default;

    // Throws ArgumentException when the clock reading or its UTC equivalent is outside years 1..9999
    // or the offset is beyond ±14:00.
    DateTimeOffset(std::int64_t clockTicks, int offsetMinutes);

    // From calendar parts; fractionTicks is the sub-second part in 100-ns units (0..9,999,999).
    static DateTimeOffset FromParts(int year, int month, int day, int hour, int minute, int second,
                                    int fractionTicks = 0, int offsetMinutes = 0);
    static DateTimeOffset FromUtcTicks(std::int64_t utcTicks, int offsetMinutes = 0);
    static DateTimeOffset FromSystemClock(std::chrono::system_clock::time_point time, int offsetMinutes = 0);

    // The current time in UTC with offset zero.
    static DateTimeOffset UtcNow();
    // The current time in the local time zone.
    static DateTimeOffset Now();

    // A clock reading without offset taken in the local time zone (the zone's offset at that reading).
    static DateTimeOffset FromLocalClockTicks(std::int64_t clockTicks);

    std::int64_t Ticks() const noexcept { return ticks_; }
    int OffsetMinutes() const noexcept { return offsetMinutes_; }
    std::int64_t UtcTicks() const noexcept { return ticks_ - offsetMinutes_ * TicksPerMinute; }
    DateTimeOffset ToUniversalTime() const { return FromUtcTicks(UtcTicks(), 0); }
    std::chrono::system_clock::time_point ToSystemClock() const;

    // The date `days` days after 0001-01-01.
    static CivilDate DateFromDays(std::int64_t days) noexcept;
    int Year() const noexcept;
    int Month() const noexcept;
    int Day() const noexcept;
    int Hour() const noexcept { return static_cast<int>(ticks_ / (60 * TicksPerMinute) % 24); }
    int Minute() const noexcept { return static_cast<int>(ticks_ / TicksPerMinute % 60); }
    int Second() const noexcept { return static_cast<int>(ticks_ / TicksPerSecond % 60); }
    int FractionTicks() const noexcept { return static_cast<int>(ticks_ % TicksPerSecond); }

    // ISO 8601 extended form: "2025-05-02T17:45:12.5+00:00". The seven-digit fraction appears only
    // when there is one, with trailing zeros removed; the offset is always "±hh:mm", never "Z".
    std::string ToIsoString() const;

    // Accepts "yyyy-MM-dd", optionally followed by "THH:mm", optionally ":ss", optionally "." and one
    // or more fraction digits (digits beyond the seventh are dropped), optionally an offset "Z",
    // "±hh" or "±hh:mm". A text without offset is a local clock reading. Nothing else is accepted.
    static std::optional<DateTimeOffset> TryParseIso(std::string_view text);

    friend bool operator==(const DateTimeOffset&, const DateTimeOffset&) = default;

private:
    std::int64_t ticks_ = 0;
    std::int16_t offsetMinutes_ = 0;
};

} // namespace Merrowgate
