// The landing: the output gain that delivers the take at -18 LUFS of active voice, trimmed down (at most
// 6 dB) only as far as keeps the chain's own safety limiter (-1 dBTP) to rare, short peaks. The peak
// estimate is corrected once per design by the real chain; later passes reuse the correction.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "analysis/Loudness.h"
#include "design/DesignPass.h"
#include "design/LevelEstimates.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr float kTargetLufs = -18.0f;
constexpr float kLargestTrimDb = -6.0f;
constexpr float kLimiterCeilingDb = -1.0f;  // the ceiling the safety limiter (and the simulated one) holds
// What the safety limiter may take: on the loudest 1 ms segment, and on all but the loudest
// kRareShare of the voice's segments. A trimmed voice at -3 dBFS peak lands several dB under its
// target on a peaky take; a limiter catching a lone glottal pulse is not heard.
constexpr float kLargestOverDb = 3.0f;
// The real chain is asked as the analysis thread plays it. Where comp 2 makes up a lot of level, an
// onset that its attack lets through comes out as much louder, and how much depends on what the stages
// before comp 2 leave of that onset: the chain as designed or as played at the front panel can carry
// the loudest onset more than a decibel over the probe's (1.4 dB at 10 dB of make-up on a dense
// speaker). Above kMakeupForMarginDb of make-up the loudest segment keeps up to kMakeupMarginDb in hand.
constexpr float kMakeupForMarginDb = 6.0f;
constexpr float kMakeupMarginDb = 1.0f;
constexpr float kMakeupMarginSpanDb = 4.0f;  // make-up over which the margin grows to its full size
constexpr float kRareOverDb = 1.5f;
constexpr double kRareShare = 0.0005;
constexpr float kVoiceSegmentRangeDb = 40.0f;  // segments this far under the loudest count as voice
constexpr int kMatchSteps = 10;
constexpr std::int64_t kLandingPiece = ActiveWindows::kKept;  // a walk's piece: the windows' ring keeps it

// The landing's meanings of floats 318-320 in a take's design.
constexpr int kEqReferenceGainDb = cs::kSatLevelChangeDb;       // 318
constexpr int kTrimmedInputGainDb = cs::kSatEqLevelChangeDb;    // 319
constexpr int kSaturationChangeDb = cs::kSatLevelReferenceDb;   // 320

float peakDb(float peak) noexcept { return peak > 1e-9f ? 20.0f * std::log10(peak) : -180.0f; }

// The level (dB, before the output gain) that only the loudest kRareShare of the voice's 1 ms segments
// pass; -180 without segments.
float rarePeakDb(const LimProfile& profile, float largestDb) {
    std::vector<float> voice;
    const float floor = std::pow(10.0f, (largestDb - kVoiceSegmentRangeDb) / 20.0f);
    for (const float p : profile.peaks)
        if (p > floor && p > 1e-9f) voice.push_back(p);
    if (voice.empty()) return -180.0f;
    const auto k = static_cast<std::ptrdiff_t>(kRareShare * static_cast<double>(voice.size()));
    std::nth_element(voice.begin(), voice.begin() + k, voice.end(), std::greater<float>());
    return peakDb(voice[static_cast<std::size_t>(k)]);
}

// std::clamp passes a NaN through; a measure that broke on a hostile take lands at `fallback` instead.
float clampOr(float v, float lo, float hi, float fallback) noexcept {
    return std::isnan(v) ? fallback : std::clamp(v, lo, hi);
}

// The gain (relative to `outputDb`) at which a stream sounds as loud through the simulated limiter as
// the landed take: ten fixed-point steps, held within 12 dB either way. A step is a function of the gain
// before it alone, so once a step leaves the gain's bits as they were, so does every later one.
float matchedGainDb(const LimProfile& stream, float outputDb, float targetLufs) {
    float g = outputDb;
    for (int i = 0; i < kMatchSteps; ++i) {
        const float next = clampOr(g + targetLufs - stream.limitedLoudness(g, kLimiterCeilingDb),
                                   outputDb - 12.0f, outputDb + 12.0f, g);
        const bool settled = std::bit_cast<std::uint32_t>(next) == std::bit_cast<std::uint32_t>(g);
        g = next;
        if (settled) break;
    }
    return g - outputDb;
}

}  // namespace

void measureEqReference(PassState& pass) {
    // Only the reference's limiter profile is read (its K-weighted segments), never its loudness
    // windows: the profile's own K-weighting, the same filter steps, without the windows' sums.
    pass.referenceProfile = limProfile(pass.eqReference, pass.rate);
    pass.referenceMeasured = true;
    std::vector<float>().swap(pass.eqReference);
}

void landOutput(PassState& pass, ChainSettings& block) {
    std::vector<float>& take = pass.work;
    const double rate = pass.rate;

    // 1-2. Loudness and the estimated peak after the gain, with the landed take's limiter profile; the EQ
    //     reference's profile (step 5) was made when its last EQ ended, unless it is still held. Each
    //     piece's K-weighted samples make the profile.
    if (!pass.referenceMeasured) measureEqReference(pass);
    const auto count = static_cast<std::int64_t>(take.size());
    ActiveWindows before(pass.analysis, count, rate);
    LimProfileMaker landedMaker(rate, count);
    {
        std::vector<float> weighted(kLandingPiece);
        float* const w = weighted.data();
        for (std::int64_t i = 0; i < count; i += kLandingPiece) {
            const std::int64_t n = std::min(kLandingPiece, count - i);
            before.add(take.data() + i, n);
            before.copyWeighted(i, n, w);
            landedMaker.add(take.data() + i, w, n);
        }
    }
    const float gain = clampOr(kTargetLufs - before.loudness(), -24.0f, 24.0f, 0.0f);
    const LimProfile landed = landedMaker.finish();
    const LimProfile referenceProfile = std::move(pass.referenceProfile);
    pass.referenceProfile = LimProfile{};
    pass.referenceMeasured = false;
    block[cs::kOutputGainDb] = gain;
    const float largestDb = std::min(peakDb(landedMaker.peak()), 1000.0f);  // an infinite peak: still a number
    const float estimate =
        gain + std::min(peakDb(takeTruePeak(take, landed, landedMaker.peak(), rate)), 1000.0f);

    // 3. The renders only estimate the chain's peak: the real chain corrects the estimate, asked once
    //    per design. Both are true peaks: a sample peak sits up to a dB or more under the true peak of a
    //    sharp glottal pulse, by a different amount on every pass's render, so a correction learnt from
    //    it on the first pass missed on the next. What it carries now is how the chain differs from the
    //    render.
    PassCache& cache = pass.context.cache;
    const ChainProbe& probe = pass.context.probe;
    if (!cache.asked && probe.peak) {
        const ProbeRequest standard{};
        const float real = probe.peak(block, pass.samples, pass.count, probe.record ? *probe.record : standard, rate);
        cache.correctionDb = std::isfinite(real) ? clampOr(real - estimate, -12.0f, 12.0f, 0.0f) : 0.0f;
        cache.asked = true;
    }
    const float landedPeak = estimate + (cache.asked ? cache.correctionDb : 0.0f);

    // 4. Trim as far as keeps the safety limiter's work small: the real chain's correction moves every
    //    segment's peak alike.
    const float correction = landedPeak - estimate;
    const float rarePeak = gain + rarePeakDb(landed, largestDb) + correction;
    const float makeup = block[cs::kComp2 + 6];
    const float margin =
        kMakeupMarginDb * clampOr((makeup - kMakeupForMarginDb) / kMakeupMarginSpanDb, 0.0f, 1.0f, 0.0f);
    const float trim = std::max(std::min({0.0f, kLimiterCeilingDb + kLargestOverDb - margin - landedPeak,
                                          kLimiterCeilingDb + kRareOverDb - rarePeak}),
                                kLargestTrimDb);
    block[cs::kLandingTrimDb] = trim;
    block[cs::kOutputGainDb] = std::clamp(gain + trim, -24.0f, 24.0f);
    const float output = block[cs::kOutputGainDb];

    // 5. How much gain the EQ-only stream and the trimmed input need to sound as loud as the landed take.
    {
        const float targetLufs = landed.limitedLoudness(output, kLimiterCeilingDb);
        block[kEqReferenceGainDb] = matchedGainDb(referenceProfile, output, targetLufs);
        block[kTrimmedInputGainDb] = matchedGainDb(pass.trimmedProfile, output, targetLufs);
    }

    // 6. The saturation stage's level change.
    const float type = block[cs::kSaturation];
    block[kSaturationChangeDb] = saturationLevelChange(
        block, std::isfinite(type) ? static_cast<int>(std::clamp(type, -1.0f, 3.0f)) : 0, block[cs::kSaturation + 1],
        block[cs::kSaturation + 2]);

    // 7-8. Land the take, so the breath and return stages measure it as the chain delivers it. What
    //      landed is the take times g: its windows are those measured in step 1, each as much louder.
    pass.trimmedProfile = LimProfile{};
    const float g = static_cast<float>(std::pow(10.0, output / 20.0));
    for (std::int64_t i = 0; i < count; i += kLandingPiece) {
        oxl::cancelPoint();
        const std::int64_t n = std::min(kLandingPiece, count - i);
        float* const x = take.data() + i;
        for (std::int64_t j = 0; j < n; ++j) x[j] *= g;
    }
    before.shift(static_cast<float>(20.0 * std::log10(static_cast<double>(g))));
    block[cs::kActiveLufs] = before.loudness();
    block[cs::kLoudnessSpreadLu] = before.spread();
}

}  // namespace qm
