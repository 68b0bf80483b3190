// Battery calibration: voltage curves over charge, one per battery current bucket,
// and the charge estimate drawn from them. Pure functions apart from
// power_bat_cal_load, which reads a file through the storage service; power service
// thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "storage/storage.h"

typedef struct {
    const int32_t* curves;   // current_points curves of percent_points mV each
    uint16_t percent_points; // P: evenly spaced from 0 % to 100 %
    uint16_t current_points; // K: buckets from -current_range to +current_range
    uint16_t current_range;  // R, mA
    uint16_t tolerance;      // percent, informational
    bool is_in_flash;        // the built-in table, never freed
} PowerBatCalibration;

#define POWER_BAT_CAL_HEADER_SIZE 16
// Bounds a file must meet; the built-in table sits well inside them.
#define POWER_BAT_CAL_PERCENT_POINTS_MIN 4
#define POWER_BAT_CAL_PERCENT_POINTS_MAX 101
#define POWER_BAT_CAL_CURRENT_POINTS_MAX 101
#define POWER_BAT_CAL_CURRENT_RANGE_MAX 10000

typedef enum {
    PowerBatCalOk = 0,
    PowerBatCalErrorOpen,
    PowerBatCalErrorHeader, // short header, or too few percent points
    PowerBatCalErrorSignature,
    PowerBatCalErrorVersion,
    PowerBatCalErrorBounds, // current points, range or points out of bounds
    PowerBatCalErrorCurves, // short curve data
} PowerBatCalStatus;

typedef struct {
    uint8_t percent;     // index * 100 / (P - 1)
    uint8_t percent_low; // neighbouring points, for the trace
    uint8_t percent_high;
    int32_t bucket;
    bool out_of_range; // the current fell outside the table and was clamped
    int32_t delta_mv;  // nearest point minus the (adjusted) voltage
} PowerChargeEstimate;

const PowerBatCalibration* power_bat_cal_builtin(void);

// Decodes a whole calibration file image. On success *out is a new calibration
// to release with power_bat_cal_free; on failure *out is untouched. `version` is
// set when the header got that far (for the log line).
PowerBatCalStatus power_bat_cal_parse(const uint8_t* data, size_t size, PowerBatCalibration** out, uint8_t* version);
// Reads and decodes a file by device path; logs one line for any failure. Without
// a storage service the file counts as missing.
PowerBatCalibration* power_bat_cal_load(Storage* storage, const char* path);
// The built-in table is left alone.
void power_bat_cal_free(const PowerBatCalibration* calibration);

void power_bat_cal_estimate(
    const PowerBatCalibration* calibration, int32_t millivolts, int32_t milliamperes, PowerChargeEstimate* estimate);
// Percent 0..100; logs the trace line.
int32_t power_get_battery_charge(const PowerBatCalibration* calibration, int32_t millivolts, int32_t milliamperes);
