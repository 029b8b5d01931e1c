#include <algorithm>
#include <cstring>
#include <memory>

#include "design/DesignCache.h"
#include "design/DesignJob.h"
#include "design/DesignPass.h"
#include "design/GenreProfile.h"
#include "design/SpectralDesign.h"
#include "engine/SpectralCleanup.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

void storeReadouts(const SpectralCleanup& cleanup, ChainSettings& block) {
    for (int i = 0; i < 3; ++i) block[cs::kSpectralRenderStats + i] = cleanup.readouts[i];
}

// Every float a designer's cleanup reads (the make-up aside: the stage writes it from its own render).
using StageKey = float[SpectralStageMemo::kKeyFloats];
void stageKey(const ChainSettings& block, StageKey key) {
    static_assert(cs::kResonanceMap + cs::kCurvePoints - 1 < cs::kSpectralRenderStats, "the floats 472-592");
    key[0] = block[cs::kValid];
    std::copy(block.v + cs::kSpectralOn, block.v + cs::kResonanceMap + cs::kCurvePoints, key + 1);
    key[SpectralStageMemo::kKeyFloats - 1] = block[cs::kDeClickDepthDb];
}

bool sameBits(const float* a, const float* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// The working take is the take itself.
bool workIsTake(const PassState& pass) {
    return static_cast<std::int64_t>(pass.work.size()) == pass.count && pass.samples &&
           sameBits(pass.work.data(), pass.samples, pass.work.size());
}

// The working take is the memo's input: its copy, or the take itself when the copy is empty.
bool sameInput(const SpectralStageMemo& memo, const PassState& pass) {
    const std::vector<float>& work = pass.work;
    if (memo.input.empty()) return workIsTake(pass);
    return memo.input.size() == work.size() && sameBits(memo.input.data(), work.data(), work.size());
}

// How many other styles' cleanup floats have the same bits as this block's (the learning pass and
// the room fit are the take's: only the style's depths can differ).
int stylesSharing(const PassState& pass, const ChainSettings& block, const StageKey key) {
    const TakeDesignCache* kept = pass.context.takeCache;
    if (!kept || !kept->learnHeld) return 0;
    int count = 0;
    for (int style = 0; style < 5; ++style) {
        if (genreCleanupRow(style) == genreCleanupRow(pass.style)) continue;
        ChainSettings other = block;
        spectralDepths(kept->learnStats, kept->room, pass.analysis, style, other);
        StageKey otherKey;
        stageKey(other, otherKey);
        if (sameBits(key, otherKey, SpectralStageMemo::kKeyFloats)) ++count;
    }
    return count;
}

// At most 18 M floats (72 MB) of logged gain factors, two per bin and frame: a 90 s take at 48 kHz
// (17.3 M) leaves the design's peak heap where it was (202.9 MB, reached in later stages). A longer
// take, or one at a higher rate, renders twice instead.
constexpr std::int64_t kLoggedFloats = 18000000;

// With the caches on, a cleanup that may cut resonances logs its gain factors, and a make-up render
// replays the log, with the make-up the first gives; its read-outs are those of the first, which the
// make-up never changes.
bool rendersFromLog(const PassState& pass, const ChainSettings& block, const SpectralCleanup& cleanup) {
    if (!pass.context.takeCache || !(block[cs::kResonanceDepthDb] > 0.0f)) return false;
    return spectralFrames(cleanup, pass.work.size()) * cleanup.bins() * 2 <= kLoggedFloats;
}

// The renders of the stage: the first from the working take, and again with the make-up when the
// first cut resonances. With a log the first renders while it logs when the take can be read back
// for a make-up and the last style's first render needed none; else it only analyses and the one
// render replays the log.
void renderStage(PassState& pass, ChainSettings& block, bool inputIsTake) {
    float* makeup = &block[cs::kResonanceMakeup];
    std::fill(makeup, makeup + SpectralCleanup::kPoints, 0.0f);
    const std::unique_ptr<SpectralCleanup> first = designerCleanup(block, pass.rate);
    const bool logged = rendersFromLog(pass, block, *first);
    const bool renderedFirst = logged && inputIsTake && pass.context.takeCache->spectralMadeUp != 1;
    SpectralCleanup::GainLog log;
    std::vector<float> before;
    if (renderedFirst) {
        renderSpectralLogged(*first, pass.work, log);
    } else if (logged) {
        analyseSpectral(*first, pass.work, log);
    } else {
        // A make-up render starts again from the take: kept unless it can be read back.
        if (block[cs::kResonanceDepthDb] > 0.0f && !inputIsTake) before = pass.work;
        renderSpectral(*first, pass.work);
    }
    storeReadouts(*first, block);
    // The re-analysis follows only when the first render cut resonances or noise noticeably.
    pass.spectralChanged = std::max(first->readouts[0], first->readouts[1]) > 0.3f;
    bool again = false;
    if (block[cs::kResonanceDepthDb] > 0.0f && first->resonanceFrames() >= 20) {
        resonanceMakeup(first->resonanceSums(), first->resonanceFrames(), makeup);
        again = *std::max_element(makeup, makeup + SpectralCleanup::kPoints) > 0.0f;
    }
    if (logged) pass.context.takeCache->spectralMadeUp = again ? 1 : 0;
    if (!again && (renderedFirst || !logged)) return;
    // Without a make-up the block holds the first render's zeros (a replay then is the first render).
    if (inputIsTake) {
        if (renderedFirst || !logged) oxl::copyInPieces(pass.work, pass.samples, pass.work.size());
    } else if (!logged) {
        pass.work = before;
    }
    const std::unique_ptr<SpectralCleanup> render = designerCleanup(block, pass.rate);
    if (logged) {
        render->replayFrom(&log);
        renderSpectral(*render, pass.work);
    } else {
        renderSpectral(*render, pass.work);
        storeReadouts(*render, block);
    }
}

// At most 3 M floats (12 MB) of kept takes: a 30 s take at 48 kHz with its input copy, or one minute
// alone. A longer take keeps nothing: its copy would lift the design's peak heap (at 90 s 17 MB each).
constexpr std::size_t kKeptFloats = 3000000;

// renderStage, kept for the styles still to come with the same floats while the kept takes fit
// kKeptFloats.
void renderKept(PassState& pass, ChainSettings& block, const StageKey key, std::vector<SpectralStageMemo>& memos) {
    const bool inputIsTake = workIsTake(pass);
    std::size_t floats = pass.work.size() * (inputIsTake ? 1 : 2);
    for (const SpectralStageMemo& m : memos) floats += m.input.size() + m.output.size();
    const int sharing = floats <= kKeptFloats ? stylesSharing(pass, block, key) : 0;
    std::vector<float> input;
    if (sharing > 0 && !inputIsTake) input = pass.work;
    renderStage(pass, block, inputIsTake);
    if (sharing == 0) return;
    SpectralStageMemo& m = memos.emplace_back();
    std::copy_n(key, SpectralStageMemo::kKeyFloats, m.key);
    m.input = std::move(input);
    oxl::copyInPieces(m.output, pass.work.data(), pass.work.size());
    std::copy_n(&block[cs::kSpectralRenderStats], 3, m.renderStats);
    std::copy_n(&block[cs::kResonanceMakeup], cs::kCurvePoints, m.makeup);
    m.changed = pass.spectralChanged;
    m.usesLeft = sharing;
}

}  // namespace

void designSpectralStage(PassState& pass, ChainSettings& block) {
    pass.spectralChanged = false;
    if (spectralSwitch().load(std::memory_order_acquire) == 0) return;
    TakeDesignCache* kept = pass.context.takeCache;
    designSpectral(pass.analysis, pass.samples, pass.count, pass.style, block, pass.rate, kept);
    if (block[cs::kSpectralOn] > 0.5f) {
        if (!kept) {
            renderStage(pass, block, false);
        } else {
            StageKey key;
            stageKey(block, key);
            std::vector<SpectralStageMemo>& memos = kept->spectralStages;
            const auto found = std::find_if(memos.begin(), memos.end(), [&](const SpectralStageMemo& m) {
                return sameBits(m.key, key, SpectralStageMemo::kKeyFloats) && sameInput(m, pass);
            });
            if (found != memos.end()) {
                // Another style rendered the very same cleanup over the very same working take.
                oxl::copyInPieces(pass.work, found->output.data(), found->output.size());
                std::copy_n(found->renderStats, 3, &block[cs::kSpectralRenderStats]);
                std::copy_n(found->makeup, cs::kCurvePoints, &block[cs::kResonanceMakeup]);
                pass.spectralChanged = found->changed;
                // So is the tone fit's analysis of it, when the style that rendered it made one.
                PassPrefix* prefix = pass.context.prefix;
                if (found->cleanedHeld && prefix && !prefix->cleanedHeld) {
                    prefix->cleaned = found->cleaned;
                    prefix->cleanedHeld = true;
                }
                if (--found->usesLeft <= 0) memos.erase(found);
            } else {
                renderKept(pass, block, key, memos);
            }
        }
    }
    oxl::copyInPieces(pass.breath, pass.work.data(), pass.work.size());
}

}  // namespace qm
