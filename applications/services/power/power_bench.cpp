/*
 * Google Benchmark timings for the two calibration paths: the per-sample charge estimate on the
 * built-in table, and parsing of the largest file the header bounds accept, with each parsed table
 * freed inside the loop.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "power/power_bat_cal.h"
#include "power/power_bat_cal_test.h"

namespace {

// The estimate runs once a second on the service thread.
void BM_ChargeEstimate(benchmark::State& state) {
    const PowerBatCalibration* table = power_bat_cal_builtin();
    int32_t mv = 3000;
    for(auto _ : state) {
        PowerChargeEstimate estimate;
        power_bat_cal_estimate(table, mv, -450, &estimate);
        benchmark::DoNotOptimize(estimate);
        // Steps 7 mV up to 4300 and then wraps to 3000, so the search ends on varying points.
        mv = mv >= 4300 ? 3000 : mv + 7;
    }
}
BENCHMARK(BM_ChargeEstimate);

// Decoding the largest file the bounds allow.
void BM_ParseLargestFile(benchmark::State& state) {
    power_test::CalFile file;
    std::vector<int> curve;
    // 12 mV steps fit the one-byte differences.
    for(int point = 0; point < POWER_BAT_CAL_PERCENT_POINTS_MAX; point++) curve.push_back(3000 + point * 12);
    for(int i = 0; i < POWER_BAT_CAL_CURRENT_POINTS_MAX; i++) file.curves.push_back(curve);
    std::vector<uint8_t> image = power_test::encode(file);
    for(auto _ : state) {
        PowerBatCalibration* table = nullptr;
        benchmark::DoNotOptimize(power_bat_cal_parse(image.data(), image.size(), &table, nullptr));
        power_bat_cal_free(table);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * image.size()));
}
BENCHMARK(BM_ParseLargestFile);

} // namespace
