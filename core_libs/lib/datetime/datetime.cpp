// Day counts use the proleptic Gregorian calendar in closed form, so conversions
// take the same time for any timestamp and never walk a table with a bad index.
#include "datetime/datetime.h"

#include <stdio.h>

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Row 0 is a common year and row 1 a leap year; callers pick the row and must keep the month in
// 1..12.
constexpr uint8_t kDaysPerMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Days from 1970-01-01 to the given date; negative before it. Eras of 400 years
// repeat exactly, which keeps the arithmetic small.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, so January and February belong to the year before and
    // February's leap day is the last day of that year; 2024-02-10 is worked as year 2023.
    year -= month <= 2;
    // Rounds toward minus infinity: year -1 gives era -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // Day of a March-based year: March 1 is 0, and (153*m+2)/5 sums the 31/30 month pattern, so
    // April (m=1) gives 31.
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era is 146097 days. For 1970-01-01 the sum before the last term is exactly 719468, so
    // that term moves day 0 to 1970-01-01.
    return era * 146097 + day_of_era - 719468;
}

void civil_from_days(int64_t days, int64_t* year, uint8_t* month, uint8_t* day) {
    // Moves day 0 to the March 1 that begins era 0, undoing the last step of days_from_civil.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    // Takes out the leap days of each 4-, 100- and 400-year cycle so that a plain division by 365
    // gives the year of the era, 0..399.
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months are counted from March here: 0 is March and 11 is February. The year gains one below
    // for January and February, undoing the shift in days_from_civil.
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;
    *day = static_cast<uint8_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    *month = static_cast<uint8_t>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    *year = year_of_era + era * 400 + (*month <= 2);
}

// Reads exactly `count` decimal digits.
bool parse_digits(const char** cursor, int count, int* value) {
    // On any non-digit, the terminator included, it returns false with cursor and value untouched,
    // so it never reads past the end of the text.
    int result = 0;
    for(int i = 0; i < count; i++) {
        char c = (*cursor)[i];
        if(c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    *cursor += count;
    *value = result;
    return true;
}

bool accept(const char** cursor, char c) {
    if(**cursor != c) return false;
    (*cursor)++;
    return true;
}

// Three two-digit (or four-digit first) fields, either all separated by
// `separator` or not at all.
bool parse_triplet(const char** cursor, int first_digits, char separator, int* a, int* b, int* c) {
    if(!parse_digits(cursor, first_digits, a)) return false;
    // Whether the first separator is present decides the rest: "2025-0301" takes the '-' and then
    // fails for want of the second one.
    bool separated = accept(cursor, separator);
    if(!parse_digits(cursor, 2, b)) return false;
    if(separated && !accept(cursor, separator)) return false;
    return parse_digits(cursor, 2, c);
}

// "Z", or a sign with two hour digits and optionally two minute digits, with or
// without ':'. Yields minutes east of UTC.
bool parse_offset(const char** cursor, int* offset_minutes) {
    if(accept(cursor, 'Z')) {
        *offset_minutes = 0;
        return true;
    }
    int sign;
    if(accept(cursor, '+')) {
        sign = 1;
    } else if(accept(cursor, '-')) {
        sign = -1;
    } else {
        return false;
    }
    int hours;
    int minutes = 0;
    // Hours need two digits. Minutes are optional, but if a ':' or a digit follows, exactly two
    // more digits must come, so "+020" and "+02:" fail.
    if(!parse_digits(cursor, 2, &hours)) return false;
    if(accept(cursor, ':')) {
        if(!parse_digits(cursor, 2, &minutes)) return false;
    } else if(**cursor >= '0' && **cursor <= '9') {
        if(!parse_digits(cursor, 2, &minutes)) return false;
    }
    if(hours > 23 || minutes > 59) return false;
    *offset_minutes = sign * (hours * 60 + minutes);
    return true;
}

} // namespace

bool datetime_is_leap_year(uint16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return datetime_is_leap_year(year) ? 366 : 365;
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    if(month < 1 || month > 12) return 0;
    return kDaysPerMonth[leap_year ? 1 : 0][month - 1];
}

uint64_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    // Computed in signed 64 bits, so a date before 1970 comes out negative and is clamped to 0.
    int64_t seconds = days_from_civil(datetime->year, datetime->month, datetime->dayofmonth) * kSecondsPerDay +
                      datetime->hour * 3600 + datetime->minute * 60 + datetime->second;
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

uint64_t datetime_datetime_to_timestamp_ms(const DateTime* datetime, uint16_t milliseconds) {
    return datetime_datetime_to_timestamp(datetime) * 1000U + milliseconds;
}

void datetime_timestamp_to_datetime(uint64_t timestamp, DateTime* datetime) {
    // A uint64 count divided by 86400 fits in int64, so days is never negative here.
    const int64_t days = static_cast<int64_t>(timestamp / kSecondsPerDay);
    const uint32_t second_of_day = static_cast<uint32_t>(timestamp % kSecondsPerDay);
    int64_t year;
    civil_from_days(days, &year, &datetime->month, &datetime->dayofmonth);
    datetime->year = static_cast<uint16_t>(year);
    // 1970-01-01 was a Thursday, day 4 when Monday is 1.
    datetime->dayofweek = static_cast<uint8_t>((days + 3) % 7 + 1);
    datetime->hour = static_cast<uint8_t>(second_of_day / 3600);
    datetime->minute = static_cast<uint8_t>(second_of_day / 60 % 60);
    datetime->second = static_cast<uint8_t>(second_of_day % 60);
}

void datetime_timestamp_ms_to_datetime(uint64_t timestamp_ms, DateTime* datetime) {
    datetime_timestamp_to_datetime(timestamp_ms / 1000U, datetime);
}

void datetime_format_timestamp(const DateTime* local, int16_t offset_minutes, char* buffer, size_t buffer_size) {
    if(buffer_size == 0) return;
    char sign = offset_minutes < 0 ? '-' : '+';
    // The sign comes from offset_minutes itself, not from the hour field, so -30 prints "-00:30".
    unsigned magnitude = static_cast<unsigned>(offset_minutes < 0 ? -offset_minutes : offset_minutes);
    char offset[16];
    snprintf(offset, sizeof(offset), "%c%02u:%02u", sign, magnitude / 60, magnitude % 60);
    // snprintf cuts the output to buffer_size and terminates it: an 11-byte buffer gets the date
    // alone.
    snprintf(buffer, buffer_size, "%04hu-%02hhu-%02hhuT%02hhu:%02hhu:%02hhu%6s", local->year, local->month,
        local->dayofmonth, local->hour, local->minute, local->second, offset);
}

bool datetime_parse_timestamp(const char* text, DateTime* datetime) {
    if(!text) return false;
    const char* cursor = text;
    int year, month, day, hour, minute, second, offset_minutes;
    // Nothing is written to datetime until every check has passed.
    if(!parse_triplet(&cursor, 4, '-', &year, &month, &day)) return false;
    if(!accept(&cursor, 'T')) return false;
    if(!parse_triplet(&cursor, 2, ':', &hour, &minute, &second)) return false;
    if(!parse_offset(&cursor, &offset_minutes)) return false;
    if(*cursor != '\0') return false;

    if(month < 1 || month > 12) return false;
    if(day < 1 || day > datetime_get_days_per_month(
                            datetime_is_leap_year(static_cast<uint16_t>(year)), static_cast<uint8_t>(month))) {
        return false;
    }
    if(hour > 23 || minute > 59 || second > 59) return false;

    // Subtracting the offset gives UTC: 12:00 at +02:00 is 10:00 UTC.
    int64_t utc = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second -
                  static_cast<int64_t>(offset_minutes) * 60;
    // The clock counts from 1970; an earlier instant has no timestamp.
    if(utc < 0) return false;
    datetime_timestamp_to_datetime(static_cast<uint64_t>(utc), datetime);
    return true;
}
