#pragma once
// BS.1770 true peak of a stereo take as libebur128 measures it (its own oversampling, not ours),
// in dBTP. Only where the tests are built with libebur128 (FENO_HAVE_EBUR128).
#ifdef FENO_HAVE_EBUR128
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace test {

inline double ebur128TruePeakDb(const std::vector<float>& left, const std::vector<float>& right, unsigned rateHz) {
    ebur128_state* st = ebur128_init(2, rateHz, EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved(2 * left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    ebur128_add_frames_float(st, interleaved.data(), left.size());
    double peak = 0.0;
    for (unsigned c = 0; c < 2; ++c) {
        double p = 0.0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    return 20.0 * std::log10(std::max(peak, 1e-15));
}

}  // namespace test
#endif
