/*
 * Checks a date and time value that keeps a clock reading together with its offset from UTC. The
 * tests cover writing it as ISO text, reading that text back, taking the offset from the local
 * zone when the text has none, and converting from and to the system clock. Tests that depend on
 * the local zone set TZ for their own duration, so the results don't depend on the machine. The
 * last one checks that values outside the calendar or the supported range are refused with an
 * exception.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "Foundation/DateTimeOffset.h"
#include "Foundation/Errors.h"

using namespace Merrowgate;

namespace {

// Sets the process's local time zone for one test and restores it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* current = std::getenv("TZ")) previous_ = current;
        setenv("TZ", zone, 1);
        // The C library keeps its own zone state, and tzset makes it read the changed TZ.
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        // Needed after the restore too, or later tests could go on with this test's zone.
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

} // namespace

TEST(JsonDateTimeOffsetTests, WritesIsoFormWithTrimmedFractionAndNumericOffset) {
    struct Case {
        const char* name;
        DateTimeOffset value;
        const char* expected;
    };
    // Fractions are counted in ticks of 100 ns, so 5'000'000 is half a second and is written as
    // ".5" with trailing zeros dropped, while a single tick needs all seven digits. Offsets are in
    // minutes: 5 * 60 + 30 = 330 gives "+05:30", and -210 gives "-03:30".
    const Case cases[] = {
        {"Zero", DateTimeOffset(), "0001-01-01T00:00:00+00:00"},
        {"NoFraction", DateTimeOffset::FromParts(2025, 5, 1, 8, 0, 0), "2025-05-01T08:00:00+00:00"},
        {"HalfSecond", DateTimeOffset::FromParts(2025, 5, 2, 17, 45, 12, 5'000'000), "2025-05-02T17:45:12.5+00:00"},
        {"SevenDigits", DateTimeOffset::FromParts(2025, 5, 14, 9, 21, 7, 4'411'832), "2025-05-14T09:21:07.4411832+00:00"},
        {"OneTick", DateTimeOffset::FromParts(2025, 1, 1, 0, 0, 0, 1), "2025-01-01T00:00:00.0000001+00:00"},
        {"PositiveOffset", DateTimeOffset::FromParts(2024, 2, 29, 23, 59, 59, 0, 5 * 60 + 30), "2024-02-29T23:59:59+05:30"},
        {"NegativeOffset", DateTimeOffset::FromParts(1999, 12, 31, 1, 2, 3, 0, -(3 * 60 + 30)), "1999-12-31T01:02:03-03:30"},
        {"Largest", DateTimeOffset(DateTimeOffset::MaxTicks, 0), "9999-12-31T23:59:59.9999999+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.ToIsoString(), c.expected);
        // The written text must also read back to an equal value, offset included.
        EXPECT_EQ(DateTimeOffset::TryParseIso(c.expected), c.value);
    }
}

TEST(JsonDateTimeOffsetTests, ParsesTheAcceptedIsoForms) {
    // POSIX zone strings count the offset westwards, hence the minus sign for a zone in the east.
    ScopedTimeZone zone("XYZ-2"); // two hours east of UTC, no daylight saving
    struct Case {
        const char* text;
        std::optional<const char*> expected; // written form, nullopt when refused
    };
    // Seconds may be left out, and so may the whole time, which then is midnight. Digits past the
    // seventh are cut, not rounded: ".123456789" becomes ".1234567". An offset may be hours alone
    // and reaches 14:00 at most, so "+14:01" is refused. Texts without an offset take the +02:00
    // of the zone set above. Letters must be upper case, and surrounding spaces are refused.
    const Case cases[] = {
        {"2025-05-01T08:00:00+00:00", "2025-05-01T08:00:00+00:00"},
        {"2025-05-01T08:00:00Z", "2025-05-01T08:00:00+00:00"},
        {"2025-05-01T08:00Z", "2025-05-01T08:00:00+00:00"},
        {"2025-05-01T08:00:00.5-01", "2025-05-01T08:00:00.5-01:00"},
        {"2025-05-01T08:00:00.123456789+14:00", "2025-05-01T08:00:00.1234567+14:00"},
        {"2025-05-01T08:00:00.1+05:45", "2025-05-01T08:00:00.1+05:45"},
        {"2025-05-01T08:00:00", "2025-05-01T08:00:00+02:00"},
        {"2025-05-01T08:00", "2025-05-01T08:00:00+02:00"},
        {"2025-05-01", "2025-05-01T00:00:00+02:00"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
        {"", std::nullopt},
        {"2025-5-01", std::nullopt},
        {"2025-05-01T", std::nullopt},
        {"2025-05-01T08", std::nullopt},
        {"2025-05-01 08:00:00Z", std::nullopt},
        {"2025-05-01t08:00:00Z", std::nullopt},
        {"2025-05-01T08:00:00z", std::nullopt},
        {"2025-05-01T08:00:00.", std::nullopt},
        {"2025-05-01T08:00:00.Z", std::nullopt},
        {"2025-05-01T08:00.5Z", std::nullopt},
        {"2025-05-01T08:00:00+1", std::nullopt},
        {"2025-05-01T08:00:00+14:01", std::nullopt},
        {"2025-05-01T08:00:00+15:00", std::nullopt},
        {"2025-05-01T08:00:00+01:60", std::nullopt},
        {"2025-05-01T08:00:00+00:00 ", std::nullopt},
        {" 2025-05-01T08:00:00Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-00-01T00:00:00Z", std::nullopt},
        {"2025-04-31T00:00:00Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
        {"2025-05-01T24:00:00Z", std::nullopt},
        {"2025-05-01T23:60:00Z", std::nullopt},
        {"2025-05-01T23:59:60Z", std::nullopt},
        {"0001-01-01T00:00:00+01:00", std::nullopt}, // before the first representable instant
        {"9999-12-31T23:59:59-01:00", std::nullopt}, // after the last one
        {"+2025-05-01", std::nullopt},
        {"20250501T080000Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = DateTimeOffset::TryParseIso(c.text);
        if (c.expected) {
            // Stops the test here if nothing was parsed, because the next line dereferences the
            // result.
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->ToIsoString(), *c.expected);
        } else {
            EXPECT_FALSE(parsed.has_value());
        }
    }
}

TEST(JsonDateTimeOffsetTests, LocalTimeTakesTheZoneOffsetOfThatDate) {
    // One hour east of UTC in winter and two in summer, with summer time from the last Sunday of
    // March to the last Sunday of October. January must therefore give +01:00 and July +02:00,
    // whatever the date on which the test runs.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(DateTimeOffset::TryParseIso("2025-01-15T12:00:00")->ToIsoString(), "2025-01-15T12:00:00+01:00");
    EXPECT_EQ(DateTimeOffset::TryParseIso("2025-07-15T12:00:00")->ToIsoString(), "2025-07-15T12:00:00+02:00");
}

TEST(JsonDateTimeOffsetTests, UtcNowIsTheSystemClockInUtc) {
    const auto before = std::chrono::system_clock::now();
    const DateTimeOffset now = DateTimeOffset::UtcNow();
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(now.OffsetMinutes(), 0);
    // The system clock may be finer than the 100 ns ticks, so the bounds on both sides leave a
    // microsecond for rounding.
    EXPECT_LE(std::chrono::time_point_cast<std::chrono::microseconds>(before), now.ToSystemClock() + std::chrono::microseconds(1));
    EXPECT_GE(after + std::chrono::microseconds(1), now.ToSystemClock());
    EXPECT_GE(now.Year(), 2024);
}

TEST(JsonDateTimeOffsetTests, KeepsClockReadingAndOffsetApart) {
    // The parts are the local reading: 11:21:07 at 120 minutes east is 09:21:07 in UTC. Year,
    // Month, Day and Hour return that reading unshifted.
    const auto value = DateTimeOffset::FromParts(2025, 5, 14, 11, 21, 7, 0, 120);
    EXPECT_EQ(value.Year(), 2025);
    EXPECT_EQ(value.Month(), 5);
    EXPECT_EQ(value.Day(), 14);
    EXPECT_EQ(value.Hour(), 11);
    EXPECT_EQ(value.ToUniversalTime().ToIsoString(), "2025-05-14T09:21:07+00:00");
    EXPECT_EQ(value.UtcTicks(), value.ToUniversalTime().Ticks());
    // Code that wants to know whether two values are the same instant has to compare UtcTicks, as
    // equality also looks at the reading and offset.
    EXPECT_NE(value, value.ToUniversalTime()); // same instant, different reading
    const auto unixEpoch = DateTimeOffset::FromSystemClock(std::chrono::system_clock::time_point{});
    EXPECT_EQ(unixEpoch.ToIsoString(), "1970-01-01T00:00:00+00:00");
}

TEST(JsonDateTimeOffsetTests, RefusesUnrepresentableValues) {
    EXPECT_THROW(DateTimeOffset::FromParts(2025, 2, 29, 0, 0, 0), ArgumentException);
    // 15 * 60 = 900 minutes is beyond the 14 hours allowed, though the date itself is valid.
    EXPECT_THROW(DateTimeOffset::FromParts(2025, 1, 1, 0, 0, 0, 0, 15 * 60), ArgumentException);
    EXPECT_THROW(DateTimeOffset(-1, 0), ArgumentException);
    // The reading is the first representable one, but an offset of 60 minutes puts its UTC instant
    // an hour before that.
    EXPECT_THROW(DateTimeOffset(0, 60), ArgumentException);
}
