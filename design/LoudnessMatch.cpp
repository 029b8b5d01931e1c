#include "design/LoudnessMatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "analysis/Loudness.h"
#include "design/DryRender.h"
#include "design/StyleDesign.h"

namespace qm {

namespace {

constexpr float kAudibleLufs = -90.0f;    // at or below: silence, or too short for the gate
constexpr float kStepDb = 6.0f;           // largest gain move of one match
constexpr float kOutputRangeDb = 24.0f;   // the output gain's range
constexpr int kDefaultVoiceType = 0;      // the default target's voice: corner 125 Hz
constexpr float kLimiterCeilingDb = -1.0f;  // the chain's safety limiter
constexpr float kLimiterMarginDb = 0.5f;    // a peak this close under it may already be caught
constexpr float kSettledLu = 0.05f;         // an offset this small leaves the limiter as it was

std::atomic<LoudnessMatchSeam> matchSeam{nullptr};
std::atomic<LoudnessMatchSeam> renderedSeam{nullptr};
std::atomic<std::uint64_t> renders{0};

// Takes Life's mutex back however the job leaves.
struct Relock {
    std::unique_lock<std::mutex>& lock;
    ~Relock() {
        if (!lock.owns_lock()) lock.lock();
    }
};

}  // namespace

void setLoudnessMatchSeam(LoudnessMatchSeam seam) noexcept { matchSeam.store(seam, std::memory_order_release); }

void setLoudnessMatchRenderedSeam(LoudnessMatchSeam seam) noexcept {
    renderedSeam.store(seam, std::memory_order_release);
}

std::uint64_t dryLoudnessRenders() noexcept { return renders.load(std::memory_order_acquire); }

float renderDryLoudness(const ChainSettings& settings, const float* samples, std::int64_t count,
                        const DesignRequest* design, const EqRequest* eq, double rateHz, bool spectral) {
    if (!samples || count < 1) return integratedLoudness(nullptr, nullptr, 0, rateHz);
    renders.fetch_add(1, std::memory_order_acq_rel);
    // Measured a piece at a time as the chain renders it: the same blocks and sums as the whole render.
    IntegratedLoudness meter(rateHz);
    renderDryPieces(settings, samples, count, design, eq, rateHz, spectral,
                    [&](const float* left, int frames) { meter.add(left, nullptr, frames); });
    return meter.value();
}

namespace {

// The designer's measure of the whole take through a block: its voice-active windows, as the
// landing counts them. Not the excerpt: the compressors' share of the level depends on how the voice's
// level is spread, and a 6 s excerpt of the densest voice put up to 2 LU more into the effects' offset
// than the take plays; nor its integrated loudness: with the effects off the expander no longer keeps
// the pauses down. With it the peak the chain reached before its safety limiter (dBFS).
struct HeardLevel {
    float lufs = -100.0f;
    float peakDb = -180.0f;
};

HeardLevel renderActiveLoudness(const ChainSettings& settings, const Take& take, const DesignRequest& design,
                                const EqRequest& eq, bool spectral, bool lowLatency) {
    const auto count = static_cast<std::int64_t>(take.samples.size());
    renders.fetch_add(1, std::memory_order_acq_rel);
    ActiveWindows windows(take.analysis, count, take.sampleRate);
    IntegratedLoudness meter(take.sampleRate);
    const ChainMeters meters = renderDryPieces(
        settings, take.samples.data(), count, &design, &eq, take.sampleRate, spectral,
        [&](const float* left, int frames) {
            windows.add(left, frames);
            meter.add(left, nullptr, frames);
        },
        lowLatency);
    // A take without voice windows (no classes) is measured as a whole.
    HeardLevel heard;
    heard.lufs = windows.loose().empty() ? meter.value() : windows.loudness();
    if (meters.outputPeak > 1e-9f) heard.peakDb = 20.0f * std::log10(meters.outputPeak) + meters.safetyLimiterDb;
    return heard;
}

}  // namespace

void measureLevelOffsets(ChainSettings& live, const Take& take, const DesignRequest& panel, const EqRequest& eq,
                         bool spectral, bool lowLatency) {
    // The curve estimates miss a sung take by up to 2 LU (the saturation's and the dynamics' share
    // is only guessed): each switch is heard instead, at the user's panel with the output at 0 dB.
    // An offset that cannot be measured (no voice) keeps its estimate.
    if (take.samples.empty()) return;
    ChainSettings plain = live;
    plain[cs::kOffsetEqOffDb] = plain[cs::kOffsetFxOffDb] = plain[cs::kOffsetBothOffDb] = 0.0f;
    DesignRequest request = panel;
    request.outputDb = 0.0f;
    request.eqOn = request.fxOn = 1;
    const float on = renderActiveLoudness(plain, take, request, eq, spectral, lowLatency).lufs;
    if (!(on > kAudibleLufs)) return;
    constexpr struct {
        int index;
        std::int32_t eqOn, fxOn;
    } kSwitches[] = {{cs::kOffsetEqOffDb, 0, 1}, {cs::kOffsetFxOffDb, 1, 0}, {cs::kOffsetBothOffDb, 0, 0}};
    for (const auto& sw : kSwitches) {
        request.eqOn = sw.eqOn;
        request.fxOn = sw.fxOn;
        const HeardLevel off = renderActiveLoudness(plain, take, request, eq, spectral, lowLatency);
        if (!(off.lufs > kAudibleLufs)) continue;
        float offset = std::clamp(on - off.lufs, -12.0f, 12.0f);
        // The safety limiter does not follow a gain: where it works on the switched chain, with or
        // without the offset, the take played at the offset is heard once more and the offset moved by
        // the slope the two renders show. A clipped take with the effects off reached the limiter at
        // no offset and played 0.4 to 0.8 LU louder than measured at its offset of -1 to -2 dB.
        // A limiter that works hard bends the slope further at each step: up to three steps, each
        // from the last two renders (secant), stopping once the take is heard within 0.1 LU.
        if (std::max(off.peakDb, off.peakDb + offset) > kLimiterCeilingDb - kLimiterMarginDb &&
            std::fabs(offset) > kSettledLu) {
            float lastOffset = 0.0f, lastLufs = off.lufs;
            for (int step = 0; step < 3; ++step) {
                ChainSettings shifted = plain;
                shifted[sw.index] = std::clamp(offset, -12.0f, 12.0f);
                const float again = renderActiveLoudness(shifted, take, request, eq, spectral, lowLatency).lufs;
                if (!(again > kAudibleLufs) || std::fabs(on - again) <= 0.1f) break;
                const float slope = (again - lastLufs) / (offset - lastOffset);
                lastOffset = offset;
                lastLufs = again;
                offset += (on - again) / (slope >= 0.2f && slope <= 1.2f ? slope : 1.0f);
            }
        }
        live[sw.index] = std::clamp(offset, -12.0f, 12.0f);
    }
}

bool matchLoudness(oxl::Life& life, std::unique_lock<std::mutex>& lock, LoudnessMatchJob& job) {
    lock.unlock();
    {
        Relock relock{lock};
        if (LoudnessMatchSeam seam = matchSeam.load(std::memory_order_acquire)) seam(job);
        // The caller has checked the excerpt against the take; one outside it renders nothing here.
        const Take* take = job.take.get();
        const float* excerpt = nullptr;
        std::int64_t count = 0;
        double rateHz = 48000.0;
        if (take) {
            const std::int64_t size = static_cast<std::int64_t>(take->samples.size());
            rateHz = take->sampleRate;
            if (take->excerptStart >= 0 && take->excerptLength >= 1 && take->excerptLength <= size - take->excerptStart) {
                excerpt = take->samples.data() + take->excerptStart;
                count = take->excerptLength;
            }
        }

        // The design's loudness is a pure function of the slot block and the excerpt: rendered once
        // per slot and slot epoch.
        // The design is heard as designed (every macro at its default, "tone" at 100 %); the live
        // block at the EQ strength the user has, whose level change the gain takes back: at the
        // default 50 % a sung take's designed EQ alone moved it by up to 2 LU.
        if (job.recompute)
            job.referenceLufs = renderDryLoudness(job.slot, excerpt, count, nullptr, nullptr, rateHz, job.spectral);
        const float a = job.referenceLufs;
        DesignRequest strength;
        strength.toneAmount = job.design.toneAmount;
        const float b = renderDryLoudness(job.live, excerpt, count, &strength, nullptr, rateHz, job.spectral);

        if (a > kAudibleLufs && b > kAudibleLufs) {
            const float oldDb = job.live[cs::kOutputGainDb];
            const float change = std::clamp(a - b, -kStepDb, kStepDb);
            const float newDb = std::clamp(oldDb + change, -kOutputRangeDb, kOutputRangeDb);
            job.live[cs::kLoudnessMatchSumDb] += newDb - oldDb;
            job.live[cs::kOutputGainDb] = newDb;
        }

        // The offsets need a voice target: without a measured profile, the default voice's (on the
        // copy only; the plug-in's profile stays as analysed).
        if (job.tone[ToneProfile::kValid] < 0.5f) defaultToneTarget(kDefaultVoiceType, job.designStateFlag, job.tone);
        job.live.estimateLevelOffsets(job.design, job.eq, job.tone, job.hostRateHz);
        if (take) measureLevelOffsets(job.live, *take, job.design, job.eq, job.spectral, job.lowLatency);

        if (LoudnessMatchSeam seam = renderedSeam.load(std::memory_order_acquire)) seam(job);
    }
    return life.isAlive();
}

}  // namespace qm
