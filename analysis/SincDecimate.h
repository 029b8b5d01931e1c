#pragma once
// Windowed-sinc decimator that makes the analyser's pitch signal. The cut-off 0.42 / D of the input
// rate sits at 84 % of the output Nyquist frequency, low enough for the Blackman window's transition band.
#include <cstdint>
#include <vector>

namespace qm {

// out = count / D samples; output j is the 8D + 1 tap Blackman-windowed sinc (unity DC gain) centred on
// input sample j D, so there is no delay, with zero padding outside the input. D <= 1 copies. Sums in
// double. Cost: count / D x (8D + 1) multiply-adds: the filter is evaluated only at kept outputs.
void sincDecimate(const float* samples, std::int64_t count, std::int32_t factor, std::vector<float>& out);

}  // namespace qm
