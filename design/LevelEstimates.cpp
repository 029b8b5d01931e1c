#include "design/LevelEstimates.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/EqBandResolution.h"
#include "engine/FxReturns.h"
#include "engine/PlateReverb.h"
#include "engine/TempoDelay.h"
#include "platform/FloatMode.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/KWeighting.h"
#include "rack/dsp/Saturator.h"

namespace qm {

namespace {

// x held to lo..hi, NaN read as lo.
template <class T>
T held(T x, T lo, T hi) noexcept {
    return x >= lo ? (x <= hi ? x : hi) : lo;
}

// Butterworth section Qs of a cut of 1..4 sections (12..48 dB/oct): 1 / (2 cos((2k - 1) pi / 4n)).
constexpr double kCutSectionQ[4][4] = {
    {0.70710678, 0, 0, 0},
    {0.5411961, 1.30656296, 0, 0},
    {0.51763809, 0.70710678, 1.93185165, 0},
    {0.50979558, 0.60134489, 0.89997622, 2.56291545},
};

int cutSections(double slopeDbPerOct) noexcept {
    if (slopeDbPerOct < 18.0) return 1;
    if (slopeDbPerOct < 30.0) return 2;
    return slopeDbPerOct < 42.0 ? 3 : 4;
}

// A band's static response as up to four biquads whose magnitudes add in dB. Designed once, read at
// any number of frequencies.
struct BandSections {
    int count = 0;
    BiquadCoeffs section[4];

    double responseDb(double rateHz, double frequencyHz) const noexcept {
        double db = 0.0;
        for (int i = 0; i < count; ++i) db += section[i].magnitudeDb(rateHz, frequencyHz);
        return db;
    }
};

void designCut(bool lowCut, double rateHz, double cornerHz, double slopeDbPerOct, BandSections& out) noexcept {
    out.count = cutSections(slopeDbPerOct);
    const int type = lowCut ? kBiquadHighPass : kBiquadLowPass;
    for (int i = 0; i < out.count; ++i)
        out.section[i] = designCookbookBiquad(type, rateHz, cornerHz, kCutSectionQ[out.count - 1][i], 0.0);
}

// The band as the engine renders it: type clamped before truncation, frequency, gain, Q and slope held
// to the engine's ranges, so a stored 1e12 never reaches a coefficient.
void designBand(const EqBandSpec& band, double rateHz, FitGridCache& grids, BandSections& out) noexcept {
    out.count = 0;
    if (!(band.on >= 0.5f)) return;
    const int type = eqTypeCode(band.type);
    const double top = std::min(0.45 * rateHz, static_cast<double>(kEqBandTopHz));
    const double hz = held(static_cast<double>(band.frequencyHz), static_cast<double>(kEqBandLowestHz), top);
    if (type == 3 || type == 4) {
        designCut(type == 3, rateHz, hz, held(band.slopeDbPerOct, kEqCutMinSlope, kEqCutMaxSlope), out);
        return;
    }
    if (type == kEqNarrowCut) {
        // A fixed -30 dB notch, never wider than Q 2, whatever its gain field says.
        const double q = std::max(held(band.q, kEqBandMinQ, kEqBandMaxQ), 2.0f);
        out.section[0] = designBiquad(kBiquadPeak, rateHz, hz, q, -30.0, grids);
        out.count = 1;
        return;
    }
    const float gainDb = held(band.gainDb, -kEqBandMaxGainDb, kEqBandMaxGainDb);
    if (!(std::fabs(gainDb) >= 0.005f)) return;
    if (designBandBiquad(band, rateHz, grids, out.section[0])) out.count = 1;
}

// The published 48 kHz K-weighting sections: constants, so nothing is set up on any thread.
constexpr BiquadCoeffs kKShelf{1.5351248595869702, -2.6916961894063807, 1.19839281085285, -1.6906592931824103,
                               0.7324807742158501};
constexpr BiquadCoeffs kKHighPass{1.0, -2.0, 1.0, -1.9900474548339797, 0.9900722503662099};

// ---- the response renders ----

constexpr double kRenderRateHz = 48000.0;

// The latest results of one response, keyed by the exact bits of its (finite) arguments. Only tried:
// a busy table reads as a miss and a busy store is skipped, so no caller ever waits on a render.
template <int Args>
class ResponseTable {
public:
    using Key = std::uint32_t[Args];

    bool find(const Key& key, float& value) noexcept {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        const Entry* e = lookup(key);
        if (e != nullptr) value = e->value;
        return e != nullptr;
    }

    void store(const Key& key, float value) noexcept {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || lookup(key) != nullptr) return;
        Entry& e = entries_[next_];
        std::memcpy(e.key, key, sizeof(Key));
        e.value = value;
        next_ = (next_ + 1) % kEntries;
        used_ = std::min(used_ + 1, kEntries);
    }

private:
    static constexpr int kEntries = 32;  // the styles' records and presets in use at once, with room
    struct Entry {
        std::uint32_t key[Args] = {};
        float value = 0.0f;
    };
    const Entry* lookup(const Key& key) const noexcept {
        for (int i = 0; i < used_; ++i)
            if (std::memcmp(entries_[i].key, key, sizeof(Key)) == 0) return &entries_[i];
        return nullptr;
    }

    std::mutex mutex_;
    Entry entries_[kEntries]{};
    int used_ = 0;
    int next_ = 0;
};

constinit ResponseTable<6> reverbTable;
constinit ResponseTable<4> delayTable;
constinit ResponseRenderStats renderStats;

// A non-finite argument takes the returns' default.
float finiteOr(float x, float fallback) noexcept { return std::isfinite(x) ? x : fallback; }

template <int Args>
void keyOf(const float (&args)[Args], std::uint32_t (&key)[Args]) noexcept {
    for (int i = 0; i < Args; ++i) key[i] = std::bit_cast<std::uint32_t>(args[i]);
}

double energyDb(double energy) noexcept { return 10.0 * std::log10(std::max(energy, 1e-30)); }

// Reverb render: args are size, decay s, pre-delay ms, low cut, high cut, damping.
float renderReverb(const float (&a)[6]) {
    PlateReverb plate;
    plate.prepare(kRenderRateHz);
    plate.setSize(a[0]);
    plate.setDecay(a[1]);
    const double preDelay = std::clamp(static_cast<double>(a[2]) * 0.001 * kRenderRateHz, 0.0, 0.19 * kRenderRateHz);
    plate.setPreDelaySamples(static_cast<int>(preDelay));
    plate.setDamping(a[5]);
    FitGridCache grids;
    const FxReturns::SendFilters send = FxReturns::designSendFilters(kRenderRateHz, a[3], a[4], grids);
    BiquadState states[3];
    KWeighting weightL, weightR;
    weightL.prepare(kRenderRateHz);
    weightR.prepare(kRenderRateHz);

    // Long enough for the tail to fall well under the response's energy; never beyond 7 s (a 10 s
    // decay is measured over its first 7 s).
    const double seconds = std::clamp(0.001 * static_cast<double>(a[2]) + 1.3 * static_cast<double>(a[1]) + 0.3, 0.0, 7.0);
    const auto length = static_cast<std::int64_t>(seconds * kRenderRateHz);
    renderStats.lastReverbSamples.store(length, std::memory_order_relaxed);
    double energy = 0.0;
    constexpr int kBlock = 256;
    float x[kBlock], l[kBlock], r[kBlock];
    for (std::int64_t at = 0; at < length; at += kBlock) {
        const int frames = static_cast<int>(std::min<std::int64_t>(kBlock, length - at));
        for (int i = 0; i < frames; ++i) {
            float v = at + i == 0 ? 1.0f : 0.0f;
            v = states[0].processBounded(send.highPass, v);
            v = states[1].processBounded(send.lowPass, v);
            x[i] = states[2].processBounded(send.shelf, v);
        }
        plate.process(x, l, r, frames);
        for (int i = 0; i < frames; ++i) {
            const double kl = weightL.process(l[i]), kr = weightR.process(r[i]);
            energy += 0.5 * (kl * kl + kr * kr);
        }
    }
    return static_cast<float>(energyDb(energy));
}

// Delay render: args are feedback, cross-feed, low cut, high cut.
float renderDelay(const float (&a)[4]) {
    TempoDelay delay;
    delay.prepare(kRenderRateHz, 1.0);
    delay.setFilters(a[2], std::min(a[3], static_cast<float>(0.45 * kRenderRateHz)));
    const float time = std::min(0.25f * static_cast<float>(kRenderRateHz), static_cast<float>(delay.maxSamples()));
    delay.targetLeftSamples = delay.targetRightSamples = time;
    delay.currentLeftSamples = delay.currentRightSamples = time;
    delay.feedback = std::clamp(a[0], 0.0f, 0.9f);
    delay.crossFeed = std::clamp(a[1], 0.0f, 1.0f);
    delay.balance = 0.5f;
    KWeighting weightL, weightR;
    weightL.prepare(kRenderRateHz);
    weightR.prepare(kRenderRateHz);
    constexpr auto kLength = static_cast<std::int64_t>(4.0 * kRenderRateHz);
    double energy = 0.0;
    constexpr int kBlock = 256;
    float x[kBlock] = {1.0f}, l[kBlock], r[kBlock];
    for (std::int64_t at = 0; at < kLength; at += kBlock) {
        const int frames = static_cast<int>(std::min<std::int64_t>(kBlock, kLength - at));
        delay.process(x, l, r, frames);
        x[0] = 0.0f;
        for (int i = 0; i < frames; ++i) {
            const double kl = weightL.process(l[i]), kr = weightR.process(r[i]);
            energy += 0.5 * (kl * kl + kr * kr);
        }
    }
    return static_cast<float>(energyDb(energy));
}

// Memoised render: the table first, then the render (flush-to-zero on, so a result does not depend on
// the calling thread's float mode), then the table again. A render that cannot get its buffers reports
// a flat 0 dB response and is not remembered.
template <int Args, class Render>
float memoised(ResponseTable<Args>& table, const float (&args)[Args], Render render) noexcept {
    std::uint32_t key[Args];
    keyOf(args, key);
    float value = 0.0f;
    if (table.find(key, value)) return value;
    try {
        oxl::ScopedFlushToZero ftz;
        value = render(args);
    } catch (const std::bad_alloc&) {
        return 0.0f;
    }
    renderStats.renders.fetch_add(1, std::memory_order_relaxed);
    table.store(key, value);
    return value;
}

}  // namespace

double cutResponseDb(bool lowCut, double rateHz, double cornerHz, double slopeDbPerOct, double frequencyHz) noexcept {
    BandSections cut;
    designCut(lowCut, rateHz, cornerHz, slopeDbPerOct, cut);
    return cut.responseDb(rateHz, frequencyHz);
}

double kWeightDb(double frequencyHz) noexcept {
    return kKShelf.magnitudeDb(kRenderRateHz, frequencyHz) + kKHighPass.magnitudeDb(kRenderRateHz, frequencyHz);
}

double EqBandSpec::responseDb(double rateHz, double frequencyHz) const noexcept {
    FitGridCache grids;
    BandSections sections;
    designBand(*this, rateHz, grids, sections);
    return sections.responseDb(rateHz, frequencyHz);
}

float curveLevelChange(const ToneProfile& curve, const EqBandSpec* from, const EqBandSpec* to, int bandCount,
                       std::uint32_t bandMask, bool kWeighted, double rateHz) noexcept {
    constexpr int kPoints = ToneProfile::kPoints;
    // The points read: up to 0.45 x rate, those under 2 kHz only where the curve is marked valid; each
    // with its (weighted) power.
    double hz[kPoints], power[kPoints];
    int points = 0;
    for (int i = 0; i < kPoints; ++i) {
        const float f = ToneProfile::pointHz(i);
        if (!(f <= 0.45 * rateHz)) break;
        if (curve[ToneProfile::kMarks + i] < 0.5f && f < 2000.0f) continue;
        const double level = held(curve[ToneProfile::kLevels + i], -300.0f, 300.0f);
        hz[points] = f;
        power[points] = std::pow(10.0, (level + (kWeighted ? kWeightDb(f) : 0.0)) * 0.1);
        ++points;
    }

    // Each masked band is designed once and read at every point; the sums run in band order, as a
    // point-by-point sum of EqBandSpec::responseDb does.
    double fromDb[kPoints] = {}, toDb[kPoints] = {};
    FitGridCache grids;
    BandSections sections;
    const int bands = std::min(bandCount, 32);
    for (int k = 0; k < bands; ++k) {
        if (((bandMask >> k) & 1u) == 0) continue;
        designBand(from[k], rateHz, grids, sections);
        for (int j = 0; j < points; ++j) fromDb[j] += sections.responseDb(rateHz, hz[j]);
        designBand(to[k], rateHz, grids, sections);
        for (int j = 0; j < points; ++j) toDb[j] += sections.responseDb(rateHz, hz[j]);
    }
    double sumFrom = 0.0, sumTo = 0.0;
    for (int j = 0; j < points; ++j) {
        sumFrom += power[j] * std::pow(10.0, fromDb[j] * 0.1);
        sumTo += power[j] * std::pow(10.0, toDb[j] * 0.1);
    }
    return static_cast<float>(10.0 * std::log10((sumTo + 1e-30) / (sumFrom + 1e-30)));
}

float saturationLevelChange(const ChainSettings& block, int type, float drive, float mix) noexcept {
    if (!(mix > 0.0f)) return 0.0f;
    // The stage's own curve and drive law, read from a saturator set up as the engine sets its own.
    Saturator saturator;
    saturator.prepare(1, false, kRenderRateHz);
    saturator.setType(std::clamp(type, 0, 2));
    saturator.setDrive(drive);
    const int t = saturator.type();
    const float k = saturator.effectiveDrive, beta = saturator.bias, s0 = saturator.offset, norm = saturator.norm;

    // Each bin stands for a full swing +-r at its centre amplitude: the stage's output power at the two
    // peaks (the bias makes them unequal) against the input power r^2, weighted by the bin's share.
    double shares = 0.0, inputPower = 0.0, outputPower = 0.0;
    for (int i = 0; i < cs::kLevelHistogramBins; ++i) {
        const double m = block[cs::kLevelHistogram + i];
        if (!(m > 0.0)) continue;
        const double r = std::pow(10.0, (-94.0 + 2.5 * (i + 0.5)) * 0.05);
        const float rf = static_cast<float>(r);
        const double p = Saturator::shape(t, k * (2.5f * rf + beta));
        const double q = Saturator::shape(t, k * (-2.5f * rf + beta));
        const double yPlus = r + mix * ((p - s0) * norm * 0.4 - r);
        const double yMinus = -r + mix * ((q - s0) * norm * 0.4 + r);
        shares += m;
        inputPower += m * r * r;
        outputPower += m * 0.5 * (yPlus * yPlus + yMinus * yMinus);
    }
    if (shares > 0.0 && inputPower > 0.0) return static_cast<float>(10.0 * std::log10(std::max(outputPower, 1e-300) / inputPower));
    return -0.6f * drive * mix;
}

float reverbResponse(float size, float decayS, float preDelayMs, float lowCutHz, float highCutHz,
                     float damping) noexcept {
    const float args[6] = {finiteOr(size, 1.0f),     finiteOr(decayS, 1.5f),     finiteOr(preDelayMs, 25.0f),
                           finiteOr(lowCutHz, 300.0f), finiteOr(highCutHz, 8000.0f), finiteOr(damping, 0.35f)};
    return memoised(reverbTable, args, [](const float (&a)[6]) { return renderReverb(a); });
}

float delayResponse(float feedback, float crossFeedback, float lowCutHz, float highCutHz) noexcept {
    const float args[4] = {finiteOr(feedback, 0.2f), finiteOr(crossFeedback, 0.0f), finiteOr(lowCutHz, 300.0f),
                           finiteOr(highCutHz, 5000.0f)};
    return memoised(delayTable, args, [](const float (&a)[4]) { return renderDelay(a); });
}

const ResponseRenderStats& responseRenderStats() noexcept { return renderStats; }

}  // namespace qm
