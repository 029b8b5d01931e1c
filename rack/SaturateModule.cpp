/*
 * Learns how loud the voice peaks and derives from it the drive of a stereo saturator, then runs
 * the block through that saturator in place. Incoming samples are first tracked in 20 ms windows;
 * each finished window may update a peak histogram, whose percentile moves the drive target that
 * the block then glides towards. Tracking comes before the saturation and before the on/off check,
 * so it hears the unprocessed input and goes on while the module is off. Settings and restored
 * levels enter through the same drive target, and prepare has to run first because it sizes the
 * window.
 */
#include "rack/SaturateModule.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "rack/dsp/LevelHistogram.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/VectorLanes.h"

namespace qm::suite {

using namespace suite_index;

namespace {

constexpr float kQuietestPeakDb = -60.0f;   // quieter windows are not voice
constexpr float kBelowMaximumDb = 30.0f;    // nor those this far under the running maximum
constexpr float kMaximumFallDb = 0.02f;     // per 20 ms window: 1 dB/s
constexpr float kForgetAfter = 1500.0f;     // windows (30 s), then 0.1 % per window
constexpr float kMinWindows = 50.0f;        // one second of voice before the first percentile
// The percentile must differ from the learned level by more than this before the drive target
// moves, so small wobble leaves the drive still.
constexpr float kLevelHysteresisDb = 0.2f;

// 0..1; NaN counts as 0.
float unit(float v) noexcept { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

constexpr float kSaturateLowestBinDb = -94.0f;

int saturateBin(float levelDb) noexcept { return qm::levelBin(levelDb, kSaturateLowestBinDb, SaturateModule::kBins); }

}  // namespace

void SaturateModule::prepare(double sampleRateHz) noexcept {
    sampleRateHz_ = sampleRateHz;
    saturator_.prepare(2, false, sampleRateHz);
    // Truncated, 882 frames at 44.1 kHz, and at least one so a window can always fill.
    windowFrames_ = std::max(1, static_cast<int>(0.02 * sampleRateHz));
    driveCurrent = driveTarget = 1.0f;
    ramp.setFadeSeconds(0.015, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    // Comes after the ramp is zeroed: applySettings then sees the module as off and puts mix and
    // air straight on their values.
    applySettings(SuiteSettings::defaults(), false);
    reset();
}

void SaturateModule::reset() noexcept {
    saturator_.clearState();
    frameCounter_ = 0;
    windowPeak_ = 0.0f;
}

float SaturateModule::automaticDrive(float levelDb) const noexcept {
    // 10^(-0.4): with nothing learned, the drive of a peak at -8 dB.
    const double peak = levelDb > -150.0f ? std::pow(10.0, levelDb / 20.0) : std::pow(10.0, -0.4);
    // The curve's input is 2.5 x drive x peak: k = (0.35 + 0.0165 x amount) / 2.5.
    const double k = amountPercent_ < 0.0f ? 0.14 : (0.35 + 0.0165 * std::min(amountPercent_, 100.0f)) * 0.4;
    // At amount 40 %, k is 1.01 x 0.4 = 0.404: a level of -20 dB (peak 0.1) gives drive 4.04, and
    // -30 dB would give about 12.8 and is held at 6. The 0.001 floor keeps the division finite.
    return static_cast<float>(std::clamp(k / std::max(peak, 0.001), 0.2, 6.0));
}

void SaturateModule::refreshDriveTarget() noexcept {
    driveTarget = automatic_ ? automaticDrive(learnedLevelDb) : manualDrive_;
}

void SaturateModule::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    // Read before the target is overwritten, otherwise switching on could not be told from already
    // running.
    const bool wasOff = !(ramp.target > 0.0f) && !(ramp.current > 0.0f);
    ramp.target = enabled ? 1.0f : 0.0f;
    automatic_ = s.on(kSatAuto);
    manualDrive_ = s[kSatDrive];
    amountPercent_ = s[kSatAmount];
    saturator_.setType(nearestIntClamped(s[kSatType], 0, 2));  // re-derives the curve on a change

    const float mix = unit(s[kSatMix] * 0.01f);
    const float air = unit(s[kSatAir] * 0.01f);
    saturator_.mixTarget = mix;
    saturator_.airTarget = air;
    if (wasOff) {
        saturator_.mixCurrent = mix;
        saturator_.airCurrent = air;
    }
    refreshDriveTarget();
    // The target was refreshed just above, so the jump lands on the new value. The Saturator has
    // to be told here, because process passes on a drive only while current and target differ.
    if (wasOff && enabled) {
        driveCurrent = driveTarget;
        saturator_.setDrive(driveTarget);
        reset();
    }
}

// Clears the statistics first, so a level out of range or NaN leaves nothing learned. The three
// counts are below kMinWindows: the restored level stands until 47 more windows have been counted.
void SaturateModule::restoreLearned(float levelDb) noexcept {
    learnedLevelDb = -200.0f;
    runningMaxDb = -200.0f;
    for (float& b : peakHistogram) b = 0.0f;
    histogramTotal = 0.0f;
    if (levelDb > -90.0f && levelDb < 10.0f) {
        learnedLevelDb = levelDb;
        runningMaxDb = levelDb;
        peakHistogram[saturateBin(levelDb)] = 3.0f;
        histogramTotal = 3.0f;
    }
    refreshDriveTarget();
}

void SaturateModule::trackFrame(float left, float right) noexcept {
    const float p = std::max(std::fabs(boundedSample(left)), std::fabs(boundedSample(right)));
    windowPeak_ = std::max(windowPeak_, p);
    if (++frameCounter_ < windowFrames_) return;
    frameCounter_ = 0;
    updateAutoDrive();
}

void SaturateModule::trackRun(const float* left, const float* right, int n) noexcept {
    for (int from = 0; from < n;) {
        // Stops at the window's end or the end of the input: with 960-frame windows, 900 frames
        // counted and n = 256, the runs are 60 and 196. At least one frame, so the loop always
        // advances.
        const int run = std::max(1, std::min(n - from, windowFrames_ - frameCounter_));
        // Carries on from the stored peak, as a window may span several calls.
        float peak = windowPeak_;
        int i = from;
#if defined(QM_VECTOR_LANES)
        // Four frames at a time: |boundedSample(x)| is |x| held to the bound with NaN as 0, never
        // negative nor NaN, so the largest value is the same in any order.
        typedef std::int32_t Int4 __attribute__((vector_size(16)));
        const Int4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
        const Float4 bound = splat4(kSampleBound), none = splat4(0.0f);
        const auto level = [&](Float4 x) {
            const Float4 a = reinterpret_cast<Float4>(reinterpret_cast<Int4>(x) & magnitude);
            // NaN fails both compares and falls through to 0.
            return a <= bound ? a : (a > bound ? bound : none);
        };
        Float4 peaks = splat4(peak);
        for (; i + 4 <= from + run; i += 4) {
            const Float4 l = level(loadLanes<Float4>(left + i)), r = level(loadLanes<Float4>(right + i));
            peaks = peaks >= l ? peaks : l;
            peaks = peaks >= r ? peaks : r;
        }
        peak = std::max(std::max(peaks[0], peaks[1]), std::max(peaks[2], peaks[3]));
#elif defined(__ARM_NEON)
        // The same on 32-bit NEON: |x| held to the bound, NaN (which fails every compare) as 0.
        const float32x4_t bound = vdupq_n_f32(kSampleBound), none = vdupq_n_f32(0.0f);
        const auto level = [&](float32x4_t x) {
            const float32x4_t a = vabsq_f32(x);
            return vreinterpretq_f32_u32(
                vandq_u32(vreinterpretq_u32_f32(vminq_f32(a, bound)), neonGreaterOrEqual(a, none)));
        };
        float32x4_t peaks = vdupq_n_f32(peak);
        for (; i + 4 <= from + run; i += 4)
            peaks = vmaxq_f32(peaks, vmaxq_f32(level(vld1q_f32(left + i)), level(vld1q_f32(right + i))));
        const float32x2_t half = vpmax_f32(vget_low_f32(peaks), vget_high_f32(peaks));
        peak = std::max(vget_lane_f32(half, 0), vget_lane_f32(half, 1));
#endif
        // The up to three frames left over, or the whole run where no vector path is built.
        for (; i < from + run; ++i)
            peak = std::max(peak, std::max(std::fabs(boundedSample(left[i])), std::fabs(boundedSample(right[i]))));
        // Stored before updateAutoDrive, which reads this peak and clears it.
        windowPeak_ = peak;
        frameCounter_ += run;
        from += run;
        if (frameCounter_ >= windowFrames_) {
            frameCounter_ = 0;
            updateAutoDrive();
        }
    }
}

void SaturateModule::updateAutoDrive() noexcept {
    // The floor turns silence into -300 dB instead of minus infinity.
    const float levelDb = static_cast<float>(20.0 * std::log10(std::max(double(windowPeak_), 1e-15)));
    // Cleared ahead of the early returns, so a rejected window's peak cannot leak into the next
    // one.
    windowPeak_ = 0.0f;
    if (levelDb < kQuietestPeakDb || learningHold) return;
    // Falls only on windows that pass the test above, so pauses and a learning hold leave it in
    // place.
    runningMaxDb = levelDb > runningMaxDb ? levelDb : runningMaxDb - kMaximumFallDb;
    // The maximum has already fallen by then, so a lasting drop is accepted in the end: with the
    // maximum at -10 dB, windows at -45 dB count after about 250 of them, 5 s.
    if (levelDb < runningMaxDb - kBelowMaximumDb) return;

    histogramTotal += 1.0f;
    peakHistogram[saturateBin(levelDb)] += 1.0f;
    if (histogramTotal > kForgetAfter) {
        // Bins and total shrink by the same factor, so the total stays the sum of the bins apart
        // from rounding, and settles near 1500.
        for (float& b : peakHistogram) b *= 0.999f;
        histogramTotal *= 0.999f;
    }
    if (histogramTotal < kMinWindows) return;

    // The 90th percentile; 6 dB (above the top bin) when rounding leaves the total unreached.
    const float percentileDb = levelPercentileDb(peakHistogram, kBins, 0.9f * histogramTotal, kSaturateLowestBinDb, 6.0f);
    if (std::fabs(percentileDb - learnedLevelDb) > kLevelHysteresisDb) {
        learnedLevelDb = percentileDb;
        refreshDriveTarget();
    }
}

void SaturateModule::process(StereoBlock block, int frames) noexcept {
    if (frames <= 0) return;
    trackRun(block.left, block.right, frames);
    if (!ramp.live()) return;

    // Drive glide once per block: an 80 ms time constant counted in blocks.
    if (driveCurrent != driveTarget) {
        // For 256 frames at 48 kHz c is about 0.936, so the drive covers some 6.4 % of the
        // remaining distance in this block.
        const float c = static_cast<float>(std::exp(-1.0 / (0.08 * sampleRateHz_ / frames)));
        // Snapping within 0.001 ends the glide, and with it the setDrive calls.
        driveCurrent = std::fabs(driveTarget - driveCurrent) <= 0.001f
                           ? driveTarget
                           : driveCurrent + (driveTarget - driveCurrent) * (1.0f - c);
        saturator_.setDrive(driveCurrent);
    }

    const bool fading = !(ramp.current >= 1.0f && ramp.target >= 1.0f);
    if (!fading) {
        saturator_.process(block, frames);
        return;
    }
    // The fade blends the input as received (not delayed) with the saturated, delayed output.
    const ActivityRamp::Span span = ramp.advance(frames);
    const int channels = block.channelCount();
    // dry_ holds kMaxFrames, so longer calls are cut up; the fade was advanced once for the whole
    // call, hence its weights are indexed from the call's start.
    for (int start = 0; start < frames; start += kMaxFrames) {
        const int n = std::min(kMaxFrames, frames - start);
        StereoBlock piece{block.left + start, block.right + start};
        // Saved first because the Saturator overwrites the piece in place.
        for (int c = 0; c < channels; ++c) std::copy(piece.channel(c), piece.channel(c) + n, dry_[c]);
        saturator_.process(piece, n);
        for (int c = 0; c < channels; ++c) {
            float* x = piece.channel(c);
            for (int i = 0; i < n; ++i) x[i] = ActivityRamp::mix(dry_[c][i], x[i], span.weight(start + i));
        }
    }
}

}  // namespace qm::suite
