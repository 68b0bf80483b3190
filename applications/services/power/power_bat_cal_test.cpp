/*
 * Checks the calibration code with googletest: the built-in table's anchor and interpolated
 * values, how the estimate picks a bucket from the current and a point from the voltage, the tie
 * and charging rules on a tiny table, decoding of difference-coded curves, and refusal of bad
 * images. Small images come from encode in power_bat_cal_test.h, and every table parsed here is
 * released with power_bat_cal_free.
 */
#include "power/power_bat_cal.h"

#include <gtest/gtest.h>

#include "power/power_bat_cal_test.h"

using power_test::CalFile;
using power_test::encode;

namespace {

// Returns the estimate by value so each case can check one field inline.
PowerChargeEstimate estimate(const PowerBatCalibration* calibration, int32_t mv, int32_t ma) {
    PowerChargeEstimate result{};
    power_bat_cal_estimate(calibration, mv, ma, &result);
    return result;
}

TEST(PowerBatCalTest, BuiltinTableKeepsItsMeasuredCurves) {
    const PowerBatCalibration* table = power_bat_cal_builtin();
    ASSERT_EQ(table->percent_points, 21);
    ASSERT_EQ(table->current_points, 21);
    EXPECT_EQ(table->current_range, 3000);
    EXPECT_TRUE(table->is_in_flash);
    // Expected millivolts by bucket and point; bucket 5, point 10 lies halfway from 3336 to 3755,
    // where 419 * 5 / 10 = 209.5 rounds up, giving 3546.
    struct Case {
        int bucket;
        int point;
        int mv;
    } cases[] = {{0, 0, 2643}, {0, 10, 3336}, {0, 20, 3893}, {10, 0, 3026}, {10, 10, 3755}, {10, 20, 4173},
        {20, 0, 3433}, {20, 10, 3980}, {20, 20, 4213},
        // Halfway between the discharge and rest curves.
        {5, 10, (3336 + 3755 + 1) / 2}};
    // Curves are stored bucket-major, 21 values per bucket.
    for(const Case& c : cases) {
        EXPECT_EQ(table->curves[c.bucket * 21 + c.point], c.mv) << "bucket " << c.bucket << " point " << c.point;
    }
}

TEST(PowerBatCalTest, EstimatePicksBucketAndNearestPoint) {
    const PowerBatCalibration* table = power_bat_cal_builtin();
    // 4200 mV at rest lies past the last point yet gives 100 without out_of_range, which concerns
    // only the current. At +150 mA the bucket is 11, and 3755 mV lowered to 3745 is nearest point
    // 9 (3733 rather than 3778), so 45.
    struct Case {
        int32_t mv;
        int32_t ma;
        int bucket;
        bool out_of_range;
        int percent;
    } cases[] = {
        {3755, 0, 10, false, 50},
        {3026, 0, 10, false, 0},
        {4173, 0, 10, false, 100},
        {4200, 0, 10, false, 100},
        {3760, 1, 10, false, 50},
        {3336, -3000, 0, false, 50},
        {3336, -5000, 0, true, 50},
        {3990, 3000, 20, false, 50}, // lowered by 10 mV while charging
        {3990, 9000, 20, true, 50},
        {3755, -149, 10, false, 50},
        {3755, -151, 9, false, -1},
        {3755, 150, 11, false, 45},
    };
    for(const Case& c : cases) {
        PowerChargeEstimate result = estimate(table, c.mv, c.ma);
        EXPECT_EQ(result.bucket, c.bucket) << c.mv << " mV " << c.ma << " mA";
        EXPECT_EQ(result.out_of_range, c.out_of_range) << c.mv << " mV " << c.ma << " mA";
        // A negative percent marks a case that is checked for the bucket alone.
        if(c.percent < 0) continue;
        EXPECT_EQ(result.percent, c.percent) << c.mv << " mV " << c.ma << " mA";
        // The logging wrapper must return the same percent as the estimate.
        EXPECT_EQ(power_get_battery_charge(table, c.mv, c.ma), c.percent);
    }
}

TEST(PowerBatCalTest, TiesGoToTheLowerPointAndChargingLowersTheVoltage) {
    CalFile file;
    // One curve means K = 1 and half = 0, so every current lands in bucket 0; the range only has
    // to be nonzero.
    file.current_range = 100;
    file.curves = {{3000, 3100, 3200, 3300}};
    std::vector<uint8_t> image = encode(file);
    PowerBatCalibration* table = nullptr;
    ASSERT_EQ(power_bat_cal_parse(image.data(), image.size(), &table, nullptr), PowerBatCalOk);
    EXPECT_EQ(estimate(table, 3050, 0).percent, 0); // 50 mV from both points
    // 3051 is 49 mV from 3100 and 51 mV from 3000.
    EXPECT_EQ(estimate(table, 3051, 0).percent, 33);
    // 1 mA is below the charging threshold, so 3059 stays and 3100 is nearest; at 2 mA it becomes
    // 3049 and 3000 wins.
    EXPECT_EQ(estimate(table, 3059, 1).percent, 33);
    EXPECT_EQ(estimate(table, 3059, 2).percent, 0);
    EXPECT_EQ(estimate(table, 3300, 0).percent, 100);
    power_bat_cal_free(table);
}

TEST(PowerBatCalTest, FileDecodesDifferencesBothWays) {
    CalFile file;
    file.current_range = 1200;
    file.tolerance = 4;
    // Curve 0 steps by +127, -127, -50 and +127, and curve 1 by 0, -128, +127 and +1, so both ends
    // of the signed byte are covered.
    file.curves = {
        {3000, 3100, 3227, 3100, 3050, 3177, 4000, 4100},
        {3300, 3400, 3400, 3272, 3399, 3400, 4150, 4200},
        {3500, 3600, 3650, 3700, 3750, 3800, 4190, 4210},
    };
    std::vector<uint8_t> image = encode(file);
    // 16 header bytes plus three curves of P + 4 = 12 bytes each.
    ASSERT_EQ(image.size(), 16u + 3u * (8u + 4u));
    PowerBatCalibration* table = nullptr;
    ASSERT_EQ(power_bat_cal_parse(image.data(), image.size(), &table, nullptr), PowerBatCalOk);
    ASSERT_NE(table, nullptr);
    EXPECT_FALSE(table->is_in_flash);
    EXPECT_EQ(table->percent_points, 8);
    EXPECT_EQ(table->current_points, 3);
    EXPECT_EQ(table->current_range, 1200);
    EXPECT_EQ(table->tolerance, 4);
    for(size_t curve = 0; curve < file.curves.size(); curve++) {
        for(size_t point = 0; point < 8; point++) {
            EXPECT_EQ(table->curves[curve * 8 + point], file.curves[curve][point]) << curve << "/" << point;
        }
    }
    // K = 3: half = 1, so +1200 mA is the last bucket.
    EXPECT_EQ(estimate(table, 4210, 1200).bucket, 2);
    power_bat_cal_free(table);
}

TEST(PowerBatCalTest, BadFilesAreRefusedWithoutTouchingTheOutput) {
    CalFile good;
    good.curves = {{3000, 3100, 3200, 3300}};
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        PowerBatCalStatus status;
    };
    std::vector<Case> cases;
    // Copies the good file, applies one change and encodes the result.
    auto with = [&](auto change) {
        CalFile file = good;
        change(file);
        return encode(file);
    };
    std::vector<uint8_t> image = encode(good);
    cases.push_back({"short header", std::vector<uint8_t>(image.begin(), image.begin() + 15), PowerBatCalErrorHeader});
    cases.push_back({"empty", {}, PowerBatCalErrorHeader});
    cases.push_back({"signature", with([](CalFile& f) { f.signature = "qorbcaX"; }), PowerBatCalErrorSignature});
    cases.push_back({"version 1", with([](CalFile& f) { f.version = 1; }), PowerBatCalErrorVersion});
    // Too few points is reported as a header error, because that check runs ahead of the bounds.
    cases.push_back({"three points", with([](CalFile& f) { f.percent_points = 3; }), PowerBatCalErrorHeader});
    cases.push_back({"no curves", with([](CalFile& f) { f.current_points = 0; }), PowerBatCalErrorBounds});
    cases.push_back({"zero range", with([](CalFile& f) { f.current_range = 0; }), PowerBatCalErrorBounds});
    cases.push_back({"huge range", with([](CalFile& f) { f.current_range = 60000; }), PowerBatCalErrorBounds});
    cases.push_back({"too many curves", with([](CalFile& f) { f.current_points = 65535; }), PowerBatCalErrorBounds});
    cases.push_back({"too many points", with([](CalFile& f) { f.percent_points = 65535; }), PowerBatCalErrorBounds});
    cases.push_back({"short curves", std::vector<uint8_t>(image.begin(), image.end() - 1), PowerBatCalErrorCurves});
    // The header claims two curves while only one is encoded, so the curve data is 8 bytes short.
    cases.push_back({"curves claimed", with([](CalFile& f) { f.current_points = 2; }), PowerBatCalErrorCurves});
    for(const Case& c : cases) {
        // A marker that is only compared, never dereferenced, to show that a failed parse leaves
        // *out alone.
        PowerBatCalibration* sentinel = (PowerBatCalibration*)0x1;
        PowerBatCalibration* out = sentinel;
        EXPECT_EQ(power_bat_cal_parse(c.image.data(), c.image.size(), &out, nullptr), c.status) << c.name;
        EXPECT_EQ(out, sentinel) << c.name;
    }
}

} // namespace
