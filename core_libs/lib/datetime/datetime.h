// Calendar arithmetic in UTC and ISO 8601 text for the clock driver, the time
// endpoints and the shell's date command. Pure functions without state: any thread.
// Time zones and local time belong to the time service, not here.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct {
    uint16_t year;
    uint8_t month;      // 1..12
    uint8_t dayofmonth; // 1..31
    uint8_t dayofweek;  // 1 Monday .. 7 Sunday
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} DateTime;

// "YYYY-MM-DDThh:mm:ss+hh:mm" with its terminator, and some room.
#define DATETIME_TIMESTAMP_TEXT_SIZE 27

bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
// 0 for a month outside 1..12.
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

// Seconds (milliseconds) since 1970-01-01T00:00:00 UTC of a UTC date-time; a
// date-time before 1970 gives 0. The day of the week is not read.
uint64_t datetime_datetime_to_timestamp(const DateTime* datetime);
uint64_t datetime_datetime_to_timestamp_ms(const DateTime* datetime, uint16_t milliseconds);

// UTC date-time of a timestamp, day of the week included.
void datetime_timestamp_to_datetime(uint64_t timestamp, DateTime* datetime);
void datetime_timestamp_ms_to_datetime(uint64_t timestamp_ms, DateTime* datetime);

// Writes a local date-time and its UTC offset, in minutes east of UTC, as
// "YYYY-MM-DDThh:mm:ss+hh:mm". The buffer should hold DATETIME_TIMESTAMP_TEXT_SIZE
// bytes; a smaller one gets a cut but terminated text.
void datetime_format_timestamp(const DateTime* local, int16_t offset_minutes, char* buffer, size_t buffer_size);

// Parses an ISO 8601 date and time with an offset ("2025-03-01T12:00:00+02:00",
// "20250301T120000Z", ...) into UTC. False, with `datetime` untouched, for anything
// malformed, out of range, or before 1970 once converted to UTC.
bool datetime_parse_timestamp(const char* text, DateTime* datetime);
