// Battery calibration: built-in table, file decoding with bounds, charge estimate.
#include "power/power_bat_cal.h"

#include <string.h>

#include "mivo/core/core.h"
#include "storage/storage.h"

#define TAG "PowerSoc"

namespace {

// The built-in table has 21 points per curve, 0 % to 100 % in 5 % steps, and 21 current buckets
// from -3000 mA to +3000 mA, 300 mA apart.
constexpr uint16_t kBuiltinPoints = 21;
constexpr uint16_t kBuiltinCurves = 21;

// Measured curves at -3000 mA, 0 mA and +3000 mA; the buckets between them are
// interpolated linearly.
constexpr int32_t kAnchorDischarge[kBuiltinPoints] = {2643, 2738, 2849, 2956, 3034, 3094, 3141, 3190, 3239, 3288, 3336,
    3384, 3419, 3472, 3512, 3560, 3609, 3649, 3678, 3705, 3893};
constexpr int32_t kAnchorRest[kBuiltinPoints] = {3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755, 3801,
    3845, 3884, 3924, 3974, 4020, 4056, 4076, 4094, 4173};
constexpr int32_t kAnchorCharge[kBuiltinPoints] = {3433, 3737, 3787, 3807, 3833, 3859, 3885, 3904, 3925, 3950, 3980,
    4008, 4032, 4053, 4077, 4104, 4133, 4151, 4160, 4182, 4213};

// Wrapped in a struct so that a constexpr function can build and return the whole array.
struct BuiltinCurves {
    int32_t mv[kBuiltinCurves * kBuiltinPoints];
};

// Computes a + (b - a) * step / steps with the division rounded half away from zero; for a = 3336,
// b = 3755, step 5 and steps 10, 2095 rounds to 210, giving 3546.
constexpr int32_t lerp_rounded(int32_t a, int32_t b, int32_t step, int32_t steps) {
    int32_t numerator = (b - a) * step;
    int32_t rounded = numerator >= 0 ? (numerator + steps / 2) / steps : -((-numerator + steps / 2) / steps);
    return a + rounded;
}

// Buckets 0..10 run from the discharge curve to the rest curve and 10..20 from rest to charge, so
// bucket 10 is exactly the rest curve and buckets 0 and 20 are the outer anchors. Values are
// stored bucket-major: point p of bucket b sits at b * 21 + p.
constexpr BuiltinCurves make_builtin() {
    BuiltinCurves curves{};
    constexpr int32_t half = kBuiltinCurves / 2;
    for(int32_t bucket = 0; bucket < kBuiltinCurves; bucket++) {
        for(int32_t point = 0; point < kBuiltinPoints; point++) {
            int32_t value = bucket <= half
                                ? lerp_rounded(kAnchorDischarge[point], kAnchorRest[point], bucket, half)
                                : lerp_rounded(kAnchorRest[point], kAnchorCharge[point], bucket - half, half);
            curves.mv[bucket * kBuiltinPoints + point] = value;
        }
    }
    return curves;
}

// Evaluated at compile time, so no code runs to build the table.
constexpr BuiltinCurves kBuiltin = make_builtin();

// Range 3000 mA and tolerance 10 %, with is_in_flash set so that power_bat_cal_free leaves the
// table alone.
const PowerBatCalibration kBuiltinCalibration = {kBuiltin.mv, kBuiltinPoints, kBuiltinCurves, 3000, 10, true};

// Exactly seven bytes with no terminator, compared with memcmp against the file's first seven
// bytes.
constexpr char kSignature[7] = {'q', 'o', 'r', 'b', 'c', 'a', 'l'};

// Little-endian: the first byte is the low one.
uint16_t le16(const uint8_t* data) {
    return (uint16_t)(data[0] | (data[1] << 8));
}

// Fields are filled in file order, so after a rejection the fields read so far are still set,
// which the bounds log line relies on.
struct Header {
    uint8_t version;
    uint16_t tolerance;
    uint16_t current_range;
    uint16_t percent_points;
    uint16_t current_points;
};

// Byte layout: 0..6 signature, 7 version (only 0 is accepted), then little-endian tolerance,
// current range, P and K at 8, 10, 12 and 14. The size test comes first, so a short or empty image
// is never read; too few percent points is reported as ErrorHeader before the bound checks run.
PowerBatCalStatus parse_header(const uint8_t* data, size_t size, Header* header) {
    if(size < POWER_BAT_CAL_HEADER_SIZE) return PowerBatCalErrorHeader;
    if(memcmp(data, kSignature, sizeof(kSignature)) != 0) return PowerBatCalErrorSignature;
    header->version = data[7];
    if(header->version != 0) return PowerBatCalErrorVersion;
    header->tolerance = le16(&data[8]);
    header->current_range = le16(&data[10]);
    header->percent_points = le16(&data[12]);
    header->current_points = le16(&data[14]);
    if(header->percent_points < POWER_BAT_CAL_PERCENT_POINTS_MIN) return PowerBatCalErrorHeader;
    // Zero curves would index past the table, a zero range divides by zero, and
    // unbounded sizes would ask the heap for whatever the file claims.
    if(header->percent_points > POWER_BAT_CAL_PERCENT_POINTS_MAX || header->current_points == 0 ||
        header->current_points > POWER_BAT_CAL_CURRENT_POINTS_MAX || header->current_range == 0 ||
        header->current_range > POWER_BAT_CAL_CURRENT_RANGE_MAX) {
        return PowerBatCalErrorBounds;
    }
    return PowerBatCalOk;
}

// Each curve takes P + 4 bytes: two 16-bit start points, P - 4 one-byte differences and two 16-bit
// end points; for P = 8 and K = 3 that is 36 bytes after the header.
size_t curves_size(const Header& header) {
    return (size_t)header.current_points * (size_t)(header.percent_points + 4);
}

// Needs a header that passed parse_header and at least curves_size bytes at data. The calibration
// and its K * P values share one allocation, with the values right after the struct, so a single
// free releases both.
PowerBatCalibration* decode(const Header& header, const uint8_t* data) {
    size_t points = header.percent_points;
    size_t count = (size_t)header.current_points * points;
    auto* calibration = (PowerBatCalibration*)mivo_malloc(sizeof(PowerBatCalibration) + count * sizeof(int32_t));
    auto* mv = (int32_t*)(calibration + 1);
    for(size_t curve = 0; curve < header.current_points; curve++) {
        const uint8_t* in = data + curve * (points + 4);
        int32_t* out = mv + curve * points;
        out[0] = le16(&in[0]);
        out[1] = le16(&in[2]);
        // Points 2..P-3 each add a signed byte to the previous point, so one step spans -128..+127
        // mV; for example 3100 followed by +127 and then -127 gives 3227 and 3100.
        for(size_t point = 2; point + 2 < points; point++) {
            out[point] = out[point - 1] + (int8_t)in[4 + (point - 2)];
        }
        // The last two points are absolute, read after the P - 4 difference bytes, and need not
        // continue from the differences.
        out[points - 2] = le16(&in[points]);
        out[points - 1] = le16(&in[points + 2]);
    }
    calibration->curves = mv;
    calibration->percent_points = header.percent_points;
    calibration->current_points = header.current_points;
    calibration->current_range = header.current_range;
    calibration->tolerance = header.tolerance;
    calibration->is_in_flash = false;
    return calibration;
}

// Istep is 2R / K and %step is 100 / P, both truncated; R = 1200, K = 3 and P = 8 print 800 mA and
// 12 %.
void log_loaded(const PowerBatCalibration* calibration) {
    MIVO_LOG_I(TAG, "Loaded cal: -%hdmA<=I<=%hdmA, Istep=%hdmA, %%step=%hd%%, tol=+/-%hd%%",
        (short)calibration->current_range, (short)calibration->current_range,
        (short)(2 * calibration->current_range / calibration->current_points),
        (short)(100 / calibration->percent_points), (short)calibration->tolerance);
}

} // namespace

const PowerBatCalibration* power_bat_cal_builtin(void) {
    return &kBuiltinCalibration;
}

// The version byte is reported whenever eight bytes exist, even if the signature failed. The curve
// size test cannot underflow because a good header means size >= 16, and any bytes past the curves
// are ignored.
PowerBatCalStatus power_bat_cal_parse(const uint8_t* data, size_t size, PowerBatCalibration** out, uint8_t* version) {
    Header header{};
    PowerBatCalStatus status = parse_header(data, size, &header);
    if(version && size >= 8) *version = data[7];
    if(status != PowerBatCalOk) return status;
    if(size - POWER_BAT_CAL_HEADER_SIZE < curves_size(header)) return PowerBatCalErrorCurves;
    *out = decode(header, data + POWER_BAT_CAL_HEADER_SIZE);
    return PowerBatCalOk;
}

// Reads the 16-byte header first, uses its validated sizes to read exactly header plus curve
// bytes, then reparses that whole image; a short read leaves got below the needed size and is
// reported as ErrorCurves.
PowerBatCalibration* power_bat_cal_load(Storage* storage, const char* path) {
    File* file = storage ? storage_file_alloc(storage) : nullptr;
    // Never waits for another thread's handle: the service thread must not stall.
    if(file == nullptr ||
        !storage_file_open(file, path, FSAM_READ, (FS_OpenMode)(FSOM_OPEN_EXISTING | FSOM_NONBLOCKING))) {
        MIVO_LOG_E(TAG, "Failed to open file: %s", path);
        if(file) storage_file_free(file);
        return nullptr;
    }
    uint8_t header_data[POWER_BAT_CAL_HEADER_SIZE];
    // If fewer than 16 bytes are read, parse_header returns ErrorHeader.
    size_t got = storage_file_read(file, header_data, sizeof(header_data));
    Header header{};
    PowerBatCalStatus status = parse_header(header_data, got, &header);
    PowerBatCalibration* calibration = nullptr;
    if(status == PowerBatCalOk) {
        // The header's bounds keep this allocation small whatever the file says.
        size_t size = POWER_BAT_CAL_HEADER_SIZE + curves_size(header);
        auto* image = (uint8_t*)mivo_malloc(size);
        memcpy(image, header_data, POWER_BAT_CAL_HEADER_SIZE);
        got = POWER_BAT_CAL_HEADER_SIZE +
              storage_file_read(file, image + POWER_BAT_CAL_HEADER_SIZE, size - POWER_BAT_CAL_HEADER_SIZE);
        // decode copies the values into the calibration's own block, so the image can be freed at
        // once.
        status = power_bat_cal_parse(image, got, &calibration, nullptr);
        mivo_free(image);
    }
    storage_file_free(file);
    switch(status) {
    case PowerBatCalOk:
        log_loaded(calibration);
        break;
    case PowerBatCalErrorHeader:
        MIVO_LOG_E(TAG, "Incomplete header: %s", path);
        break;
    case PowerBatCalErrorSignature:
        MIVO_LOG_E(TAG, "Signature mismatch: %s", path);
        break;
    case PowerBatCalErrorVersion:
        MIVO_LOG_E(TAG, "Unsupported version: %s declares %hhu, we only support %d", path, header_data[7], 0);
        break;
    case PowerBatCalErrorBounds:
        // The header fields are all set here, because parse_header reads them before any bound
        // check.
        MIVO_LOG_E(TAG, "Out of bounds: %s (R=%u mA, P=%u, K=%u)", path, header.current_range, header.percent_points,
            header.current_points);
        break;
    case PowerBatCalErrorCurves:
    case PowerBatCalErrorOpen:
        MIVO_LOG_E(TAG, "Incomplete curves: %s", path);
        break;
    }
    // Null on any failure, after that failure's log line.
    return calibration;
}

// One free releases both the struct and its curves, because decode allocates them together.
void power_bat_cal_free(const PowerBatCalibration* calibration) {
    if(calibration && !calibration->is_in_flash) mivo_free((void*)calibration);
}

// Picks the curve for the current, then the point on it nearest the voltage. Needs P >= 2, K >= 1
// and R >= 1, which the file bounds and the built-in table meet.
void power_bat_cal_estimate(
    const PowerBatCalibration* calibration, int32_t millivolts, int32_t milliamperes, PowerChargeEstimate* estimate) {
    int32_t points = calibration->percent_points;
    int32_t half = calibration->current_points / 2;
    int32_t range = calibration->current_range;
    // Round half away from zero, in integers: h + h * mA / R.
    int64_t numerator = (int64_t)half * milliamperes;
    int64_t offset = numerator >= 0 ? (numerator + range / 2) / range : -((-numerator + range / 2) / range);
    // int64 keeps half * mA from overflowing. Built-in, with h = 10 and R = 3000: -149 mA gives
    // -1490, which rounds to 0, so bucket 10; -151 mA gives -1510, which rounds to -1, so bucket
    // 9.
    int64_t bucket = half + offset;
    estimate->out_of_range = false;
    // A clamped current still yields an estimate from the edge bucket, and out_of_range only
    // records the clamp; -5000 mA gives 10 - 17 = -7, clamped to 0.
    if(bucket < 0) {
        bucket = 0;
        estimate->out_of_range = true;
    } else if(bucket > calibration->current_points - 1) {
        bucket = calibration->current_points - 1;
        estimate->out_of_range = true;
    }
    // From 2 mA upward the voltage is lowered by 10 mV before the search; 1 mA counts as rest.
    if(milliamperes >= 2) millivolts -= 10;
    const int32_t* curve = calibration->curves + bucket * points;
    int32_t best = 0;
    int32_t best_distance = INT32_MAX;
    // Scans every point, so curves need not be monotonic; the strict < keeps the lower point on a
    // tie.
    for(int32_t point = 0; point < points; point++) {
        int32_t distance = curve[point] - millivolts;
        if(distance < 0) distance = -distance;
        if(distance < best_distance) {
            best = point;
            best_distance = distance;
        }
    }
    estimate->bucket = (int32_t)bucket;
    // Integer division truncates: with P = 4, point 1 gives 33; with P = 21, point 9 gives 45.
    estimate->percent = (uint8_t)(best * 100 / (points - 1));
    // Neighbours are clamped at the ends: best 0 gives a low of 0, and best P - 1 gives a high of
    // 100.
    estimate->percent_low = (uint8_t)((best > 0 ? best - 1 : 0) * 100 / (points - 1));
    estimate->percent_high = (uint8_t)((best < points - 1 ? best + 1 : best) * 100 / (points - 1));
    // Signed: positive when the chosen point lies above the adjusted voltage.
    estimate->delta_mv = curve[best] - millivolts;
}

// Gives the same estimate as power_bat_cal_estimate and adds a trace line with the range, bucket
// and delta.
int32_t power_get_battery_charge(const PowerBatCalibration* calibration, int32_t millivolts, int32_t milliamperes) {
    PowerChargeEstimate estimate{};
    power_bat_cal_estimate(calibration, millivolts, milliamperes, &estimate);
    MIVO_LOG_T(TAG, "%ldmV, %ldmA => %ld%% (%ld%%..%ld%%), Ibkt=%ld%s, ΔmV=%ld", (long)millivolts, (long)milliamperes,
        (long)estimate.percent, (long)estimate.percent_low, (long)estimate.percent_high, (long)estimate.bucket,
        estimate.out_of_range ? " (out of range)" : "", (long)estimate.delta_mv);
    return estimate.percent;
}
