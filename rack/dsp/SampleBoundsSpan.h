#pragma once
// boundedSample over whole buffers, for the detectors that take a run of samples at a time. Each value is
// bit for bit what the scalar call gives: on SSE2 four lanes compare and select; elsewhere the scalar
// call itself runs. A plain loop of the scalar call does not vectorise: its comparisons may
// trap, so they stay branches.
#include <cstddef>

#include "rack/dsp/SampleBounds.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

// out[k] = boundedSample(in[k]); in may be out.
inline void boundedSamples(const float* in, float* out, std::size_t n) noexcept {
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128 highest = _mm_set1_ps(kSampleBound), lowest = _mm_set1_ps(-kSampleBound);
    for (; k + 4 <= n; k += 4) {
        // Selects by mask, not min and max: those would return a subnormal as 0 when denormals are read as
        // zero, where the scalar call returns it as it is. A NaN lane matches no mask: 0.
        const __m128 v = _mm_loadu_ps(in + k);
        const __m128 inside = _mm_and_ps(_mm_cmple_ps(v, highest), _mm_cmpge_ps(v, lowest));
        const __m128 held = _mm_or_ps(_mm_and_ps(_mm_cmpgt_ps(v, highest), highest),
                                      _mm_and_ps(_mm_cmplt_ps(v, lowest), lowest));
        _mm_storeu_ps(out + k, _mm_or_ps(_mm_and_ps(inside, v), held));
    }
#endif
    for (; k < n; ++k) out[k] = boundedSample(in[k]);
}

}  // namespace qm
