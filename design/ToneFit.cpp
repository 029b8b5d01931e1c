#include "design/ToneFit.h"

#include <algorithm>
#include <cmath>

#include "design/DesignCache.h"
#include "design/StyleDesign.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

// Largest lift of the Box, Presence and Air bands in a take's design.
constexpr float kToneFitLiftCapDb = 1.5f;

struct Region {
    double lowHz, highHz;
};

// Mean of c over fitted points in [lowHz, highHz]; fallback when there are none.
double meanIn(const ToneFitData& d, Region r, double fallback) noexcept {
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < d.size(); ++i)
        if (d.w[i] > 0.0 && d.hz[i] >= r.lowHz && d.hz[i] <= r.highHz) {
            sum += d.c[i];
            ++count;
        }
    return count > 0 ? sum / count : fallback;
}

// Smallest and largest c over fitted points in the region, both starting from 0.
void extremesIn(const ToneFitData& d, Region r, double& lowest, double& highest) noexcept {
    lowest = 0.0;
    highest = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i)
        if (d.w[i] > 0.0 && d.hz[i] >= r.lowHz && d.hz[i] <= r.highHz) {
            lowest = std::min(lowest, d.c[i]);
            highest = std::max(highest, d.c[i]);
        }
}

// A cut bound reaches past the table limit by what the curve asks for plus 0.5 dB, up to the cap.
double lowerBound(const ToneFitData& d, Region r, double limit, double cap) noexcept {
    double mn, mx;
    extremesIn(d, r, mn, mx);
    return std::fabs(mn) > 0.1 ? std::min(limit, -std::min(std::fabs(mn) + 0.5, cap)) : limit;
}
double upperBound(const ToneFitData& d, Region r, double limit, double cap) noexcept {
    double mn, mx;
    extremesIn(d, r, mn, mx);
    return std::fabs(mx) > 0.1 ? std::max(limit, std::min(std::fabs(mx) + 0.5, cap)) : limit;
}

// Share of a take-check "mixed" lift over the low mids: 0 outside 120..630 Hz, ramps in and out.
double mixedReach(double f) noexcept {
    if (f < 120.0 || f > 630.0) return 0.0;
    if (f < 150.0) return (f - 120.0) / 30.0;
    if (f <= 500.0) return 1.0;
    return (630.0 - f) / 130.0;
}

int styleIndexOf(const ChainSettings& s) noexcept {
    const float v = s[cs::kStyleIndex];
    return std::isfinite(v) ? static_cast<int>(std::clamp(v, -1000.0f, 1000.0f)) : 0;
}

void writeRecord(ChainSettings& s, int first, float on, float type, float hz, float gain, float q) noexcept {
    s[first + 0] = on;
    s[first + 1] = type;
    s[first + 2] = hz;
    s[first + 3] = gain;
    s[first + 4] = q;
    s[first + 5] = 24.0f;  // slope (cuts only)
    s[first + 6] = 0.0f;   // static band
}

int recordOf(int kind) noexcept { return cs::kBandLowCut + cs::kEqBandStride * kind; }

}  // namespace

ToneFitPlan planToneFit(const TakeAnalysis& a, const GenreProfile& profile, const float* toneOffsets,
                        const ChainSettings& settings, const TakeCheck* check) {
    ToneFitPlan plan;
    plan.sampleRate = a.sampleRate;
    plan.styleIndex = styleIndexOf(settings);
    plan.row = std::clamp(plan.styleIndex, 0, 4);
    plan.gainScale = profile.g[24];
    const float* limits = genreToneFit[plan.row];
    const float* treble = trebleRow(plan.row).t;
    const double mixed = check ? check->mixed : 0.0;
    const double finished = check ? check->finished : 0.0;

    // Pitch references: the median and the low notes, with fallbacks for an unpitched take.
    const double p50 = a.pitchMedian > 50.0f ? a.pitchMedian : 150.0;
    const double p10 = a.pitchP10 > 50.0f ? std::max<double>(a.pitchP10, 0.6 * p50) : 0.82 * p50;
    const double top = std::min(a.topFrequency, 16000.0f);
    plan.p50 = p50;
    plan.p10 = p10;
    plan.topHz = top;

    // Correction curve over the fit range; a missing or non-finite level is not fitted.
    const std::vector<float>& spectrum = a.toneSpectrum.empty() ? a.voiceSpectrum : a.toneSpectrum;
    const std::size_t n = std::min(a.bandCentres.size(), spectrum.size());
    ToneFitData& d = plan.data;
    d.hz.assign(n, 0.0);
    d.c.assign(n, 0.0);
    d.w.assign(n, 0.0);
    const double fitLow = std::max(0.85 * p10, 70.0);
    for (std::size_t i = 0; i < n; ++i) {
        const float f = a.bandCentres[i];
        d.hz[i] = f;
        if (!(f >= fitLow && f <= top) || !std::isfinite(spectrum[i])) continue;
        double target = curveAt(profile.curve(), f);
        if (toneOffsets) target += curveAt(toneOffsets, f);
        d.c[i] = target - spectrum[i];
        if (!std::isfinite(d.c[i])) {
            d.c[i] = 0.0;
            continue;
        }
        d.w[i] = (f >= 150.0f && f <= 7000.0f) ? 1.0 : 0.7;
        if (f < 1.25 * p50) d.w[i] *= 0.6;
    }
    auto fitted = [&](std::size_t i) { return d.w[i] > 0.0; };

    // Anchor at the mids, limit the correction, never boost under the voice's fundamental.
    const double anchor = meanIn(d, {500.0, 2000.0}, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!fitted(i)) continue;
        d.c[i] = std::clamp(d.c[i] - anchor, -12.0, 9.0);
        if (d.hz[i] < 1.15 * p50) d.c[i] = std::min(d.c[i], 0.0);
    }

    // Treble cap: the top octave lifts no more than the 6.3-10 kHz octave lacks, or the style's floor.
    const float trebleMean = static_cast<float>(meanIn(d, {6300.0, 10000.0}, 0.0));
    const double cap = std::max({0.0, -static_cast<double>(trebleMean), static_cast<double>(treble[11])});
    for (std::size_t i = 0; i < n; ++i)
        if (fitted(i) && d.hz[i] >= 11000.0) d.c[i] = std::min(d.c[i], cap);

    // Smoothing: seven points in the voice's own range, five above.
    {
        std::vector<double> smooth(d.c);
        for (std::size_t i = 0; i < n; ++i) {
            if (!fitted(i)) continue;
            const long reach = d.hz[i] < 4.0 * p50 ? 3 : 2;
            double sum = 0.0;
            int used = 0;
            for (long k = static_cast<long>(i) - reach; k <= static_cast<long>(i) + reach; ++k) {
                if (k < 0 || k >= static_cast<long>(n) || !fitted(static_cast<std::size_t>(k))) continue;
                sum += d.c[static_cast<std::size_t>(k)];
                ++used;
            }
            smooth[i] = sum / std::max(used, 1);
        }
        d.c.swap(smooth);
    }

    // Air check on the smoothed curve.
    plan.airOk = meanIn(d, {11000.0, 14000.0}, 0.0) > -3.0;

    // Dead band: small misses of a style that keeps the take's own colour are left alone.
    if (plan.styleIndex <= 0) {
        const double dead = limits[7];
        for (std::size_t i = 0; i < n; ++i) {
            if (!fitted(i)) continue;
            const double f = d.hz[i];
            const double k = f < 1.25 * p50 ? 1.5 : (f < 150.0 ? 0.75 : (f <= 500.0 ? 0.6 : 0.75));
            d.c[i] = d.c[i] <= 0.0 ? std::min(d.c[i] + k * dead, 0.0) : std::max(d.c[i] - 1.25 * dead, 0.0);
        }
    }

    // Low voices: their own range is their body, cut it less.
    if (p50 < 150.0) {
        const double s = 1.0 - 0.4 * std::min((150.0 - p50) / 40.0, 1.0);
        for (std::size_t i = 0; i < n; ++i)
            if (fitted(i) && d.c[i] < 0.0 && d.hz[i] >= 0.9 * p50 && d.hz[i] <= 4.0 * p50) d.c[i] *= s;
    }

    // A mixed take keeps its low mids; a finished one is corrected less, its top least.
    if (mixed > 0.0)
        for (std::size_t i = 0; i < n; ++i)
            if (fitted(i) && d.c[i] < 0.0) d.c[i] = std::min(d.c[i] + 2.0 * mixedReach(d.hz[i]) * mixed, 0.0);
    if (finished > 0.0)
        for (std::size_t i = 0; i < n; ++i) {
            if (!fitted(i)) continue;
            d.c[i] *= (d.c[i] > 0.0 && d.hz[i] >= 4500.0) ? 1.0 - finished : 1.0 - 0.6 * finished;
        }

    // Regions and flags.
    const Region body{std::max(p50, 90.0), std::clamp(2.0 * p50, 160.0, 420.0)};
    const Region mud{std::max(1.9 * p50, 170.0), std::clamp(3.4 * p50, 480.0, 760.0)};
    const bool sibilance = a.sibilanceFrequency > 3000.0f && a.sibilantFrames >= 3;
    double presTop = sibilance ? std::clamp(0.75 * a.sibilanceFrequency, 3000.0, 6000.0) : 6000.0;
    presTop = std::min(presTop, static_cast<double>(treble[4]));
    const double airLow = std::max(sibilance ? 1.5 * a.sibilanceFrequency : 0.0, static_cast<double>(treble[6]));
    double lowest, highest;
    extremesIn(d, {4000.0, std::min(top, 10000.0)}, lowest, highest);
    const bool topCut = std::fabs(lowest) > 1.0;
    extremesIn(d, {5000.0, std::min(top, 9000.0)}, lowest, highest);
    const bool topLift = std::fabs(highest) > 2.0;
    const double presTopWide = topCut ? std::max(presTop, std::min(top, 6000.0)) : presTop;

    ToneFitContext& ctx = plan.context;
    ctx.treble = treble;
    ctx.p10 = p10;
    ctx.p50 = p50;
    ctx.bodyLowHz = body.lowHz;
    ctx.bodyHighHz = body.highHz;
    ctx.mudLowHz = mud.lowHz;
    ctx.mudHighHz = mud.highHz;
    ctx.presTopHz = presTopWide;
    ctx.topCut = topCut;
    ctx.topLift = topLift;
    ctx.airLowHz = airLow;

    // Band list with its gain bounds.
    const Region low{std::max(0.85 * p10, 70.0), std::max(1.6 * p10, 120.0)};
    const Region box{480.0, 1700.0};
    auto band = [&](int kind, int type, double hz, double q, Region cutIn, double cutLimit, double cutCap,
                    Region liftIn, double liftLimit, double liftCap) {
        ToneFitBand b;
        b.kind = kind;
        b.type = type;
        b.hz = hz;
        b.q = q;
        b.lowerDb = lowerBound(d, cutIn, cutLimit, cutCap);
        b.upperDb = upperBound(d, liftIn, liftLimit, liftCap);
        plan.bands.push_back(b);
    };
    band(kFitLow, kFitLowShelf, std::clamp(1.1 * p10, 70.0, 260.0), 0.7, low, limits[0], 6, low, treble[0], 6);
    band(kFitBody, kFitBell, std::sqrt(body.lowHz * body.highHz), 1.0, body, limits[1], 5, body, treble[1], 6);
    band(kFitMud, kFitBell, std::sqrt(mud.lowHz * mud.highHz), 1.4, mud, limits[2], 6, mud, treble[2], 3);
    band(kFitBox, kFitBell, 1000.0, 1.5, box, limits[3], 6, box, limits[4], 6);
    band(kFitPresence, kFitBell, std::min(presTop, 3500.0), 0.9, {1800.0, presTopWide}, limits[5], 6,
         {1800.0, presTop}, treble[3], 6);
    plan.airFitted = a.sampleRate > 30000.0 && top >= 10500.0;
    if (plan.airFitted)
        band(kFitAir, kFitHighShelf, std::clamp(airLow, 10000.0, 14000.0), 0.7, {5000.0, top}, limits[6], 6,
             {std::min(airLow, 8000.0), top}, treble[5], 8);
    return plan;
}

void searchToneFit(ToneFitPlan& plan, FitGridCache& grids) {
    std::vector<ToneFitBand>& bands = plan.bands;
    const double rate = plan.sampleRate;
    FirstStepMemo kept;
    FirstStepMemo* const memo = designCachesOn() ? &kept : nullptr;
    solveGains(bands, plan.data, rate, grids, nullptr, memo);
    // Wide bells only pay off when they fit clearly better: 0.15 dB^2 per unit of Q over 0.9.
    auto cost = [&](double fitted) {
        double total = fitted;
        for (const ToneFitBand& b : bands)
            if (b.type == kFitBell) total += 0.15 * double(b.gainDb) * b.gainDb * std::max(b.q - 0.9, 0.0);
        return total;
    };
    for (int sweep = 0; sweep < 2; ++sweep) {
        for (std::size_t i = 0; i < bands.size(); ++i) {
            const std::vector<ToneFitCandidate> candidates = candidateBandSets(bands, static_cast<int>(i), plan.context);
            ToneFitBand best = bands[i];
            double bestCost = 1e300;
            for (const ToneFitCandidate& cand : candidates) {
                if (!(cand.hz <= 0.42 * rate)) continue;
                oxl::cancelPoint();
                bands[i].hz = cand.hz;
                bands[i].type = cand.type;
                bands[i].q = cand.q;
                const double c = cost(solveGains(bands, plan.data, rate, grids, nullptr, memo));
                if (c < bestCost - 1e-9) {  // the first of equal costs wins, whatever the order of evaluation
                    bestCost = c;
                    best = bands[i];
                }
            }
            bands[i].hz = best.hz;
            bands[i].type = best.type;
            bands[i].q = best.q;
            solveGains(bands, plan.data, rate, grids, nullptr, memo);
        }
    }
}

float scaledToneGain(float fittedDb, double gainScale) noexcept {
    const double g = std::fabs(static_cast<double>(fittedDb));
    double out = g <= 3.0 ? g * gainScale : g - 3.0 + 3.0 * gainScale;
    if (out < 0.4) out = 0.0;
    return static_cast<float>(fittedDb < 0.0f ? -out : out);
}

void fitTone(const TakeAnalysis& a, const GenreProfile& profile, const float* toneOffsets, ChainSettings& s,
             const TakeCheck* check, FitGridCache& grids) {
    ToneFitPlan plan = planToneFit(a, profile, toneOffsets, s, check);
    const double p10 = plan.p10, p50 = plan.p50;
    s[cs::kToneFitTopHz] = static_cast<float>(plan.topHz);

    // Starting records placed by the voice; the fit overwrites the bands that take part.
    writeRecord(s, cs::kBandLow, 0, 1, static_cast<float>(std::clamp(1.1 * p10, 70.0, 260.0)), 0, 0.7f);
    writeRecord(s, cs::kBandBody, 0, 0, static_cast<float>(std::clamp(1.5 * p50, 110.0, 420.0)), 0, 1.0f);
    writeRecord(s, cs::kBandMud, 0, 0, static_cast<float>(std::clamp(2.7 * p50, 220.0, 700.0)), 0, 1.4f);
    writeRecord(s, cs::kBandBox, 0, 0, static_cast<float>(std::clamp(6.5 * p50, 650.0, 1500.0)), 0, 1.5f);
    writeRecord(s, cs::kBandPresence, 0, 0, 3500.0f, 0, 0.9f);
    writeRecord(s, cs::kBandAir, 0, 2, 11000.0f, 0, 0.7f);

    searchToneFit(plan, grids);

    // Write-out through the style's gain scale. Lifts from the box up sharpen the glottal pulses: they
    // raise the voice's peak over its loudness, and the landing then trims the whole voice down.
    for (const ToneFitBand& b : plan.bands) {
        float gain = scaledToneGain(b.gainDb, plan.gainScale);
        if (b.kind == kFitBox || b.kind == kFitPresence || b.kind == kFitAir)
            gain = std::min(gain, kToneFitLiftCapDb);
        const int r = recordOf(b.kind);
        s[r + 0] = gain != 0.0f ? 1.0f : 0.0f;
        s[r + 1] = static_cast<float>(b.type);
        s[r + 2] = static_cast<float>(b.hz);
        s[r + 3] = gain;
        s[r + 4] = static_cast<float>(b.q);
    }

    // A lifted body with a mud that was not asked for goes with a small mud cut; the Mud band never
    // lifts more than the style allows.
    {
        const double mudHz = s[cs::kBandMud + 2];
        const double mudNeed = meanIn(plan.data, {mudHz / 1.3, mudHz * 1.3}, 0.0);
        const float bodyGain = s[cs::kBandBody + 3];
        if (mudNeed < 1.5 && bodyGain > 0.5f && s[cs::kBandMud + 3] > -0.5f * bodyGain) {
            s[cs::kBandMud + 0] = 1.0f;
            s[cs::kBandMud + 3] = -std::max(0.5f * bodyGain, 0.8f);
        }
        const float mudCap = std::min(trebleRow(plan.row).t[2], 1.0f);
        if (s[cs::kBandMud + 3] > mudCap) s[cs::kBandMud + 3] = mudCap;
    }

    // A low cut near the voice's low notes leaves little for a low shelf to lift.
    if (s[cs::kBandLow + 3] > 0.0f && s[cs::kBandLowCut + 2] > 0.8 * p10)
        s[cs::kBandLow + 3] = std::min(s[cs::kBandLow + 3], 1.0f);

    // The static gains the dynamics calibration starts from.
    s[cs::kToneFitResults + 0] = s[cs::kBandBody + 3];
    s[cs::kToneFitResults + 1] = s[cs::kBandMud + 3];
    s[cs::kToneFitResults + 2] = s[cs::kBandBox + 3];

    // Air: parked under the rate when not fitted; else the style's minimum lift on an open top.
    if (!plan.airFitted) {
        s[cs::kBandAir + 0] = 0.0f;
        s[cs::kBandAir + 2] = static_cast<float>(std::min(0.4 * plan.sampleRate, 10000.0));
        s[cs::kBandAir + 3] = 0.0f;
    } else {
        const double finished = check ? check->finished : 0.0;
        const double lift = genreToneFit[plan.row][8] * (1.0 - finished);
        const float gain = s[cs::kBandAir + 3];
        if (plan.airOk && lift > 0.05 && gain >= 0.0f && gain < lift) {
            s[cs::kBandAir + 0] = 1.0f;
            s[cs::kBandAir + 3] = static_cast<float>(lift);
            if (gain == 0.0f) {
                s[cs::kBandAir + 1] = 2.0f;
                s[cs::kBandAir + 2] = 12000.0f;
                s[cs::kBandAir + 4] = 0.7f;
            }
        }
    }

    // Resonance cuts into the tone bands, deeper where the fitted EQ lifts the peak further.
    for (int k = 0; k < cs::kToneBandCount; ++k) {
        const int r = cs::kToneBands + k * cs::kEqBandStride;
        writeRecord(s, r, 0, 0, 1000.0f, 0, 0.7f);
        s[r + 7] = 0.0f;
    }
    const double share = std::clamp(plan.gainScale / 0.85, 0.6, 1.0);
    int written = 0;
    for (const ResonancePeak& peak : a.resonances) {
        if (written >= cs::kToneBandCount) break;
        if (plan.styleIndex == 0 && peak.hz > 1500.0f && (peak.hz > 6000.0f || peak.excess < 6.0f)) continue;
        double fittedDb = 0.0;
        for (int kind = kFitLow; kind <= kFitAir; ++kind) {
            const int r = recordOf(kind);
            if (!(s[r] >= 0.5f) || !(std::fabs(s[r + 3]) >= 0.001f)) continue;
            fittedDb += bandResponseDb(static_cast<int>(s[r + 1]), plan.sampleRate, s[r + 2], s[r + 4], s[r + 3],
                                       peak.hz);
        }
        double cut = -(peak.depth * share);
        if (fittedDb > 0.0) cut -= std::min(fittedDb, 4.0);
        if (!(cut <= -1.0)) continue;
        const int r = cs::kToneBands + written * cs::kEqBandStride;
        writeRecord(s, r, 1, 0, peak.hz, static_cast<float>(cut), peak.q);
        s[r + 7] = 0.0f;
        ++written;
    }
    s[cs::kRingNotchCount] = static_cast<float>(written);
}

}  // namespace qm
