#pragma once
// How loud the breaths of a take stand against its voice, and how loud they would stand after the
// designed front end and compressors if the spectral cleanup took a given number of dB off them. The
// breath stage measures the landed take once, then asks trial renders for cuts until the louder
// breaths sit the style's wanted depth under the voice.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "engine/ChainSettings.h"

namespace qm {

// What breathStats reads besides its result.
struct BreathLevels {
    float voiceDb = -99.0f;      // median level of the voiced frames
    float louderDb = -99.0f;     // level of the louder breath stretches
    std::int64_t frames = 0;     // frames in the kept stretches
};

// First sample of the breath level window of frame f: H samples centred where the frame's FFT window
// is. Its own rule on purpose (not the analysis's sample-to-frame helper).
inline std::int64_t breathWindowStart(std::int64_t frame, std::int64_t hop, std::int64_t fftSize) noexcept {
    return frame * hop + fftSize / 2 - hop / 2;
}

// The frame whose breath gain sample i gets: trunc((i + trunc(H/2) - trunc(N/2)) / H), truncating
// toward zero, so the samples just before the first centre map to frame 0 as well.
inline std::int64_t breathGainFrame(std::int64_t i, std::int64_t hop, std::int64_t fftSize) noexcept {
    return (i + hop / 2 - fftSize / 2) / hop;
}

// The level of the louder breaths against the voice in dB (negative when under it); -99 when the take
// has fewer than 20 voiced frames, fewer than 2 breath frames or no breath stretch. marks: given
// non-empty, they decide which breath frames count (one byte per frame, 1 = counts) and every stretch
// is kept; given empty, the analysis's breath marks decide (every breath frame when it found no breath
// event), stretches whose loudest frame lies more than 30 dB under the voice are dropped, and marks are
// filled with the kept stretches' frames.
float breathStats(const TakeAnalysis& analysis, const float* take, std::int64_t count, BreathLevels& out,
                  std::vector<std::uint8_t>& marks);

// The same measure with marks that are only read (empty: as breathStats with empty marks, unfilled).
float breathStatsGiven(const TakeAnalysis& analysis, const float* take, std::int64_t count, BreathLevels& out,
                       const std::vector<std::uint8_t>& marks);

// The trial's breath cut in place: every sample whose frame (breathGainFrame) is a breath frame is
// wanted at -cutDb; the gain falls to it at once and returns toward 1 over trunc(0.06 x rate) samples
// once the breath is over. Every breath-class frame counts, marked or not. Nothing for cutDb <= 0.
void applyBreathCut(std::vector<float>& take, const TakeAnalysis& analysis, float cutDb, double rateHz);

// A trial render of the breath stream through a breath cut, trim, low cut, expander, rider (look-ahead
// taken out) and both compressors, set from the designed floats. Everything it points to is only read:
// trials with different cuts are independent and may run in any order or at once.
struct BreathTrial {
    const float* stream = nullptr;              // the take as it left the spectral stage, mono
    std::int64_t count = 0;
    const TakeAnalysis* analysis = nullptr;
    const ChainSettings* settings = nullptr;
    const std::vector<std::uint8_t>* marks = nullptr;  // the frames every trial measures
    double rate = 48000.0;
    std::int64_t blockSize = 480;
    float expanderRangeDb = 0.0f;
    bool lowLatency = false;  // the rider without look-ahead, as the plug-in plays at low latency

    // breathStats (with the trial's marks) of the stream rendered with cutDb off every breath frame.
    float render(float cutDb) const;
    // The rendered stream itself, for checks and the benchmark.
    std::vector<float> renderTake(float cutDb) const;
};

// The search's question of a trial: would breaths measured at `measured` (the trial's render) still
// stand too loud against the wanted depth? It never turns false as `measured` rises.
struct BreathLimit {
    float louder = -99.0f;  // the landed take's louder breaths against its voice
    float zero = -99.0f;    // the trial at 0 dB
    float wanted = 0.0f;    // the style's depth under the voice
    bool tooLoud(float measured) const noexcept { return louder + measured - zero > -wanted; }
};

// Trials of one BreathTrial rendered one after another, bit for bit as BreathTrial renders them, but
// sharing what every cut renders alike: the take up to the block holding the first breath sample.
// The first render keeps the chain's state where that block starts; later ones resume from it. One
// take-long buffer is reused by every render. The trial (and what it points to) must outlive the
// runner and stay unchanged. Not for use from two threads at once.
class BreathTrialRunner {
public:
    explicit BreathTrialRunner(const BreathTrial& trial);
    ~BreathTrialRunner();
    BreathTrialRunner(const BreathTrialRunner&) = delete;
    BreathTrialRunner& operator=(const BreathTrialRunner&) = delete;

    // As BreathTrial::render(cutDb).
    float render(float cutDb);
    // As limit.tooLoud(render(cutDb)), but a render after the first stops as soon as the levels it has
    // made decide the answer whatever the rest of the take would give (take() is then partly stale).
    bool tooLoud(float cutDb, const BreathLimit& limit);
    // As tooLoud(cutDb, limit), rendering the probe `ahead` (a number other than cutDb) beside it and
    // keeping its answer for the next question, which is answered from it if it asks for that probe
    // under the same limit (take() is then the asked probe's own only up to where it stopped). A probe
    // asked for right after it was rendered ahead is answered without a render; NaN renders nothing ahead.
    bool tooLoud(float cutDb, const BreathLimit& limit, float ahead);
    // The last render's take (empty before the first).
    const std::vector<float>& take() const noexcept { return take_; }

private:
    struct Resume;
    struct Probe;
    // A render resumed from the kept state. With a limit: 1 or 0 as tooLoud answers, from the end or
    // from where it stopped; without: a whole render, -1.
    int resumed(float cutDb, const BreathLimit* limit);
    const BreathTrial& trial_;
    std::vector<float> take_;
    std::unique_ptr<Resume> resume_;  // held once the first render passed the shared part
    std::vector<float> aside_;        // the take of a probe rendered ahead
    struct Ahead {
        bool has = false;
        float cut = 0.0f;
        BreathLimit limit;
        bool tooLoud = false;
    } ahead_;
};

// Largest breath cut the stage asks for, dB.
inline constexpr float kMaxBreathCutDb = 14.0f;

// Cuts under this many dB are stored as none.
inline constexpr float kLeastStoredBreathCutDb = 1.0f;

// The cut in dB (0..14) that puts breaths measured at `louder` dB against the voice at `wanted` dB under
// it, given render(cut) -> breathStats of the trial and tooLoudAt(cut, limit) -> limit.tooLoud(render(cut))
// (which may decide without the whole render). At most nine probes asked: 0 dB, 14 dB and seven
// bisection probes (the runner may render one more beside each, see below). noneUnder > 0: the bisection stops once its upper end lies under noneUnder, since every cut
// it could still return does too (each is then stored as none); it returns that upper end.
// A tooLoudAt that also takes a third float is told the probe likely to be asked next (NaN: none), so
// it may render that one beside the one asked; the answers, and so the cut, do not depend on it.
template <class Render, class TooLoudAt>
float searchBreathCut(float louder, float wanted, Render&& render, TooLoudAt&& tooLoudAt, float noneUnder = 0.0f) {
    if (!(louder > -98.0f && louder > 1.0f - wanted)) return 0.0f;
    const float z = render(0.0f);
    if (!(z > -98.0f)) return std::clamp(wanted + louder, 0.0f, kMaxBreathCutDb);
    const BreathLimit limit{louder, z, wanted};
    constexpr float none = std::numeric_limits<float>::quiet_NaN();
    // Breaths fall about 1 dB for each dB of cut (0.95 to 1.01 on speech): the answer is likely near
    // this. A probe's answer is only guessed where it lies clearly to one side, and no more once a
    // guess was wrong (the take then falls at another rate).
    const float likely = wanted + louder;
    bool guessing = true;
    const auto clearOf = [&](float cut) {
        return guessing && std::fabs(likely - cut) > 0.05f * std::fabs(likely) + 0.1f;
    };
    const auto ask = [&](float cut, float ahead) {
        if constexpr (std::is_invocable_v<TooLoudAt&, float, const BreathLimit&, float>)
            return static_cast<bool>(tooLoudAt(cut, limit, ahead));
        else
            return static_cast<bool>(tooLoudAt(cut, limit));
    };
    // The probe after one that leaves [low, high] with `probes` done, if the search goes on.
    const auto next = [&](float low, float high, int probes) {
        return probes < 7 && !(high < noneUnder) ? 0.5f * (low + high) : none;
    };
    if (ask(kMaxBreathCutDb, likely < kMaxBreathCutDb && clearOf(kMaxBreathCutDb) ? next(0.0f, kMaxBreathCutDb, 0) : none))
        return kMaxBreathCutDb;
    float low = 0.0f, high = kMaxBreathCutDb;
    for (int probe = 0; probe < 7 && !(high < noneUnder); ++probe) {
        const float mid = 0.5f * (low + high);
        const bool guessed = clearOf(mid);
        const float ahead = !guessed ? none : likely > mid ? next(mid, high, probe + 1) : next(low, mid, probe + 1);
        const bool loud = ask(mid, ahead);
        if (guessed && loud != (likely > mid)) guessing = false;
        (loud ? low : high) = mid;
    }
    // A last probe that was quiet enough became the upper end: the upper end is the cut either way.
    return high;
}

// searchBreathCut's cut found from the likely one outward: the grid point under the likely cut and the
// one above it first (the second rendered beside the first), then reaching out 2, 4, 8, ... points to
// whichever side the answers point, then halving what lies between. The grid is the bisection's (128
// steps of 14/128 dB, every point exact in a float), and where the breaths' level falls with the cut
// (each probe louder than any at a deeper cut) the stored cut is the one searchBreathCut gives with the
// same noneUnder, after two to six probes where the breaths fall about 1 dB a dB instead of eight.
template <class Render, class TooLoudAt>
float searchBreathCutNear(float louder, float wanted, Render&& render, TooLoudAt&& tooLoudAt, float noneUnder = 0.0f) {
    if (!(louder > -98.0f && louder > 1.0f - wanted)) return 0.0f;
    const float z = render(0.0f);
    if (!(z > -98.0f)) return std::clamp(wanted + louder, 0.0f, kMaxBreathCutDb);
    const BreathLimit limit{louder, z, wanted};
    constexpr int kTop = 128;  // the grid point of kMaxBreathCutDb
    constexpr float kStep = kMaxBreathCutDb / kTop;
    constexpr float none = std::numeric_limits<float>::quiet_NaN();
    const auto at = [](int j) { return static_cast<float>(j) * kStep; };
    // Too loud at lo (0 is taken as too loud: never asked, as in the bisection), not at hi (kTop + 1:
    // nothing above asked yet).
    int lo = 0, hi = kTop + 1;
    const auto ask = [&](int j, int ahead) {
        bool loud;
        const float next = ahead > 0 ? at(ahead) : none;
        if constexpr (std::is_invocable_v<TooLoudAt&, float, const BreathLimit&, float>)
            loud = static_cast<bool>(tooLoudAt(at(j), limit, next));
        else
            loud = static_cast<bool>(tooLoudAt(at(j), limit));
        (loud ? lo : hi) = j;
    };
    // Every cut still possible lies under noneUnder: all are stored as none.
    const auto settled = [&] { return hi <= kTop && at(hi) < noneUnder; };
    const float likely = wanted + louder;
    const int guess = std::clamp(static_cast<int>(std::clamp(likely, 0.0f, kMaxBreathCutDb) / kStep), 1, kTop - 1);
    ask(guess, guess + 1);
    if (lo == guess) ask(guess + 1, 0);
    for (int reach = 2; hi == kTop + 1 && lo < kTop; reach *= 2) ask(std::min(lo + reach, kTop), 0);
    if (lo == kTop) return kMaxBreathCutDb;
    for (int reach = 2; lo == 0 && hi > 1 && !settled(); reach *= 2) ask(std::max(hi - reach, 1), 0);
    while (hi - lo > 1 && !settled()) ask(lo + (hi - lo) / 2, 0);
    return at(hi);
}

// searchBreathCut with every probe rendered whole.
template <class Render>
float chooseBreathCut(float louder, float wanted, Render&& render, float noneUnder = 0.0f) {
    return searchBreathCut(
        louder, wanted, render, [&](float cut, const BreathLimit& limit) { return limit.tooLoud(render(cut)); },
        noneUnder);
}

// Stores a chosen cut: cuts under 1 dB are none; a cut switches the spectral cleanup on.
inline void storeBreathCut(ChainSettings& block, float cutDb) noexcept {
    block[cs::kBreathDepthDb] = cutDb >= kLeastStoredBreathCutDb ? cutDb : 0.0f;
    if (block[cs::kBreathDepthDb] > 0.0f) block[cs::kSpectralOn] = 1.0f;
}

}  // namespace qm
