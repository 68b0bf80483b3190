// Builds calibration file images for the tests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace power_test {

// Describes a file image that encode writes in the layout power_bat_cal_parse reads;
// percent_points and current_points can be set to disagree with the curves to build broken
// headers.
struct CalFile {
    std::string signature = "qorbcal";
    uint8_t version = 0;
    uint16_t tolerance = 7;
    uint16_t current_range = 3000;
    int percent_points = -1; // below 0: taken from the curves
    int current_points = -1; // below 0: taken from the curves
    std::vector<std::vector<int>> curves;
};

inline void put_le16(std::vector<uint8_t>& out, int value) {
    out.push_back((uint8_t)(value & 0xFF));
    out.push_back((uint8_t)((value >> 8) & 0xFF));
}

// Every curve must have the first curve's length and at least four points, and inner neighbours
// must differ by -128..127 mV to decode back; the signature is cut or zero-padded to seven bytes.
inline std::vector<uint8_t> encode(const CalFile& file) {
    std::vector<uint8_t> out(file.signature.begin(), file.signature.end());
    out.resize(7);
    out.push_back(file.version);
    size_t points = file.curves.empty() ? 0 : file.curves[0].size();
    put_le16(out, file.tolerance);
    put_le16(out, file.current_range);
    put_le16(out, file.percent_points >= 0 ? file.percent_points : (int)points);
    put_le16(out, file.current_points >= 0 ? file.current_points : (int)file.curves.size());
    for(const auto& curve : file.curves) {
        put_le16(out, curve[0]);
        put_le16(out, curve[1]);
        for(size_t i = 2; i + 2 < points; i++) out.push_back((uint8_t)(int8_t)(curve[i] - curve[i - 1]));
        put_le16(out, curve[points - 2]);
        put_le16(out, curve[points - 1]);
    }
    return out;
}

} // namespace power_test
