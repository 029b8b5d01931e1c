#include "design/DryRender.h"

#include <algorithm>
#include <memory>

#include "design/DesignCache.h"
#include "design/DesignJob.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr std::int64_t kChunkFrames = 512;   // the host block the render imitates
constexpr float kReturnSilentDb = -100.0f;      // at or below -99 a return is off

// Drives a private engine over count frames as the plug-in's host would, in 512-frame chunks of at most
// kMaxFrames pieces; `buffers(start, frames)` gives the two buffers holding those input frames, which
// the engine processes in place, then `rendered(left, frames)` sees the piece's left channel.
template <class Buffers, class Rendered>
ChainMeters driveDry(const ChainSettings& settings, std::int64_t count, const DesignRequest* design,
                     const EqRequest* eq, double rateHz, bool spectral, bool lowLatency, Buffers&& buffers,
                     Rendered&& rendered) {
    ChainMeters meters;
    ChainSettings dry = settings;
    dry[cs::kReverbReturnDb] = kReturnSilentDb;
    dry[cs::kDelayReturnDb] = kReturnSilentDb;
    dry[cs::kVoicesReturnDb] = kReturnSilentDb;

    // The engine is large: on the heap, not on the analysis thread's stack.
    const auto engine = std::make_unique<ChainEngine>();
    engine->lightMono = false;
    // Both channels carry the take: the chain runs it once (the same output as twice).
    engine->twinInput = designCachesOn();
    engine->lightProcessing = false;
    engine->spectralAllowed = spectral;
    engine->insert = nullptr;
    engine->setLowLatency(lowLatency);
    engine->prepare(rateHz);
    if (design) {
        engine->designRequest = *design;
        engine->applySettings(true);
    }
    if (eq) {
        engine->eqRequest = *eq;
        engine->applySettings(true);
    }
    engine->setSettings(dry, true);

    for (std::int64_t chunk = 0; chunk < count; chunk += kChunkFrames) {
        oxl::cancelPoint();
        const std::int64_t frames = std::min(kChunkFrames, count - chunk);
        engine->wetTarget = engine->enabled ? 1.0f : 0.0f;
        if (engine->snap) {
            engine->wetCurrent = engine->wetTarget;
            engine->snap = false;
        }
        engine->dryGainTarget = 1.0f;
        engine->frameCounter += frames;
        for (std::int64_t piece = chunk; piece < chunk + frames; piece += ChainEngine::kMaxFrames) {
            const int m = static_cast<int>(std::min<std::int64_t>(ChainEngine::kMaxFrames, chunk + frames - piece));
            const StereoBlock block = buffers(piece, m);
            engine->process(block, m, meters);
            rendered(static_cast<const float*>(block.left), m);
        }
    }
    return meters;
}

// driveDry with each piece copied into two small buffers: no take-long copies to fill and fault in.
template <class Rendered>
ChainMeters driveInPieces(const ChainSettings& settings, const float* samples, std::int64_t count,
                          const DesignRequest* design, const EqRequest* eq, double rateHz, bool spectral,
                          bool lowLatency, Rendered&& rendered) {
    float left[ChainEngine::kMaxFrames], right[ChainEngine::kMaxFrames];
    return driveDry(
        settings, count, design, eq, rateHz, spectral, lowLatency,
        [&](std::int64_t start, int frames) {
            std::copy(samples + start, samples + start + frames, left);
            std::copy(samples + start, samples + start + frames, right);
            return StereoBlock{left, right};
        },
        rendered);
}

}  // namespace

ChainMeters renderDryMeters(const ChainSettings& settings, const float* samples, std::int64_t count,
                            const DesignRequest* design, const EqRequest* eq, double rateHz, bool lowLatency) {
    if (!samples || count < 1) return ChainMeters{};
    return driveInPieces(settings, samples, count, design, eq, rateHz,
                         spectralSwitch().load(std::memory_order_acquire) != 0, lowLatency, [](const float*, int) {});
}

ChainMeters renderDryPieces(const ChainSettings& settings, const float* samples, std::int64_t count,
                            const DesignRequest* design, const EqRequest* eq, double rateHz, bool spectral,
                            const std::function<void(const float* left, int frames)>& rendered, bool lowLatency) {
    if (!samples || count < 1) return ChainMeters{};
    return driveInPieces(settings, samples, count, design, eq, rateHz, spectral, lowLatency, rendered);
}

}  // namespace qm
