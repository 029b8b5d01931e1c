#pragma once
// Integrated loudness of a mono signal by libebur128, the public reference meter (native builds only).
#ifdef FENO_HAVE_EBUR128
#include <ebur128.h>

#include <vector>

namespace test {

inline double ebur128Integrated(const std::vector<float>& mono, double rate) {
    ebur128_state* st = ebur128_init(1, static_cast<unsigned long>(rate), EBUR128_MODE_I);
    ebur128_add_frames_float(st, mono.data(), mono.size());
    double lufs = 0.0;
    ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
}

}  // namespace test
#endif
