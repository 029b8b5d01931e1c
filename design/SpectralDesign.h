#pragma once
// How hard the chain's spectral cleanup may work on one take: the learning pass, the room fit and the
// click count set every spectral float of the block within the style's cleanup limits; renders of a
// prepared cleanup over the working take; and the gentle make-up that gives back part of the level a
// resonance cut took. Analysis thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/LearningPass.h"
#include "analysis/TakeAnalysis.h"
#include "engine/ChainSettings.h"
#include "engine/SpectralCleanup.h"

namespace qm {

struct TakeDesignCache;

// Floats 472-477, 480, 481, 483-487, 596-599 and 675, and through the learning pass 478, 479, 482,
// 488, 489-592 and 676. style is clamped to 0..4 for the cleanup row. With the take's design cache the
// learning pass and the room fit run once per take (settings must hold the defaults for the learned
// floats, as a design pass's block does).
void designSpectral(const TakeAnalysis& analysis, const float* samples, std::int64_t count, int style,
                    ChainSettings& settings, double rateHz, TakeDesignCache* kept = nullptr);
// The decisions of designSpectral once the take is measured: floats 472, 474-477, 480, 481, 483-487,
// 596-599 and 675 from the learning statistics, the room fit, the analysis and the floats the learning
// pass wrote (478, 479, 482).
void spectralDepths(const LearnStats& stats, const RoomFit& room, const TakeAnalysis& analysis, int style,
                    ChainSettings& settings);

// A fresh one-channel cleanup at the rate, set up from the block as the designer sets its own: the
// block as its settings copy, the on switch and all four amounts at 1, enabled when floats 0 and 472
// are above 0.5 (reset on that switch-on, as the engine does), then updated.
std::unique_ptr<SpectralCleanup> designerCleanup(const ChainSettings& block, double rateHz);

// Runs a prepared cleanup over the take in pieces of 256 and flushes it with N zeros; the take is
// replaced by its cleaned version, moved back by the cleanup's N samples of latency (also a take
// shorter than N).
void renderSpectral(SpectralCleanup& cleanup, std::vector<float>& take);

// The frames renderSpectral runs over a take of this many samples.
std::int64_t spectralFrames(const SpectralCleanup& cleanup, std::size_t samples);
// renderSpectral's analysis without its output: the take is read, not changed, and every frame's gain
// factors go into the log (sized here); a render of the take that replays it (replayFrom) gives the
// samples renderSpectral gives, with the make-up of its own settings.
void analyseSpectral(SpectralCleanup& cleanup, const std::vector<float>& take, SpectralCleanup::GainLog& log);

// renderSpectral that also writes every frame's gain factors into the log (sized here), the very
// log analyseSpectral gives.
void renderSpectralLogged(SpectralCleanup& cleanup, std::vector<float>& take, SpectralCleanup::GainLog& log);

// Per point: the median of the mean reductions (sums / frames) over the 7 points around it, 0 under
// 0.3 dB, at most 3 dB; all 0 below one frame.
void resonanceMakeup(const float* sums, int frames, float* out);

}  // namespace qm
