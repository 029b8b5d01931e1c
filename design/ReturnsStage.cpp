#include <algorithm>
#include <cstdint>

#include "analysis/Loudness.h"
#include "design/DesignPass.h"
#include "design/LevelEstimates.h"
#include "design/ReturnsStage.h"
#include "design/SpaceDesign.h"

namespace qm {

namespace {

constexpr float kOffDb = -100.0f;
constexpr double kReturnExcerptSeconds = 25.0; // bounds the two return renders of a long take

}  // namespace

float returnLevelDb(float voiceLufs, float wantedDb, float wetLufs) {
    return wantedDb <= kNoReturnDb ? kOffDb : std::clamp(voiceLufs + wantedDb - wetLufs, -60.0f, 12.0f);
}

std::int64_t returnsExcerptLength(std::int64_t count, double rateHz) {
    const double most = kReturnExcerptSeconds * rateHz;
    const std::int64_t cap = most > 0.0 ? (most < 9.0e18 ? static_cast<std::int64_t>(most) : INT64_MAX) : 0;
    return std::clamp<std::int64_t>(count, 0, cap);
}

void calibrateReturns(const TakeAnalysis& analysis, const GenreProfile& style, ChainSettings& block,
                      const float* take, std::int64_t count, float dist, double rateHz, double tempoBpm) {
    const float* g = style.g;
    for (int i = 0; i < 6; ++i) block[cs::kReverb + i] = g[i == 0 ? 71 : 50 + i];  // kind, decay .. damping
    for (int i = 0; i < 8; ++i) block[cs::kReverbDuckDb + i] = g[57 + i];        // duck, delay 137-143
    block[cs::kDelayHighCutHz] = g[65];
    block[cs::kDelayDuckDb] = g[67];
    block[cs::kVoicesReturnDb] = kOffDb;
    block[cs::kVoicesWidth] = 1.0f;
    float wantedReverbDb = g[56];
    float wantedDelayDb = g[66];

    designSpace(analysis, style, block, wantedReverbDb, wantedDelayDb, tempoBpm);
    if (dist != 0.0f) {
        if (wantedReverbDb > kNoReturnDb) wantedReverbDb += 3.0f * dist;
        if (wantedDelayDb > kNoReturnDb) wantedDelayDb += 2.0f * dist;
    }

    const std::int64_t n = take ? returnsExcerptLength(count, rateHz) : 0;
    const float voiceLufs = integratedLoudness(take, nullptr, n, rateHz);
    block[cs::kReferenceLufs] = voiceLufs;
    float reverbLufs = 0.0f, delayLufs = 0.0f;
    block.renderWets(take, n, rateHz, tempoBpm, reverbLufs, delayLufs);
    block[cs::kReverbLufsAt0Db] = reverbLufs;
    block[cs::kDelayLufsAt0Db] = delayLufs;
    block[cs::kReverbResponseDb] = reverbResponse(block[cs::kReverb], block[cs::kReverb + 1], block[cs::kReverb + 2],
                                                  block[cs::kReverb + 3], block[cs::kReverb + 4], block[cs::kReverb + 5]);
    block[cs::kDelayResponseDb] = delayResponse(block[cs::kDelayFeedback], block[cs::kDelayCrossFeed],
                                                block[cs::kDelayLowCutHz], block[cs::kDelayHighCutHz]);

    block[cs::kReverbReturnDb] = returnLevelDb(voiceLufs, wantedReverbDb, block[cs::kReverbLufsAt0Db]);
    block[cs::kDelayReturnDb] = returnLevelDb(voiceLufs, wantedDelayDb, block[cs::kDelayLufsAt0Db]);
    block[cs::kReturnsInUse] =
        std::max(block[cs::kReverbReturnDb], block[cs::kDelayReturnDb]) > kNoReturnDb ? 1.0f : 0.0f;
}

void calibrateReturnsStage(PassState& pass, ChainSettings& block) {
    calibrateReturns(pass.analysis, pass.row, block, pass.work.data(), static_cast<std::int64_t>(pass.work.size()),
                     pass.dist, pass.rate, pass.tempo);
}

}  // namespace qm
