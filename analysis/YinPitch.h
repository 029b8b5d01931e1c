#pragma once
// Frame pitch detector of the take analyser: YIN (de Cheveigne and Kawahara 2002) with the
// cumulative-mean-normalised difference d', an absolute threshold of 0.15, the local-minimum walk and
// parabolic refinement of the chosen lag.
#include <cstdint>
#include <vector>

namespace qm {

// Pitch of the window signal[start .. start + window) over lags minLag..maxLag - 1. lagBuffer (at least
// maxLag + 1 entries) receives d'(0..maxLag). Gives f0Hz = 0 when unpitched and aperiodicity = d' at the
// chosen lag, 1 when unmeasured (window outside the signal, silence, empty lag range, buffer too short).
// Cost: window x maxLag multiply-adds.
void yinPitch(const std::vector<float>& signal, std::int64_t start, std::int32_t window, std::int32_t minLag,
              std::int32_t maxLag, std::vector<float>& lagBuffer, float& f0Hz, float& aperiodicity,
              double rateHz);

}  // namespace qm
