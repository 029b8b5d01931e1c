#pragma once
// The gain computer shared by the rack's compressor and the multiband dynamics (one instance per
// band): a static curve in dB (soft knee or exponential, then a soft range limit) and three envelopes
// on the reduction it gives:
//   C peak hold with the release, A attack smoothing of C (both ways), B a slow envelope whose fall
//   slows down as it grows; the final reduction is max(A, s x B), so a share s of the slow envelope
//   holds the reduction up after long loud passages (a program-dependent release).
// All levels and reductions in dB; a reduction is positive. The exponents go through fastExp2, which
// gives the same bits on every target.
#include "rack/dsp/FastMath.h"
#include "rack/dsp/SoftKnee.h"

namespace qm {

// Reduction limited to a range R: untouched up to 0.7 R, then approaching R along
// 0.7 R + 0.3 R (1 - e^(-(G - 0.7 R) / (0.3 R))). A range of 39.5 dB or more sets no limit.
inline float rangeLimitedReductionDb(float reductionDb, float rangeDb) noexcept {
    if (!(rangeDb < 39.5f)) return reductionDb;
    const float bend = 0.7f * rangeDb;
    if (!(reductionDb > bend)) return reductionDb;
    const float span = 0.3f * rangeDb;
    // e^-y = 2^(-y log2 e)
    return bend + span * (1.0f - fastExp2(-(reductionDb - bend) / span * 1.44269504f));
}

struct GainCurve {
    float slope = 0.75f;          // 1 - 1 / ratio
    float kneeDb = 0.0f;          // soft-knee width; <= 0 is a hard knee
    float levelOffsetDb = 0.0f;   // added to the detector level (a hotter detector)
    bool exponential = false;     // G = slope (x - u (1 - e^(-x/u))) above the threshold, no knee
    float exponentialWidthDb = 8.0f;  // u
    float exponentialRate = 0.0f;     // t = 1 / (u ln 2), so that 2^(-x t) = e^(-x/u)
    float rangeDb = 40.0f;            // see rangeLimitedReductionDb

    void setExponential(float widthDb) noexcept {
        exponential = true;
        exponentialWidthDb = widthDb;
        exponentialRate = 1.0f / (widthDb * 0.69314718f);
    }

    // Static curve alone, at x = level - threshold + level offset.
    float curveDb(float overDb) const noexcept {
        if (!exponential) return softKneeReductionDb(overDb, kneeDb, slope);
        if (!(overDb > 0.0f)) return 0.0f;
        return slope * (overDb - exponentialWidthDb * (1.0f - fastExp2(-overDb * exponentialRate)));
    }

    // The reduction for a detector level against a threshold, range limit included.
    float reductionDb(float levelDb, float thresholdDb) const noexcept {
        return rangeLimitedReductionDb(curveDb(levelDb - thresholdDb + levelOffsetDb), rangeDb);
    }
};

struct GainEnvelopeCoeffs {
    float attack = 0.0f;     // pole exp(-1 / (attack s x fs)); 0 follows at once
    float release = 0.0f;    // pole exp(-1 / (release s x fs))
    float slowRise = 1.0f;   // one-pole step of B while below A
    float slowFall = 1.0f;   // one-pole step of B while at or above A, before the slow-down
    float slowShare = 0.0f;  // s, 0..0.9
};

struct GainEnvelope {
    float peakDb = 0.0f;    // C
    float smoothDb = 0.0f;  // A
    float slowDb = 0.0f;    // B
    float finalDb = 0.0f;   // max(A, s B)

    void reset() noexcept { peakDb = smoothDb = slowDb = finalDb = 0.0f; }

    float next(float reductionDb, const GainEnvelopeCoeffs& c) noexcept {
        const float held = c.release * peakDb + (1.0f - c.release) * reductionDb;
        peakDb = reductionDb > held ? reductionDb : held;
        smoothDb = c.attack * smoothDb + (1.0f - c.attack) * peakDb;
        if (smoothDb > slowDb) slowDb += (smoothDb - slowDb) * c.slowRise;
        else slowDb += (smoothDb - slowDb) * c.slowFall / (0.6f + 0.08f * slowDb);
        const float shared = c.slowShare * slowDb;
        finalDb = smoothDb > shared ? smoothDb : shared;
        return finalDb;
    }
};

}  // namespace qm
