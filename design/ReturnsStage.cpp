#include <algorithm>
#include <cstdint>
#include <vector>

#include "analysis/Loudness.h"
#include "design/DesignPass.h"
#include "design/LevelEstimates.h"
#include "design/ReturnsStage.h"
#include "design/SpaceDesign.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/HalfbandFir.h"

namespace qm {

namespace {

constexpr float kOffDb = -100.0f;
constexpr double kReturnExcerptSeconds = 25.0; // bounds the two return renders of a long take
// From this rate on the delay is heard at half of it: its echoes pass its high cut and keep little
// above 10 kHz, and the K-weighted loudness of the half-rate render stays within a few hundredths of
// a dB of the full one.
constexpr double kHalvedFromHz = 44000.0;

// The first n samples at half the rate: the 63-tap half-band low-pass (flat to about 10 kHz at 48 kHz,
// -80 dB from 14 kHz) centred on every second input sample, no delay, zeros outside [0, n).
std::vector<float> halfRate(const float* x, std::int64_t n) {
    const float* c = halfbandTables().f63;  // taps at odd offsets -31, -29, ... 31 from the centre
    constexpr std::int64_t kReach = 31;
    const std::int64_t m = n / 2;
    std::vector<float> out;
    oxl::reserveToFill(out, static_cast<std::size_t>(m));
    out.resize(static_cast<std::size_t>(m));
    const auto at = [&](std::int64_t i) { return i >= 0 && i < n ? x[i] : 0.0f; };
    for (std::int64_t j = 0; j < m; ++j) {
        if ((j & 4095) == 0) oxl::cancelPoint();
        const std::int64_t centre = 2 * j;
        float sum = 0.0f;
        if (centre >= kReach && centre + kReach < n) {
            const float* w = x + centre - kReach;
            for (int k = 0; k < 32; ++k) sum += c[k] * w[2 * k];
        } else {
            for (int k = 0; k < 32; ++k) sum += c[k] * at(centre - kReach + 2 * k);
        }
        out[static_cast<std::size_t>(j)] = sum + 0.5f * x[centre];
    }
    return out;
}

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
    if (rateHz >= kHalvedFromHz && n >= 2) {
        // The reverb at the full rate: the plate keeps what the voice has up high, a tenth of a dB of
        // its loudness at half the rate. The delay's echoes pass its high cut only.
        reverbLufs = block.renderWet(take, n, true, rateHz, tempoBpm);
        const std::vector<float> half = halfRate(take, n);
        delayLufs = block.renderWet(half.data(), static_cast<std::int64_t>(half.size()), false, 0.5 * rateHz, tempoBpm);
    } else {
        block.renderWets(take, n, rateHz, tempoBpm, reverbLufs, delayLufs);
    }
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
