/*
 * Turns measurements of a take into the depths and limits of the spectral cleanup, and runs a
 * prepared cleanup over whole takes. designSpectral gets the learning statistics and the room fit,
 * fresh or from the take's cache, and passes them to spectralDepths, where the style comes in.
 * designerCleanup builds a processor from the finished block; the render and analysis functions
 * feed it the take in small pieces, followed by zeros that push out what its latency holds back.
 * resonanceMakeup stands apart and works on summed reductions alone.
 */
#include "design/SpectralDesign.h"

#include <algorithm>
#include <cmath>

#include "analysis/LearningPass.h"
#include "analysis/Percentile.h"
#include "design/DesignCache.h"
#include "design/GenreProfile.h"
#include "engine/SpectralCleanup.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

// The floats learn() writes, in the take cache's order.
template <class Visit>
void forLearnedFloats(Visit&& visit) {
    // Storing and restoring both walk this one sequence, so slot k stands for the same float in
    // each direction. The range loop covers the noise curve and the resonance map as one
    // contiguous run; changing the order or length here changes the cache layout.
    int k = 0;
    for (int i : {cs::kResonanceMapOn, cs::kResonanceThresholdDb, cs::kNoiseCurveOn, cs::kBreathFlatness}) visit(k++, i);
    for (int i = cs::kNoiseCurve; i < cs::kResonanceMap + 52; ++i) visit(k++, i);
    visit(k++, cs::kClickCount);
}

}  // namespace

void designSpectral(const TakeAnalysis& analysis, const float* samples, std::int64_t count, int style,
                    ChainSettings& settings, double rateHz, TakeDesignCache* kept) {
    // The learning pass reads the fundamental: first.
    settings[cs::kSpectralPitchHz] = analysis.pitchMedian > 50.0f ? analysis.pitchMedian : 150.0f;
    // The learned floats go back into the block before spectralDepths, which reads the resonance
    // threshold and both on flags from it. The style plays no part in what is kept, so one cache
    // serves several styles, but nothing here checks that it belongs to this take.
    if (kept && kept->learnHeld) {
        forLearnedFloats([&](int k, int i) { settings[i] = kept->learnedFloats[k]; });
        spectralDepths(kept->learnStats, kept->room, analysis, style, settings);
        return;
    }
    const LearnStats stats = learn(samples, count, analysis, settings, rateHz);
    const RoomFit room = fitRoom(samples, count, analysis, rateHz);
    if (kept) {
        forLearnedFloats([&](int k, int i) { kept->learnedFloats[k] = settings[i]; });
        kept->learnStats = stats;
        kept->room = room;
        // Set last, once everything the cached path reads has been stored.
        kept->learnHeld = true;
    }
    spectralDepths(stats, room, analysis, style, settings);
}

void spectralDepths(const LearnStats& stats, const RoomFit& room, const TakeAnalysis& analysis, int style,
                    ChainSettings& settings) {
    const float* row = genreCleanupRow(style);
    // A level of -100 or less counts as unmeasured. The gap then becomes 99, which fails the 45 dB
    // test below and keeps noise reduction off.
    const float gap = stats.voicedMedianLevel > -100.0f && stats.quietLevel > -100.0f
                          ? stats.voicedMedianLevel - stats.quietLevel
                          : 99.0f;
    settings[cs::kRoomDecayFitS] = room.t60;
    settings[cs::kRoomTailDb] = room.tailLevel;
    settings[cs::kSnrDb] = gap;
    settings[cs::kBreathEvents] = static_cast<float>(analysis.breathEvents);
    settings[cs::kSpectralStyleValue] = row[1];
    settings[cs::kSpectralLowEdgeHz] = 150.0f;
    settings[cs::kSpectralHighEdgeHz] = 8000.0f;

    // Resonance: how far the map's maximum stands above its own threshold, up to the style's depth;
    // under 1 dB is not worth a cut.
    float resonance = 0.0f;
    const float mapThreshold = settings[cs::kResonanceThresholdDb];
    if (settings[cs::kResonanceMapOn] > 0.5f && stats.mapMax > mapThreshold) {
        // The excess is taken relative to the threshold, so a maximum at twice the threshold earns
        // the full depth. With a threshold of 4 dB, a maximum of 5 and a style depth of 3, the
        // result is 0.75 dB, which is then dropped to 0.
        resonance = std::clamp((stats.mapMax - mapThreshold) / mapThreshold, 0.0f, 1.0f) * row[0];
        if (resonance < 1.0f) resonance = 0.0f;
    }
    settings[cs::kResonanceDepthDb] = resonance;
    // The lower of two limits, 25 dB under the voice and 6 dB over the quiet level: a voice at -20
    // and quiet at -60 give min(-45, -54) = -54.
    settings[cs::kQuietLevelDb] = std::min(stats.voicedMedianLevel - 25.0f, stats.quietLevel + 6.0f);

    // Noise: the closer the floor to the voice, the deeper, up to the style's depth; under 2 dB none.
    float noise = 0.0f;
    if (gap < 45.0f && stats.quietLevel > -95.0f && settings[cs::kNoiseCurveOn] > 0.5f) {
        // A gap of 35 dB asks for 4.5 dB. Above a gap of about 40.6 dB the result falls under 2
        // and becomes 0.
        noise = std::clamp((45.0f - gap) * 0.45f, 0.0f, row[2]);
        if (noise < 2.0f) noise = 0.0f;
    }
    settings[cs::kNoiseDepthDb] = noise;

    // Room: only a clear, consistent tail of at least 0.45 s that sits 6-24 dB under the voice.
    settings[cs::kRoomDepthDb] = 0.0f;
    // The off values are written first, so a take that fails any of the room tests still leaves
    // all three floats defined.
    settings[cs::kRoomRatio] = 0.0f;
    settings[cs::kRoomDecayS] = 0.5f;
    if (room.t60 >= 0.45f && room.tailLevel > -24.0f && room.tailLevel <= -6.0f && room.offsets >= 4.0f &&
        room.spread <= 0.8f) {
        // The decay is capped at 3 s for the estimate, while the fitted value stored above stays
        // uncapped. A tail of -12 dB with a T60 of 0.6 s gives 0.063 x 3.16 x 1.5, about 0.299,
        // just under the 0.3 limit.
        const float t60 = std::min(room.t60, 3.0f);
        // exp(ln 2 / T60): a shorter room needs a heavier estimate for the same tail.
        settings[cs::kRoomRatio] =
            std::clamp(std::pow(10.0f, room.tailLevel / 10.0f) * std::exp(0.69078f / t60) * 1.5f, 0.0f, 0.3f);
        // Each decibel of tail adds half a decibel of depth: -20 gives 8 dB, -12 gives 12 and -6
        // gives 15, before the style's cap in row[4].
        const float depth = (room.tailLevel + 20.0f) * 0.5f + 8.0f;
        settings[cs::kRoomDepthDb] = depth < 6.0f ? 6.0f : std::min(depth, row[4]);
        settings[cs::kRoomDecayS] = t60;
    }

    const bool declick = stats.clicks >= 3;
    settings[cs::kDeClickDepthDb] = declick ? 18.0f : 0.0f;
    settings[cs::kBreathDepthDb] = 0.0f;
    settings[cs::kClickLevelDb] = analysis.voiceLevel - 9.0f;
    // One active treatment is enough to switch the cleanup on. Breath depth is fixed at 0 above
    // and so has no say.
    const bool on = std::max(resonance, noise) > 0.0f || settings[cs::kRoomDepthDb] > 0.0f || declick;
    settings[cs::kSpectralOn] = on ? 1.0f : 0.0f;
}

// The order matters: settings and the enabled flag are in place before reset, and update comes
// last, after every field set here. The caller owns the result.
std::unique_ptr<SpectralCleanup> designerCleanup(const ChainSettings& block, double rateHz) {
    auto cleanup = std::make_unique<SpectralCleanup>();
    cleanup->prepare(1, rateHz);
    cleanup->settings = block;
    cleanup->onSwitch = 1;
    cleanup->resonanceAmount = cleanup->noiseAmount = cleanup->roomAmount = cleanup->breathAmount = 1.0f;
    cleanup->enabled = block.valid() && block[cs::kSpectralOn] > 0.5f ? 1 : 0;
    if (cleanup->enabled) cleanup->reset();
    cleanup->update();
    return cleanup;
}

namespace {

// step(piece, count) over x[0..n) in pieces of 256, a cancel point before each.
template <class T, class Step>
void inPieces(T* x, std::size_t n, Step&& step) {
    // The last piece may be shorter: 600 samples run as 256, 256 and 88. An empty take makes no
    // call.
    constexpr std::size_t kPiece = 256;
    for (std::size_t i = 0; i < n; i += kPiece) {
        oxl::cancelPoint();
        step(x + i, static_cast<int>(std::min(kPiece, n - i)));
    }
}

}  // namespace

void renderSpectral(SpectralCleanup& cleanup, std::vector<float>& take) {
    const auto run = [&](float* x, int count) {
        // The cleanup is prepared for one channel, so both pointers name the same buffer, which is
        // processed in place.
        float* channels[2] = {x, x};
        cleanup.process(channels, count);
    };
    const std::size_t n = take.size();
    const std::size_t N = static_cast<std::size_t>(cleanup.latency());
    inPieces(take.data(), n, run);
    std::vector<float> flush(N, 0.0f);
    inPieces(flush.data(), N, run);
    if (n > N) {
        std::move(take.begin() + static_cast<std::ptrdiff_t>(N), take.end(), take.begin());
        // The output lags by N, so the take's first N samples are lead-in and its end sits in the
        // flush. With 1000 samples and N = 400, samples 400-999 move to 0-599 and the flush fills
        // 600-999. Moving forwards is sound because the destination starts before the source.
        std::copy(flush.begin(), flush.end(), take.end() - static_cast<std::ptrdiff_t>(N));
    } else {
        // Here the wanted output lies wholly in the flush, at its end: with 100 samples and N =
        // 400 it is flush samples 300-399.
        std::copy(flush.end() - static_cast<std::ptrdiff_t>(n), flush.end(), take.begin());
    }
}

// Counts the flush as well as the take and drops an incomplete hop: 1000 samples with a latency of
// 1024 and a hop of 256 make 7 frames.
std::int64_t spectralFrames(const SpectralCleanup& cleanup, std::size_t samples) {
    return static_cast<std::int64_t>((samples + static_cast<std::size_t>(cleanup.latency())) /
                                     static_cast<std::size_t>(cleanup.hop()));
}

void analyseSpectral(SpectralCleanup& cleanup, const std::vector<float>& take, SpectralCleanup::GainLog& log) {
    cleanup.prepareLog(log, spectralFrames(cleanup, take.size()));
    const auto run = [&](const float* x, int count) {
        const float* channels[2] = {x, x};
        cleanup.analyse(channels, count, log);
    };
    inPieces(take.data(), take.size(), run);
    // The same zeros as in renderSpectral, so the log also covers the frames that finish the take.
    const std::vector<float> flush(static_cast<std::size_t>(cleanup.latency()), 0.0f);
    inPieces(flush.data(), flush.size(), run);
}

void renderSpectralLogged(SpectralCleanup& cleanup, std::vector<float>& take, SpectralCleanup::GainLog& log) {
    cleanup.prepareLog(log, spectralFrames(cleanup, take.size()));
    cleanup.logInto(&log);
    renderSpectral(cleanup, take);
    // Detached again so the cleanup keeps no pointer to the caller's log.
    cleanup.logInto(nullptr);
}

void resonanceMakeup(const float* sums, int frames, float* out) {
    constexpr int kPoints = SpectralCleanup::kPoints;
    float mean[kPoints];
    for (int i = 0; i < kPoints; ++i) mean[i] = frames >= 1 ? sums[i] / static_cast<float>(frames) : 0.0f;
    for (int i = 0; i < kPoints; ++i) {
        // The window shrinks at the edges, down to 4 points at either end. Medians are taken from
        // the untouched means, never from values already written to out.
        const int lo = std::max(0, i - 3), hi = std::min(kPoints - 1, i + 3);
        float around[7];
        const int n = hi - lo + 1;
        std::copy(mean + lo, mean + hi + 1, around);
        // Works on a copy because nth_element reorders its input; the comparison puts NaN last,
        // since a plain less-than gives no valid order with NaN present.
        std::nth_element(around, around + pct::upperMiddleIndex(static_cast<std::size_t>(n)), around + n,
                         pct::ascendingNanLast);
        const float median = around[pct::upperMiddleIndex(static_cast<std::size_t>(n))];
        // The self-comparison fails only for NaN, which gives 0. A median of 0.2 also gives 0, 1.7
        // stays and 5 becomes 3.
        out[i] = median < 0.3f || !(median == median) ? 0.0f : std::min(median, 3.0f);
    }
}

}  // namespace qm
