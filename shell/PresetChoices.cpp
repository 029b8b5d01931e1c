// Preset choices: the compressor and room presets and the effects level. The housekeeping thread
// writes a settled choice into the parameters it stands for through the host path, so that the host
// records every value.
#include "shell/PresetChoices.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "data/CompressorModels.h"
#include "data/ParameterDescriptors.h"
#include "data/RoomPresets.h"
#include "platform/Settle.h"
#include "rack/dsp/GainComputer.h"
#include "rack/dsp/LevelHistogram.h"
#include "shell/FenoForOxl.h"

namespace oxl {

namespace {

// SuiteSettings rows the presets write.
constexpr int kSuiteOnRow = 0;
// Rows 21 to 37 must stay contiguous: serviceCompPreset sends them to the host as one range.
// kCompFit sits just past that range, so a preset reads the switch but never changes it.
constexpr int kCompOn = 21, kCompModel = 22, kCompThr = 23, kCompRatio = 24, kCompAtt = 25, kCompRel = 26,
              kCompAutoRel = 27, kCompKnee = 28, kCompMakeup = 29, kCompAutoMakeup = 30, kCompMix = 31,
              kCompDet = 32, kCompKeyLowCut = 33, kCompKeyPresence = 34, kCompRange = 35, kCompColour = 36,
              kCompPreset = 37, kCompFit = 38;
// The choice row 171 lies apart from the block 84..98, so serviceRoomPreset pushes it separately.
constexpr int kRoomType = 84, kRoomFirstValue = 85, kRoomMix = 98, kRoomPreset = 171;
static_assert(kRoomMix - kRoomFirstValue + 1 == 14, "a room preset holds the fourteen rows 85..98");

constexpr float kFallbackLevelDb = -11.0f;  // loud passages of a typical vocal, when nothing was learned
constexpr float kFallbackThresholdDb = -20.0f;
constexpr float kFitPercentile = 0.9f;
constexpr float kHistogramLowestDb = -94.0f;
constexpr float kMinimumHistogramSeconds = 2.0f;

// One past the last index of kEffectsLevels. syncEffectsLevel shows it when the three controls
// match none of the levels.
constexpr std::int32_t kEffectsOwn = 4;
constexpr float kEffectsLevels[4] = {0.0f, 25.0f, 50.0f, 100.0f};  // "Dry", "Slight", "Mid", "Full"

// A value for descriptor row `row`: clamped to the row's range, its default when not a number.
float rowValue(int row, float v) noexcept {
    // NaN has to be caught before the clamp, because its comparisons are all false and std::clamp
    // would hand it straight back. An infinite value simply ends at the nearer limit.
    const qm::ParameterDescriptor& d = qm::parameterDescriptors[static_cast<std::size_t>(row)];
    if (std::isnan(v)) return d.defaultValue;
    return std::clamp(v, d.minimum, d.maximum);
}

}  // namespace

float compThresholdForReduction(int model, int detector, float levelDb, float ratio, float kneeDb, float targetDb,
                                float releaseMs, float rangeDb) noexcept {
    // applyCompPresetRow recognises this NaN and moves on to its next fallback, so bad input is
    // not mistaken for a fitted threshold.
    if (std::isnan(levelDb) || std::isnan(ratio) || std::isnan(kneeDb) || std::isnan(targetDb) ||
        std::isnan(releaseMs) || std::isnan(rangeDb))
        return std::numeric_limits<float>::quiet_NaN();
    const qm::CompressorModel& row = qm::compressorModel(model);
    const int m = std::clamp(model, 0, qm::kCompressorModelCount - 1);

    // The detector's view of the level: a peak detector reads the crest above the mean square.
    bool rms = row.rmsDetector != 0;
    // Detector 0 keeps the model's own detector and adds its crest, 1 forces peak detection with a
    // fixed 3.5 dB crest, and 2 forces RMS with the level as it is.
    if (detector == 0) {
        levelDb += row.crestDb;
    } else if (detector == 1) {
        levelDb += 3.5f;
        rms = false;
    } else if (detector == 2) {
        rms = true;
    }
    // A longer release holds the reduction up between peaks: 0 at 60 ms, 1 from 1 s
    // (0.24637218 = 1 / log2(1000 / 60)).
    const float releaseShare = std::clamp(std::log2(std::max(releaseMs, 1.0f) / 60.0f) * 0.24637218f, 0.0f, 1.0f);
    // Ranges from 0.3 dB at releases up to 60 ms to 1.6 dB from 1 s, and is zero for RMS
    // detection.
    const float peakAllowanceDb = rms ? 0.0f : 0.3f + 1.3f * releaseShare;

    // A ratio of 20 is treated as 100, which gives a slope of 0.99. Ratios below 1 become 1 and
    // lead to the early return below.
    float baseRatio = ratio >= 19.95f ? 100.0f : std::max(ratio, 1.0f);  // the top of the scale limits
    qm::GainCurve curve;
    curve.kneeDb = std::max(kneeDb, 0.0f) + row.kneeDb;
    if (m == qm::kModelDistress) {
        // The extra knee shrinks as the ratio grows: 24 dB at 1:1, about 9.1 dB at 4:1 and about
        // 4.8 dB at 10:1.
        curve.kneeDb += 24.0f / std::pow(baseRatio, 0.7f);
    } else if (m == qm::kModelVariMu) {
        curve.setExponential(8.0f + 0.5f * std::max(kneeDb, 0.0f));
    } else if (m == qm::kModelFet76 && ratio >= 19.95f) {
        // All buttons in: a wider knee, a steep but finite ratio and a hotter detector.
        curve.kneeDb += 8.0f;
        // Replaces the 100 set above, so this has to happen before the slope is derived: 1 - 1/14
        // is about 0.93.
        baseRatio = 14.0f;
        curve.levelOffsetDb = 3.0f;
    }
    curve.slope = 1.0f - 1.0f / baseRatio;
    // Written as a negated comparison so that zero and negative targets both leave here. A curve
    // that takes nothing off would never exceed the target, and the search would sink to its lower
    // end instead of reporting 0 dB.
    if (!(targetDb > 0.0f) || curve.slope <= 0.001f) return 0.0f;
    curve.rangeDb = rangeDb;

    // With a range of 6 dB and a target of 8 dB the search aims for 5.82 dB.
    const float wantedDb = std::min(targetDb, 0.97f * rangeDb);  // the range's soft limit is never reached
    // With detector 1, a level of -11 dB and a 1 s release, the level is already -7.5 dB here;
    // adding 1.0, 0.9 and 1.6 gives -4.0 dB. With detector 2 and a 60 ms release only the fixed 1
    // dB is added, giving -10 dB.
    const float effectiveDb = levelDb + 1.0f + 0.9f * releaseShare + peakAllowanceDb;
    float lo = -70.0f, hi = 6.0f, mid = 0.5f * (lo + hi);
    // Relies on the reduction falling as the threshold rises. Forty halvings shrink the 76 dB span
    // below float resolution, and the fixed count bounds the run time whatever the curve does.
    for (int i = 0; i < 40; ++i) {
        mid = 0.5f * (lo + hi);
        if (curve.reductionDb(effectiveDb, mid) > wantedDb) lo = mid;  // too much: the threshold goes up
        else hi = mid;
    }
    // The search span is wider than the parameter's range, so a solution outside -60..0 dB lands
    // on the limit and the reduction then differs from the target.
    return std::clamp(mid, -60.0f, 0.0f);
}

// Works in two phases: first the recipe's rows go into the settings, then the threshold is fitted.
// The order matters because the fit reads the clamped rows back and detectorOffsetDb is asked of
// the same settings object.
bool applyCompPresetRow(const qm::CompPreset& row, int presetNumber, const CompLevelHistogram* histogram,
                        const qm::LearnedProfile& profile, qm::SuiteSettings& s, double sampleRate) noexcept {
    s[kCompOn] = 1.0f;
    s[kCompPreset] = static_cast<float>(presetNumber);
    s[kCompModel] = static_cast<float>(std::clamp(row.model, 0, qm::kCompressorModelCount - 1));
    s[kCompRatio] = rowValue(kCompRatio, row.ratio);
    s[kCompAtt] = rowValue(kCompAtt, row.attackMs);
    s[kCompRel] = rowValue(kCompRel, row.releaseMs);
    s[kCompAutoRel] = rowValue(kCompAutoRel, row.autoReleasePct);
    s[kCompKnee] = rowValue(kCompKnee, row.kneeDb);
    s[kCompMix] = rowValue(kCompMix, row.mixPct);
    s[kCompKeyLowCut] = rowValue(kCompKeyLowCut, row.keyLowCutHz);
    s[kCompKeyPresence] = rowValue(kCompKeyPresence, row.keyPresenceDb);
    s[kCompRange] = rowValue(kCompRange, row.rangeDb);
    s[kCompColour] = rowValue(kCompColour, row.colourPct);
    s[kCompDet] = static_cast<float>(std::clamp(row.detector, 0, 2));
    s[kCompMakeup] = 0.0f;
    s[kCompAutoMakeup] = 1.0f;

    float thresholdDb = std::numeric_limits<float>::quiet_NaN();
    bool fitted = false;
    // All of these must hold for a fit to the learned levels. The fit switch comes from the
    // collected settings, since no recipe writes it.
    if (histogram && histogram->bins && s.on(kCompFit) && histogram->total >= kMinimumHistogramSeconds) {
        // The percentile is passed as a share of the total: with 10 s learned, the rank asked for
        // is 9 s.
        const float levelDb = qm::levelPercentileDb(histogram->bins, qm::LearnedProfile::kCompBinCount,
                                                    kFitPercentile * histogram->total, kHistogramLowestDb, 6.0f);
        // The profile's floats 0..9 in InputStats order.
        const float* in = profile.values.data() + qm::LearnedProfile::kInputStats;
        qm::InputStats stats;
        stats.activeSeconds = in[0];
        stats.meanLevelDb = in[1];
        stats.peakLevelDb = in[2];
        stats.floorDb = in[3];
        // Copies the six floats 4 to 9; the end pointer is exclusive.
        std::copy(in + 4, in + 10, stats.bandLevelDb);
        const float offsetDb = s.detectorOffsetDb(stats, sampleRate, 0.0);
        thresholdDb = compThresholdForReduction(static_cast<int>(s[kCompModel]), static_cast<int>(s[kCompDet]),
                                                offsetDb + levelDb, s[kCompRatio], s[kCompKnee],
                                                row.targetReductionDb, s[kCompRel], s[kCompRange]);
        // A NaN from the learned statistics or the recipe leaves this false, so the fallback below
        // still runs.
        fitted = !std::isnan(thresholdDb);
    }
    // This fit takes the recipe's own numbers and not the clamped rows. A NaN among them therefore
    // survives to the next line, which then settles on -20 dB.
    if (!fitted)
        thresholdDb = compThresholdForReduction(row.model, row.detector, kFallbackLevelDb, row.ratio, row.kneeDb,
                                                row.targetReductionDb, row.releaseMs, row.rangeDb);
    s[kCompThr] = rowValue(kCompThr, std::isnan(thresholdDb) ? kFallbackThresholdDb : thresholdDb);
    return fitted;
}

bool applyCompPreset(int k, const CompLevelHistogram* histogram, const qm::LearnedProfile& profile,
                     qm::SuiteSettings& settings, double sampleRate) noexcept {
    const qm::CompPreset* row = qm::compPresetRow(k);
    if (!row) {
        // Only the choice is reset here; the other settings keep their collected values.
        settings[kCompPreset] = 0.0f;
        return false;
    }
    return applyCompPresetRow(*row, k, histogram, profile, settings, sampleRate);
}

// Each of the three works on its own edit slot, so a choice still settling in one does not hold up
// the others.
void FenoForOxl::servicePresetChoices(std::int64_t nowMs) {
    serviceCompPreset(nowMs);
    serviceRoomPreset(nowMs);
    syncEffectsLevel(nowMs);
}

// Returns the chosen number once a user's change has settled, and 0 otherwise. Because 0 is also
// the "None" choice, picking "None" makes the callers return without writing anything.
std::int32_t FenoForOxl::settledPreset(int slot, int mapEntry, std::int64_t nowMs) {
    const std::int32_t host = descriptorToHost_[static_cast<std::size_t>(mapEntry)];
    const auto i = static_cast<std::size_t>(slot);
    if (host < 0 || takeSettledChange(worker_.editCounters[i], worker_.editStampsMs[i], worker_.editBaselines[i],
                                      worker_.handledCounters[i], nowMs) != SettledChange::kUser)
        return 0;
    return parameterInt(host);
}

// Brings the handled count level with the edit count. It has to follow the push, because the push
// is the edit it is meant to cover.
void FenoForOxl::markSlotSeen(int slot) noexcept {
    const auto i = static_cast<std::size_t>(slot);
    worker_.handledCounters[i] = worker_.editCounters[i].load(std::memory_order_acquire);
}

// Both ends of the range are included, and rows without a host parameter are skipped.
void FenoForOxl::pushDescriptors(const qm::SuiteSettings& settings, int first, int last) {
    for (int d = first; d <= last; ++d) {
        const std::int32_t host = descriptorToHost_[static_cast<std::size_t>(d)];
        if (host < 0) continue;
        const qm::ParameterDescriptor& row = qm::parameterDescriptors[static_cast<std::size_t>(d)];
        // Reverses the shift made in collectSuiteSettings: host choices count from 0, descriptor
        // choices from the row's minimum. A setting of 3 in a choice row with minimum 1 reaches
        // the host as 2.
        const float base = row.descriptorKind() == qm::DescriptorKind::kChoice ? row.minimum : 0.0f;
        setParameterAndNotify(host, settings[d] - base);
    }
}

// Only the rows a preset wrote go back to the host: a host edit of any other parameter that lands
// between the collection and the push must not be overwritten with the value collected before it.
void FenoForOxl::serviceCompPreset(std::int64_t nowMs) {
    const std::int32_t k = settledPreset(qm::kEditCompPreset, kCompPresetMapEntry, nowMs);
    if (k == 0) return;

    // The full set is collected although few rows are pushed, because the fit also depends on
    // settings the recipe does not write.
    qm::SuiteSettings settings;
    collectSuiteSettings(settings);
    qm::LearnedProfile profile;
    {
        // The profile is copied so the lock is held only for the copy and not for the fit. A
        // pending profile takes precedence over the current one.
        std::lock_guard<std::mutex> lock(profileMutex_);
        profile = profilePending_.load(std::memory_order_acquire) != 0 ? pendingProfile_ : currentProfile_;
    }
    // The bins pointer refers into the local profile, which must therefore outlive the histogram.
    const CompLevelHistogram histogram{profile.values.data() + qm::LearnedProfile::kCompBins,
                                       profile[qm::LearnedProfile::kCompTotal]};
    const bool learned = histogram.total > 0.0f;
    // Looked up separately because applyCompPreset also returns false for a known preset whose
    // threshold was not fitted to the histogram.
    const bool known = qm::compPresetRow(k) != nullptr;
    applyCompPreset(k, learned ? &histogram : nullptr, profile, settings, sharedSampleRateHz_.load(std::memory_order_acquire));
    // Runs exactly where a competing host edit could land, after the collection and before the
    // push.
    if (presetRaceHookForTest_) presetRaceHookForTest_(*this);
    if (known) {
        settings[kSuiteOnRow] = 1.0f;  // a compressor preset switches the whole suite on
        pushDescriptors(settings, kSuiteOnRow, kSuiteOnRow);
        pushDescriptors(settings, kCompOn, kCompPreset);
    } else {
        pushDescriptors(settings, kCompPreset, kCompPreset);
    }
    markSlotSeen(qm::kEditCompPreset);  // our own write of the choice is no new choice
}

void FenoForOxl::serviceRoomPreset(std::int64_t nowMs) {
    const std::int32_t k = settledPreset(qm::kEditRoomPreset, kRoomPresetMapEntry, nowMs);
    if (k == 0) return;

    qm::SuiteSettings settings;
    collectSuiteSettings(settings);
    // Presets count from 1 and the table from 0, so choice 1 reads roomPresets[0].
    if (k >= 1 && k <= qm::kRoomPresetCount) {
        const qm::RoomPreset& row = qm::roomPresets[static_cast<std::size_t>(k - 1)];
        settings[kRoomType] = rowValue(kRoomType, static_cast<float>(row.roomType));
        // The recipe's values follow the row order: index 0 goes to row 85 and index 13 to row 98,
        // the mix.
        for (int i = 0; i < 14; ++i)
            settings[kRoomFirstValue + i] = rowValue(kRoomFirstValue + i, row.values[static_cast<std::size_t>(i)]);
        settings[kRoomPreset] = static_cast<float>(k);
    } else {
        settings[kRoomPreset] = 0.0f;
    }
    if (presetRaceHookForTest_) presetRaceHookForTest_(*this);
    pushDescriptors(settings, kRoomType, kRoomMix);  // "room_on" stays as the user left it
    pushDescriptors(settings, kRoomPreset, kRoomPreset);
    markSlotSeen(qm::kEditRoomPreset);
}

// Works in both directions: a settled user choice is written to the three controls, then the
// controls decide which choice is shown. Picking the fifth entry writes no control, so it reverts
// if the controls still match a level.
void FenoForOxl::syncEffectsLevel(std::int64_t nowMs) {
    if (fxLevelIndex_ < 0) return;
    const auto slot = static_cast<std::size_t>(qm::kEditFxLevel);
    const SettledChange change = takeSettledChange(worker_.editCounters[slot], worker_.editStampsMs[slot],
                                                   worker_.editBaselines[slot], worker_.handledCounters[slot], nowMs);
    // Going on would compare the old control values with the new choice and overwrite it before it
    // was applied.
    if (change == SettledChange::kPending) return;  // a later pass, once the choice has rested
    if (change == SettledChange::kUser) {
        const std::int32_t v = parameterInt(fxLevelIndex_);
        if (v >= 0 && v < kEffectsOwn) {
            const float level = kEffectsLevels[v];
            setParameterAndNotify(kWarmthHost, level);
            setParameterAndNotify(kReverbHost, level);
            setParameterAndNotify(kDelayHost, level);
            // "Dry" leaves the delay time and the effects switch untouched.
            if (v > 0) {
                setParameterAndNotify(kDelayTimeHost, 0.0f);  // "Auto"
                if (plainValue(kFxOnHost) < 0.5f) setParameterAndNotify(kFxOnHost, 1.0f);
            }
        }
    }

    // The level the three controls show.
    const float amounts[3] = {plainValue(kWarmthHost), plainValue(kReverbHost), plainValue(kDelayHost)};
    const auto allNear = [&](float level, float within) {
        return std::all_of(std::begin(amounts), std::end(amounts),
                           [&](float a) { return std::fabs(a - level) <= within; });
    };
    std::int32_t shown = kEffectsOwn;
    if (std::all_of(std::begin(amounts), std::end(amounts), [](float a) { return a < 0.5f; })) shown = 0;
    // The levels are at least 25 apart and the tolerance is 0.5, so at most one can match. Amounts
    // of 25.4, 24.8 and 25 show "Slight"; 25, 25 and 40 match nothing and leave 4.
    for (std::int32_t v = 1; v < kEffectsOwn && shown == kEffectsOwn; ++v)
        if (allNear(kEffectsLevels[v], 0.5f)) shown = v;
    // Writing only on a difference keeps idle passes from sending values to the host.
    if (shown != parameterInt(fxLevelIndex_)) {
        setParameterAndNotify(fxLevelIndex_, static_cast<float>(shown));
        // Otherwise the next pass could take this write for a user's choice and snap controls at
        // 25.4 to 25.
        markSlotSeen(qm::kEditFxLevel);
    }
}

}  // namespace oxl
