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
// -80 dB from 14 kHz) centred on every second input sample, no delay, zeros outside [0, n). Its taps
// off the centre sit at odd offsets: output j is 0.5 x[2j] plus a 32-tap filter of the odd samples,
// odd[j - 16] .. odd[j + 15] (odd[i] = x[2i + 1]), run tap by tap over pieces of outputs.
std::vector<float> halfRate(const float* x, std::int64_t n) {
    const float* c = halfbandTables().f63;  // c[k] weighs x[2j + 2k - 31] = odd[j + k - 16]
    constexpr std::int64_t kSide = 16, kTaps = 32, kPiece = 512;
    const std::int64_t m = n / 2;
    std::vector<float> out;
    oxl::reserveToFill(out, static_cast<std::size_t>(m));
    out.resize(static_cast<std::size_t>(m));
    float odd[kPiece + kTaps];
    for (std::int64_t first = 0; first < m; first += kPiece) {
        oxl::cancelPoint();
        const std::int64_t count = std::min(kPiece, m - first);
        // odd[first - 16 .. first + count + 15], zeros outside the input.
        for (std::int64_t i = 0; i < count + kTaps - 1; ++i) {
            const std::int64_t at = 2 * (first - kSide + i) + 1;
            odd[i] = at >= 0 && at < n ? x[at] : 0.0f;
        }
        float* y = out.data() + first;
        for (std::int64_t j = 0; j < count; ++j) y[j] = 0.5f * x[2 * (first + j)];
        for (std::int64_t k = 0; k < kTaps; ++k) {
            const float tap = c[k];
            const float* w = odd + k;
            for (std::int64_t j = 0; j < count; ++j) y[j] += tap * w[j];
        }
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
