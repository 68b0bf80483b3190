/*
 * Tests the datetime functions: leap rules and month lengths, both timestamp directions against a
 * table of known instants and a day-by-day sweep, offset formatting, accepted and rejected ISO
 * 8601 inputs, and a format-then-parse round trip. Expected date-times are compared as formatted
 * text, so a change to the format touches nearly every test. The weekday is checked on its own
 * because the text leaves it out. The helpers make and format carry most cases.
 */
#include "datetime/datetime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// dayofweek stays 0: the conversion to a timestamp does not read it, and format does not print it.
DateTime make(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    DateTime datetime = {};
    datetime.year = year;
    datetime.month = month;
    datetime.dayofmonth = day;
    datetime.hour = hour;
    datetime.minute = minute;
    datetime.second = second;
    return datetime;
}

// Expected date-times are compared as this text, so all fields but the weekday are checked at
// once; the default offset 0 prints "+00:00".
std::string format(const DateTime& datetime, int16_t offset_minutes = 0) {
    char text[DATETIME_TIMESTAMP_TEXT_SIZE];
    datetime_format_timestamp(&datetime, offset_minutes, text, sizeof(text));
    return text;
}

TEST(DateTime, LeapYearsAndMonthLengths) {
    struct Case {
        uint16_t year;
        bool leap;
    };
    // Covers each rule: divisible by 4, by 100 but not by 400 (1900, 2100), and by 400 (2000,
    // 2400).
    for(const Case& c : {Case{2000, true}, Case{2024, true}, Case{1900, false}, Case{2100, false}, Case{2023, false},
            Case{1972, true}, Case{2400, true}}) {
        EXPECT_EQ(datetime_is_leap_year(c.year), c.leap) << c.year;
        EXPECT_EQ(datetime_get_days_per_year(c.year), c.leap ? 366 : 365) << c.year;
    }
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 1), 31);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
    EXPECT_EQ(datetime_get_days_per_month(true, 4), 30);
    // Regression: months outside 1..12 read past the table.
    EXPECT_EQ(datetime_get_days_per_month(false, 0), 0);
    EXPECT_EQ(datetime_get_days_per_month(true, 13), 0);
    EXPECT_EQ(datetime_get_days_per_month(true, 255), 0);
}

TEST(DateTime, TimestampConversionsAgree) {
    struct Case {
        uint64_t timestamp;
        DateTime utc;
        uint8_t dayofweek;
    };
    // Each row checks both directions and the weekday, 1 Monday to 7 Sunday. The rows sit around
    // the epoch, leap days, year ends and the 2100 century, which is not a leap year.
    const Case cases[] = {
        {0, make(1970, 1, 1, 0, 0, 0), 4},
        {86399, make(1970, 1, 1, 23, 59, 59), 4},
        {951782400, make(2000, 2, 29, 0, 0, 0), 2},
        {951868799, make(2000, 2, 29, 23, 59, 59), 2},
        {1709251199, make(2024, 2, 29, 23, 59, 59), 4},
        {1735689599, make(2024, 12, 31, 23, 59, 59), 2},
        {1735689600, make(2025, 1, 1, 0, 0, 0), 3},
        {1740830400, make(2025, 3, 1, 12, 0, 0), 6},
        {1741564800, make(2025, 3, 10, 0, 0, 0), 1},
        {1741478400, make(2025, 3, 9, 0, 0, 0), 7},
        // Beyond 2038: the signed 32-bit second count has run out by then.
        {2147483648ULL, make(2038, 1, 19, 3, 14, 8), 2},
        {4102444800ULL, make(2100, 1, 1, 0, 0, 0), 5},
        {4107542400ULL, make(2100, 3, 1, 0, 0, 0), 1},
    };
    for(const Case& c : cases) {
        DateTime datetime;
        datetime_timestamp_to_datetime(c.timestamp, &datetime);
        EXPECT_EQ(format(datetime), format(c.utc)) << c.timestamp;
        EXPECT_EQ(datetime.dayofweek, c.dayofweek) << c.timestamp;
        EXPECT_EQ(datetime_datetime_to_timestamp(&c.utc), c.timestamp) << format(c.utc);

        // The extra 999 ms are dropped, so the date-time is the same as for the whole second.
        datetime_timestamp_ms_to_datetime(c.timestamp * 1000 + 999, &datetime);
        EXPECT_EQ(format(datetime), format(c.utc));
        EXPECT_EQ(datetime_datetime_to_timestamp_ms(&c.utc, 250), c.timestamp * 1000 + 250);
    }

    // Every day for some centuries round-trips and the weekday steps by one.
    DateTime previous;
    datetime_timestamp_to_datetime(0, &previous);
    // 200*366 = 73200 days, about two centuries from 1970. The 3723 s add 01:02:03, so the time
    // fields are checked as well.
    for(uint64_t day = 1; day < 200U * 366U; day++) {
        DateTime datetime;
        uint64_t timestamp = day * 86400 + 3723;
        datetime_timestamp_to_datetime(timestamp, &datetime);
        ASSERT_EQ(datetime_datetime_to_timestamp(&datetime), timestamp);
        // Sunday (7) wraps to Monday: 7%7+1 = 1.
        ASSERT_EQ(datetime.dayofweek, previous.dayofweek % 7 + 1);
        ASSERT_GE(datetime.dayofmonth, 1);
        ASSERT_LE(
            datetime.dayofmonth, datetime_get_days_per_month(datetime_is_leap_year(datetime.year), datetime.month));
        previous = datetime;
    }

    // One second before the epoch clamps to 0 rather than wrapping.
    DateTime before_epoch = make(1969, 12, 31, 23, 59, 59);
    EXPECT_EQ(datetime_datetime_to_timestamp(&before_epoch), 0U);
}

TEST(DateTime, FormatWritesTheOffsetSign) {
    DateTime local = make(2025, 3, 1, 12, 5, 9);
    EXPECT_EQ(format(local, 120), "2025-03-01T12:05:09+02:00");
    EXPECT_EQ(format(local, 0), "2025-03-01T12:05:09+00:00");
    EXPECT_EQ(format(local, -300), "2025-03-01T12:05:09-05:00");
    // 345 minutes gives 345/60 = 5 hours and 345%60 = 45 minutes.
    EXPECT_EQ(format(local, 345), "2025-03-01T12:05:09+05:45");
    // Offsets of less than an hour west of UTC keep their sign.
    EXPECT_EQ(format(local, -30), "2025-03-01T12:05:09-00:30");
    // Years under 1000 are zero-padded to four digits, and -570 is 9 h 30 min west of UTC.
    EXPECT_EQ(format(make(987, 1, 2, 3, 4, 5), -570), "0987-01-02T03:04:05-09:30");

    // Eleven bytes hold the ten date characters and the terminator, so the cut falls right after
    // the date.
    char small[11];
    datetime_format_timestamp(&local, 0, small, sizeof(small));
    EXPECT_STREQ(small, "2025-03-01");
}

TEST(DateTime, ParseAcceptedForms) {
    struct Case {
        const char* text;
        const char* utc;
        uint8_t dayofweek;
    };
    // Each row gives the input, its UTC instant as text and the weekday of that UTC date. The rows
    // cover basic and extended forms, 'Z', hour-only offsets, and offsets that move the date
    // across a day, a month or back onto the epoch.
    const Case cases[] = {
        {"2025-03-01T12:00:00+02:00", "2025-03-01T10:00:00+00:00", 6},
        {"20250301T120000+0200", "2025-03-01T10:00:00+00:00", 6},
        {"2025-03-01T12:00:00+02", "2025-03-01T10:00:00+00:00", 6},
        {"2025-03-01T120000+0200", "2025-03-01T10:00:00+00:00", 6},
        {"20250301T12:00:00Z", "2025-03-01T12:00:00+00:00", 6},
        {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00+00:00", 6},
        {"2025-03-01T12:00:00-00:00", "2025-03-01T12:00:00+00:00", 6},
        // Regression: a negative offset under one hour lost its sign.
        {"2025-03-01T12:00:00-00:30", "2025-03-01T12:30:00+00:00", 6},
        {"2025-03-01T23:45:00-0030", "2025-03-02T00:15:00+00:00", 7},
        {"2025-03-01T01:00:00+05:30", "2025-02-28T19:30:00+00:00", 5},
        {"2024-02-29T23:59:59-23:59", "2024-03-01T23:58:59+00:00", 5},
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00", 4},
        {"1970-01-01T00:30:00+00:30", "1970-01-01T00:00:00+00:00", 4},
        {"1969-12-31T23:00:00-01:00", "1970-01-01T00:00:00+00:00", 4},
        {"2106-02-07T06:28:16Z", "2106-02-07T06:28:16+00:00", 7},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00", 5},
    };
    for(const Case& c : cases) {
        DateTime datetime = {};
        ASSERT_TRUE(datetime_parse_timestamp(c.text, &datetime)) << c.text;
        EXPECT_EQ(format(datetime), c.utc) << c.text;
        EXPECT_EQ(datetime.dayofweek, c.dayofweek) << c.text;
    }
}

TEST(DateTime, ParseRejects) {
    const char* const cases[] = {
        "",
        "2025-03-01",
        "2025-0301T12:00:00Z", // separator after the year only
        "202503-01T12:00:00Z", // separator after the month only
        "2025-03-01T12:0000Z", // mixed time separators
        "2025-03-01T1200:00Z",
        "2025-03-01 12:00:00Z", // no 'T'
        "2025-03-01t12:00:00Z",
        "2025-03-01T12:00:00", // offset missing
        "2025-03-01T12:00:00z",
        "2025-03-01T12:00:00+2",
        "2025-03-01T12:00:00+02:",
        "2025-03-01T12:00:00+020",
        "2025-03-01T12:00:00+02:0",
        "2025-03-01T12:00:00Z ", // anything after the offset
        "2025-03-01T12:00:00+02:00x",
        "2025-03-01T12:00:00+0200Z",
        "2025-03-01T12:00:00.123Z",
        "2025-13-01T12:00:00Z", // fields out of range
        "2025-00-01T12:00:00Z",
        "2025-03-00T12:00:00Z",
        "2025-04-31T12:00:00Z",
        "2025-02-29T12:00:00Z",
        "1900-02-29T12:00:00Z",
        "2025-03-01T24:00:00Z",
        "2025-03-01T12:60:00Z",
        "2025-03-01T12:00:60Z",
        // Regression: offsets were not range-checked and set a wrong clock.
        "2025-03-01T12:00:00+99:99",
        "2025-03-01T12:00:00+24:00",
        "2025-03-01T12:00:00-12:60",
        // Regression: instants before 1970 wrapped around to far-future times.
        "1970-01-01T00:00:00+01:00",
        "1969-12-31T23:59:59Z",
        "0000-01-01T00:00:00Z",
        "2O25-03-01T12:00:00Z",
        "+025-03-01T12:00:00Z",
    };
    for(const char* text : cases) {
        // The date-time is filled with known values first, so the check below proves that a failed
        // parse leaves it untouched.
        DateTime datetime = make(2001, 2, 3, 4, 5, 6);
        EXPECT_FALSE(datetime_parse_timestamp(text, &datetime)) << '"' << text << '"';
        EXPECT_EQ(format(datetime), "2001-02-03T04:05:06+00:00") << text;
    }
    DateTime datetime;
    // A null text is rejected before anything is read.
    EXPECT_FALSE(datetime_parse_timestamp(nullptr, &datetime));
}

TEST(DateTime, FormattedTextParsesBack) {
    // Offsets run from -12:00 (-720) to +14:00 (840) and include a half-hour offset west of UTC.
    for(int16_t offset : {0, 60, -60, -30, 330, 840, -720}) {
        for(uint64_t timestamp : {86400ULL * 365, 1740830400ULL, 4102444799ULL}) {
            DateTime local;
            // The local date-time is the UTC instant shifted east by the offset. Formatting it
            // with that offset and parsing it back must give the original timestamp.
            datetime_timestamp_to_datetime(timestamp + static_cast<int64_t>(offset) * 60, &local);
            std::string text = format(local, offset);
            DateTime utc;
            ASSERT_TRUE(datetime_parse_timestamp(text.c_str(), &utc)) << text;
            EXPECT_EQ(datetime_datetime_to_timestamp(&utc), timestamp) << text;
        }
    }
}

} // namespace
