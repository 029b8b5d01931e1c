#include "engine/Rider.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/GainSpan.h"
#include "engine/LogLanes.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/FloatRangeSpan.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBoundsSpan.h"
#include "rack/dsp/WideClones.h"

namespace qm {

namespace {

// 2^(levelDb / 3.0103 + margin) as a float; NaN where that is no normal float (every test against it
// then fails, and the logarithm decides).
float powerBound(float levelDb, double margin) noexcept {
    const double v = std::exp2(static_cast<double>(levelDb) / 3.0103 + margin);
    return v >= 1e-37 && v <= 1e37 ? static_cast<float>(v) : std::numeric_limits<float>::quiet_NaN();
}

float coefficientFor(double seconds, double rateHz) noexcept {
    return seconds > 0.0 ? onePoleCoeff(seconds, rateHz) : 1.0f;
}

}  // namespace

void Rider::prepare(int channels, double rateHz) {
    channels_ = channels;
    rateHz_ = rateHz;
    maxLookAhead_ = nearestInt(0.03 * rateHz);
    for (DelayRing& r : rings_) r.resize(maxLookAhead_ + 12);
    weighting_.prepare(rateHz);
    gateCoeff_ = onePoleCoeff(0.02, rateHz);
    detectorCoeff_ = onePoleCoeff(0.15, rateHz);
    risingCoeff_ = onePoleCoeff(0.27, rateHz);
    fallingCoeff_ = onePoleCoeff(0.15, rateHz);
    returnCoeff_ = onePoleCoeff(0.7, rateHz);
    startDetectorCoeff_ = onePoleCoeff(0.08, rateHz);
    startGainCoeff_ = onePoleCoeff(0.06, rateHz);
    holdLength_ = static_cast<int>(0.2 * rateHz);
    lookAhead_ = 0;
    boundsGateDb_ = gateOnAtLeast_ = gateOffAtMost_ = std::numeric_limits<float>::quiet_NaN();
    clear();
}

void Rider::setSpeed(float speedMs) noexcept {
    const double s = 0.5 * static_cast<double>(speedMs) * 0.001;
    detectorCoeff_ = fallingCoeff_ = coefficientFor(s, rateHz_);
    risingCoeff_ = coefficientFor(0.9 * static_cast<double>(speedMs) * 0.001, rateHz_);
    startDetectorCoeff_ = onePoleCoeff(0.08, rateHz_);
}

void Rider::setLookAhead(int samples) noexcept {
    lookAhead_ = samples < 0 ? 0 : (samples > maxLookAhead_ ? maxLookAhead_ : samples);
}

void Rider::clear() noexcept {
    for (DelayRing& r : rings_) r.clear();
    weighting_.reset();
    gateEnvelope_ = 0.0f;
    loudness1_ = loudness2_ = 1e-6f;
    gainDb_ = wantedDb_ = 0.0f;
    absence_ = holdLength_;
    phrase_ = holdLength_;  // the phrase-start length equals the hold length
    peakGainDb_ = 0.0f;
}

QM_WIDE_CLONES void Rider::process(StereoBlock block, int frames) noexcept {
    const bool stereo = channels_ >= 2;
    const int outChannels = block.aliased() ? std::min(channels_, 1) : channels_;
    const float range = std::max(rangeDb, 0.0f);
    const float gate = gateDb, target = targetDb;
    const bool lookingAhead = lookAhead_ > 0;
    if (std::bit_cast<std::uint32_t>(gate) != std::bit_cast<std::uint32_t>(boundsGateDb_)) {
        boundsGateDb_ = gate;
        gateOnAtLeast_ = powerBound(gate, 1e-3);
        gateOffAtMost_ = powerBound(gate, -1e-3);
    }
    // Chunk by chunk in passes: the work each sample does on its own (mono sum, levels in dB, wanted
    // gain, gain) runs over whole buffers. The three serial recurrences (gate envelope and weighting;
    // loudness and the phrase counters; gain) run skewed by a chunk each in one loop, so that their
    // chains of dependent steps overlap instead of adding up: step t weights chunk t, measures the
    // loudness of chunk t - 1 and moves the gain over chunk t - 2.
    enum : std::uint8_t { kHold, kReturn, kRide, kStart };
    float mono[kChunk];
    float gateEnv[2][kChunk], weighted[2][kChunk];
    float level[2][kChunk];  // the loudness, then the wanted gain in dB
    std::uint8_t steps[2][kChunk];
    int rides[2] = {0, 0};   // samples of a chunk above the gate
    // Most chunks lie wholly inside a phrase, after its start: every sample rides on. Their loudness and
    // gain steps then need no test per sample.
    bool riding[2] = {false, false};
    float gains[kChunk];     // gain in dB, then the gain
    const int chunks = (frames + kChunk - 1) / kChunk;
    const auto lengthOf = [&](int chunk) {
        return chunk < 0 || chunk >= chunks ? 0 : std::min(kChunk, frames - chunk * kChunk);
    };

    float gateEnvelope = gateEnvelope_;
    float loudness1 = loudness1_, loudness2 = loudness2_;
    int absence = absence_, phrase = phrase_;
    float gainDb = gainDb_, wanted = wantedDb_;
#if defined(QM_VECTOR_LANES)
    KWeightingSkewed weighting(weighting_);
#endif

    for (int t = 0; t < chunks + 2; ++t) {
        const int nw = lengthOf(t), nm = lengthOf(t - 1), nr = lengthOf(t - 2);
        const int w = t & 1, m = (t - 1) & 1, r = t & 1;  // buffers of chunks t, t - 1 and t - 2
        if (nw > 0) {
            const float* left = block.left + t * kChunk;
            if (stereo) {
                const float* right = block.right + t * kChunk;
                for (int k = 0; k < nw; ++k) mono[k] = (left[k] + right[k]) * 0.5f;
                boundedSamples(mono, mono, static_cast<std::size_t>(nw));
            } else {
                boundedSamples(left, mono, static_cast<std::size_t>(nw));
            }
        }
        // Chunk t - 1 rides on throughout if every sample is above the gate and the counters, as they stand
        // before its first sample, mean neither a return after a pause nor a phrase start: then each of its
        // steps leaves the absence at 0 and the phrase counter as it is.
        riding[m] = nm > 0 && rides[m] == nm && absence < holdLength_ && phrase >= holdLength_;
        if (riding[m]) absence = 0;

        float* env = gateEnv[w];
        float* y = weighted[w];
#if defined(QM_VECTOR_LANES)
        // The weighting's two sections a frame apart (KWeightingSkewed): the chunk's first frame goes
        // through the shelf now, each step weighs a frame and shelves the next, the last one ends the run.
        if (nw > 0) weighting.start(mono[0]);
        const auto weigh = [&](int k) __attribute__((always_inline)) {
            const float x = mono[k];
            gateEnvelope += (x * x - gateEnvelope) * gateCoeff_;
            env[k] = gateEnvelope;
            y[k] = k + 1 < nw ? weighting.step(mono[k + 1]) : weighting.finish();
        };
#else
        const auto weigh = [&](int k) {
            const float x = mono[k];
            gateEnvelope += (x * x - gateEnvelope) * gateCoeff_;
            env[k] = gateEnvelope;
            y[k] = weighting_.process(x);
        };
#endif
        const float* measuredEnv = gateEnv[m];
        const float* measuredY = weighted[m];
        std::uint8_t* measuredSteps = steps[m];
        float* loudness = level[m];
        // Kept inline: called out of line, as the compiler chose for a function this large, the step costs a
        // call per sample in every chunk that does not ride on throughout (pauses, phrase starts).
        const auto measure = [&](int k) __attribute__((always_inline)) {
            if (measuredSteps[k] == kRide) {
                if (absence >= holdLength_) {  // the voice returns after at least 0.2 s below the gate
                    phrase = 0;
                    loudness1 = loudness2 = 1.4f * measuredEnv[k];
                }
                absence = 0;
                const bool starting = lookingAhead && phrase < holdLength_;
                const float c = starting ? startDetectorCoeff_ : detectorCoeff_;
                loudness1 += (measuredY[k] * measuredY[k] - loudness1) * c;
                loudness2 += (loudness1 - loudness2) * c;
                if (phrase < holdLength_) ++phrase;
                if (starting) measuredSteps[k] = kStart;
            } else if (absence < holdLength_) {
                ++absence;
            } else {
                measuredSteps[k] = kReturn;
            }
            loudness[k] = loudness2;
        };
        // The same steps for a chunk that rides on throughout.
        const float detector = detectorCoeff_;
        const auto measureRiding = [&](int k) {
            loudness1 += (measuredY[k] * measuredY[k] - loudness1) * detector;
            loudness2 += (loudness1 - loudness2) * detector;
            loudness[k] = loudness2;
        };
        const std::uint8_t* rideSteps = steps[r];
        const float* wantedDb = level[r];
        const auto ride = [&](int k) {
            switch (rideSteps[k]) {
                case kStart:
                    wanted = wantedDb[k];
                    gainDb += (wanted - gainDb) * startGainCoeff_;
                    break;
                case kRide:
                    wanted = wantedDb[k];
                    gainDb += (wanted - gainDb) * (wanted > gainDb ? risingCoeff_ : fallingCoeff_);
                    break;
                case kReturn:
                    gainDb -= gainDb * returnCoeff_;
                    break;
                default:
                    break;
            }
            gains[k] = gainDb;
        };
        const auto rideOn = [&](int k) {
            wanted = wantedDb[k];
            gainDb += (wanted - gainDb) * (wanted > gainDb ? risingCoeff_ : fallingCoeff_);
            gains[k] = gainDb;
        };
        // The stages present run side by side as far as their chunks go: only the last chunk is short, so a
        // present stage's chunk is never longer than that of the stage behind it (nw <= nm <= nr). At the
        // start of a call the weighting runs alone, then beside the loudness; at its end the loudness runs
        // beside the gain, then the gain alone.
        const auto all = [&](auto&& measureStep, auto&& rideStep) {
            for (int k = 0; k < nw; ++k) {
                weigh(k);
                measureStep(k);
                rideStep(k);
            }
        };
        if (nw > 0 && nr > 0) {
            if (riding[m])
                riding[r] ? all(measureRiding, rideOn) : all(measureRiding, ride);
            else
                riding[r] ? all(measure, rideOn) : all(measure, ride);
        } else if (nw > 0 && nm > 0) {
            for (int k = 0; k < nw; ++k) {
                weigh(k);
                measure(k);
            }
        } else {
            for (int k = 0; k < nw; ++k) weigh(k);
        }
        if (nr > 0) {
            for (int k = nw; k < nm; ++k) {
                measure(k);
                ride(k);
            }
            for (int k = std::max(nw, nm); k < nr; ++k) ride(k);
        } else {
            for (int k = nw; k < nm; ++k) measure(k);
        }
        // The gate of chunk t, the wanted gain of chunk t - 1, and the gain of chunk t - 2 applied.
        // (The steps of chunk t share their buffer with those of chunk t - 2, read above.)
        // A power of at least 2^(gate / 3.0103 + 1e-3) is above the gate and one of at most
        // 2^(gate / 3.0103 - 1e-3) is not, whatever fastLog2's error (-1.7e-4 .. +3.0e-5 of log2) and the
        // level's roundings: only powers between take the logarithm (NaN fails both bounds).
        int above = 0;
        const float* power = gateEnv[w];
        const auto exactly = [&](int k) __attribute__((always_inline)) {
            const bool on = 3.0103f * fastLog2(power[k] + 1e-30f) > gate;
            steps[w][k] = on ? kRide : kHold;
            above += on;
        };
        int k = 0;
#if defined(__ARM_NEON)
        {
            // Four frames a pass (the powers are at least 1e-30, never subnormal); a pass with a power
            // between the bounds takes the logarithms for all four.
            const float32x4_t tiny = vdupq_n_f32(1e-30f), onAt = vdupq_n_f32(gateOnAtLeast_), offAt = vdupq_n_f32(gateOffAtMost_);
            for (; k + 4 <= nw; k += 4) {
                const float32x4_t p = vaddq_f32(vld1q_f32(power + k), tiny);
                const uint32x4_t on = neonGreaterOrEqual(p, onAt);
                if (neonAnySet(vmvnq_u32(vorrq_u32(on, neonGreaterOrEqual(offAt, p))))) {
                    for (int i = k; i < k + 4; ++i) exactly(i);
                    continue;
                }
                // kRide (2) where on, kHold (0) elsewhere; the count of those on.
                const uint16x4_t h = vmovn_u32(on);
                const uint8x8_t b = vand_u8(vmovn_u16(vcombine_u16(h, h)), vdup_n_u8(kRide));
                const std::uint32_t bytes = vget_lane_u32(vreinterpret_u32_u8(b), 0);
                std::memcpy(steps[w] + k, &bytes, sizeof bytes);
                above += std::popcount(bytes);
            }
        }
#endif
        for (; k < nw; ++k) {
            const float p = power[k] + 1e-30f;
            if (p >= gateOnAtLeast_) {
                steps[w][k] = kRide;
                ++above;
            } else if (gateOffAtMost_ >= p) {
                steps[w][k] = kHold;
            } else {
                exactly(k);
            }
        }
        rides[w] = above;
        int firstLevel = 0;
#if defined(QM_LOG2_LANES)
        firstLevel = scaledLog2LanesPlus(level[m], level[m], nm, 1e-30f, 3.0103f, -0.691f);
        {
            // std::clamp in lanes: below -range the bound, else above range the bound, else the value (NaN too).
            const float32x4_t lo = vdupq_n_f32(-range), hi = vdupq_n_f32(range), t = vdupq_n_f32(target);
            for (int k = 0; k < firstLevel; k += 4) {
                const float32x4_t v = vsubq_f32(t, vld1q_f32(level[m] + k));
                vst1q_f32(level[m] + k, vbslq_f32(neonGreater(lo, v), lo, vbslq_f32(neonGreater(v, hi), hi, v)));
            }
        }
#endif
        for (int k = firstLevel; k < nm; ++k) {
            const float loudnessDb = 3.0103f * fastLog2(level[m][k] + 1e-30f) - 0.691f;
            level[m][k] = std::clamp(target - loudnessDb, -range, range);
        }
        if (nr > 0) {
            scaledExp2Gains(gains, static_cast<std::size_t>(nr), 0.1660964f);
            for (int c = 0; c < outChannels; ++c) {
                float* ch = block.channel(c) + (t - 2) * kChunk;
                if (lookAhead_ >= 1) rings_[c].delayRun(ch, nr, lookAhead_);
                storableProductInPlace(ch, gains, static_cast<std::size_t>(nr));
            }
        }
    }
#if defined(QM_VECTOR_LANES)
    weighting.store(weighting_);
#endif
    gateEnvelope_ = gateEnvelope;
    absence_ = absence;
    phrase_ = phrase;
    loudness1_ = loudness1;
    loudness2_ = loudness2;
    gainDb_ = gainDb;
    wantedDb_ = wanted;
    peakGainDb_ = std::max(peakGainDb_, std::fabs(gainDb_));
}

}  // namespace qm
