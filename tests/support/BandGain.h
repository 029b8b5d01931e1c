#pragma once
// A filter's response read off two signals: the power of `out` over the power of `in` in a band.
#include <cstddef>

namespace test {

// Power gain in dB from `in` to `out` (n samples each) summed over the DFT bins (multiples of
// rate / n) in [loHz, hiHz]: a filter's mean power response there, read off the signals themselves.
double bandGainDb(const float* in, const float* out, std::size_t n, double loHz, double hiHz, double rateHz);

}  // namespace test
