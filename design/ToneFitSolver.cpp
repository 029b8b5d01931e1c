/*
 * Finds the gains at which a set of EQ bands, summed in dB, comes closest to a correction curve,
 * and lists the positions and widths a search may try for one band. solveGains reads a band's
 * response and its slope against gain at the fitted points, solves a damped linear system for the
 * gain changes, clamps them to the bounds and repeats until nothing moves. It returns the weighted
 * squared error, so a caller can rank candidates by solving once for each. A memo may carry the 0
 * dB readings between solves, but it must stay with one set of points and one sample rate, because
 * its key holds neither.
 */
#include "design/ToneFitSolver.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

namespace qm {

namespace {

// e^-jw and e^-2jw of one grid point.
struct PointTrig {
    double cos1, sin1, cos2, sin2;
};

// The angle per sample: 12 kHz at a rate of 48 kHz gives w = pi / 2, so cos1 = 0, sin1 = 1, cos2 =
// -1 and sin2 = 0.
PointTrig trigAt(double sampleRate, double frequencyHz) noexcept {
    const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    return {std::cos(w), std::sin(w), std::cos(2.0 * w), std::sin(2.0 * w)};
}

// N = b0 + b1 e^-jw + b2 e^-2jw, D = 1 + a1 e^-jw + a2 e^-2jw; 10 log10(|N|^2 / max(|D|^2, 1e-300) + 1e-300).
double responseDb(const BiquadCoeffs& k, const PointTrig& t) noexcept {
    const double nRe = k.b0 + k.b1 * t.cos1 + k.b2 * t.cos2;
    const double nIm = -(k.b1 * t.sin1 + k.b2 * t.sin2);
    const double dRe = 1.0 + k.a1 * t.cos1 + k.a2 * t.cos2;
    const double dIm = -(k.a1 * t.sin1 + k.a2 * t.sin2);
    // The floor under the denominator prevents a division by zero, and the added 1e-300 turns a
    // complete null into -3000 dB instead of minus infinity.
    return 10.0 * std::log10((nRe * nRe + nIm * nIm) / std::max(dRe * dRe + dIm * dIm, 1e-300) + 1e-300);
}

// A type that is neither shelf falls through to the bell.
int designType(int type) noexcept {
    return type == kFitLowShelf ? kBiquadLowShelf : (type == kFitHighShelf ? kBiquadHighShelf : kBiquadPeak);
}

// The gain is passed apart from the band so that the probe can design at a shifted gain without
// touching the band.
BiquadCoeffs designBand(const ToneFitBand& b, double gainDb, double sampleRate, FitGridCache& grids) noexcept {
    return designBiquad(designType(b.type), sampleRate, b.hz, b.q, gainDb, grids);
}

// The fitted points (w > 0) with their weight, correction and trigonometry, once per call: the
// coefficients change per band and step, the trigonometry never does.
struct FittedPoints {
    std::vector<PointTrig> trig;
    std::vector<double> c, w;

    FittedPoints(const ToneFitData& data, double sampleRate) {
        // The shortest of the three arrays sets the length, so uneven input is not read past its
        // end.
        const std::size_t n = std::min({data.hz.size(), data.c.size(), data.w.size()});
        for (std::size_t i = 0; i < n; ++i) {
            // Written as a negation so that a NaN weight is dropped too.
            if (!(data.w[i] > 0.0)) continue;
            trig.push_back(trigAt(sampleRate, data.hz[i]));
            c.push_back(data.c[i]);
            w.push_back(data.w[i]);
        }
    }
    std::size_t size() const noexcept { return w.size(); }
};

constexpr int kSteps = 10;
constexpr double kProbeDb = 0.5;      // the sensitivity's finite difference
constexpr double kDamping = 0.06;     // Levenberg-Marquardt diagonal load, also a pull towards 0 dB
constexpr double kSingular = 1e-12;   // pivot and divisor threshold

// Gauss-Jordan with partial pivoting (first of equal magnitudes); a column without a usable pivot is
// left alone and its unknown gets no change.
void solveInPlace(double (&a)[kToneFitMaxBands][kToneFitMaxBands + 1], int n, double* delta) noexcept {
    // Column n holds the right-hand side. Each usable pivot clears its column above and below
    // itself, so no back substitution is needed.
    for (int k = 0; k < n; ++k) {
        int pivot = k;
        for (int r = k + 1; r < n; ++r)
            if (std::fabs(a[r][k]) > std::fabs(a[pivot][k])) pivot = r;
        // The negated test also skips a NaN pivot.
        if (!(std::fabs(a[pivot][k]) >= kSingular)) continue;
        if (pivot != k)
            for (int j = 0; j <= n; ++j) std::swap(a[pivot][j], a[k][j]);
        for (int r = 0; r < n; ++r) {
            if (r == k) continue;
            // Taken before the inner loop, which overwrites a[r][k] at j = k.
            const double factor = a[r][k] / a[k][k];
            for (int j = 0; j <= n; ++j) a[r][j] -= factor * a[k][j];
        }
    }
    // Pivot rows are not scaled to 1, so the division happens here: a diagonal of 4 with a
    // right-hand side of 2 gives 0.5.
    for (int b = 0; b < n; ++b) delta[b] = std::fabs(a[b][b]) > kSingular ? a[b][n] / a[b][b] : 0.0;
}

}  // namespace

namespace {

// Compares bit patterns, so a hit means exactly the same design inputs; a position that differs in
// the last bit is a new shape.
bool sameShape(const FirstStepMemo::Reading& r, int type, double hz, double q) noexcept {
    return r.type == type && std::bit_cast<std::uint64_t>(r.hz) == std::bit_cast<std::uint64_t>(hz) &&
           std::bit_cast<std::uint64_t>(r.q) == std::bit_cast<std::uint64_t>(q);
}

}  // namespace

const FirstStepMemo::Reading* FirstStepMemo::find(int type, double hz, double q) const noexcept {
    for (const Reading& r : readings_)
        if (sameShape(r, type, hz, q)) return &r;
    return nullptr;
}

// Returns null once the memo is full, and the solver then goes on without keeping the reading. A
// new entry can be found at once while its arrays still hold zeros, so the caller must fill it
// before the next lookup.
FirstStepMemo::Reading* FirstStepMemo::add(int type, double hz, double q, std::size_t m) {
    if (readings_.size() >= kEntries) return nullptr;
    Reading& r = readings_.emplace_back();
    r.type = type;
    r.hz = hz;
    r.q = q;
    r.response.resize(m);
    r.sensitivity.resize(m);
    return &r;
}

double bandResponseDb(int type, double sampleRate, double hz, double q, double gainDb, double frequencyHz) {
    const BiquadCoeffs k = designBiquad(designType(type), sampleRate, hz, q, gainDb);
    return responseDb(k, trigAt(sampleRate, frequencyHz));
}

double solveGains(std::vector<ToneFitBand>& bands, const ToneFitData& data, double sampleRate, FitGridCache& grids,
                  std::int64_t* designs, FirstStepMemo* memo) {
    // Bands past the fixed array size stay at 0 dB; the final cost still counts them, through
    // fitCost.
    const int n = std::min(static_cast<int>(bands.size()), kToneFitMaxBands);
    // Starting from 0 dB makes the result independent of the gains left by an earlier candidate,
    // and lets the memo serve the first step.
    for (ToneFitBand& b : bands) b.gainDb = 0.0f;
    // Without any fitted point the system is all zeros, so the solve asks for no change and the
    // cost is 0.
    const FittedPoints points(data, sampleRate);
    const std::size_t m = points.size();
    std::vector<double> model(m);
    std::vector<double> sens(static_cast<std::size_t>(n) * m);      // J[b][i] at b * m + i
    std::vector<double> response(static_cast<std::size_t>(n) * m);  // each band's own dB, the same way
    // A band whose gain did not move since the last step (held at a bound, or converged) keeps its
    // responses: the same design read at the same points.
    std::uint32_t readAt[kToneFitMaxBands] = {};
    // Needed beside readAt, whose initial 0 is also the bit pattern of a 0 dB gain.
    bool read[kToneFitMaxBands] = {};
    bool fresh[kToneFitMaxBands] = {};  // read anew in this step
    double gram[kToneFitMaxBands][kToneFitMaxBands] = {};  // w J J^T, kept for pairs of kept rows

    for (int step = 0; step < kSteps; ++step) {
        for (int b = 0; b < n; ++b) {
            const std::uint32_t gainBits = std::bit_cast<std::uint32_t>(bands[b].gainDb);
            fresh[b] = !(read[b] && readAt[b] == gainBits);
            if (!fresh[b]) continue;
            read[b] = true;
            readAt[b] = gainBits;
            double* j = sens.data() + static_cast<std::size_t>(b) * m;
            double* r = response.data() + static_cast<std::size_t>(b) * m;
            const ToneFitBand& band = bands[b];
            FirstStepMemo::Reading* keep = nullptr;
            // Solves share their 0 dB start, so when a search moves one band, the others can take
            // their first step from the memo. Later gains differ from solve to solve and are not
            // kept.
            if (memo && gainBits == 0) {
                if (const FirstStepMemo::Reading* kept = memo->find(band.type, band.hz, band.q)) {
                    std::copy_n(kept->response.data(), m, r);
                    std::copy_n(kept->sensitivity.data(), m, j);
                    continue;
                }
                keep = memo->add(band.type, band.hz, band.q, m);
            }
            const BiquadCoeffs at = designBand(band, band.gainDb, sampleRate, grids);
            const BiquadCoeffs up = designBand(band, band.gainDb + kProbeDb, sampleRate, grids);
            if (designs) *designs += 2;
            for (std::size_t i = 0; i < m; ++i) {
                const double r0 = responseDb(at, points.trig[i]);
                const double r1 = responseDb(up, points.trig[i]);
                r[i] = r0;
                // The factor 2 is one over the 0.5 dB probe and must change with kProbeDb. A
                // response that rises 0.4 dB over the probe has a slope of 0.8 dB per dB.
                j[i] = 2.0 * (r1 - r0);
            }
            if (keep) {
                std::copy_n(r, m, keep->response.data());
                std::copy_n(j, m, keep->sensitivity.data());
            }
        }
        // The bands' sum in band order, as one running total per point.
        std::fill(model.begin(), model.end(), 0.0);
        for (int b = 0; b < n; ++b) {
            const double* r = response.data() + static_cast<std::size_t>(b) * m;
            for (std::size_t i = 0; i < m; ++i) model[i] += r[i];
        }

        // Normal equations with the diagonal loaded by 6 % and the gains pulled by the same share.
        double a[kToneFitMaxBands][kToneFitMaxBands + 1] = {};
        for (int b = 0; b < n; ++b) {
            const double* jb = sens.data() + static_cast<std::size_t>(b) * m;
            for (int h = 0; h < n; ++h) {
                if (fresh[b] || fresh[h]) {
                    const double* jh = sens.data() + static_cast<std::size_t>(h) * m;
                    double sum = 0.0;
                    for (std::size_t i = 0; i < m; ++i) sum += points.w[i] * jb[i] * jh[i];
                    gram[b][h] = sum;
                }
                a[b][h] = gram[b][h];
            }
            double rhs = 0.0;
            // Recomputed in every step, even for a kept row, because the model shifts when any
            // other band moves.
            for (std::size_t i = 0; i < m; ++i) rhs += points.w[i] * jb[i] * (points.c[i] - model[i]);
            // Saved before the diagonal is loaded, since the pull below needs the unloaded value.
            const double s = a[b][b];
            a[b][b] = (1.0 + kDamping) * s;
            // If the response were linear in gain, a lone band would rest where s * (wanted -
            // gain) = 0.06 * s * gain, so a wanted 3 dB settles near 2.83 dB.
            a[b][n] = rhs - kDamping * s * bands[b].gainDb;
        }
        double delta[kToneFitMaxBands] = {};
        solveInPlace(a, n, delta);
        bool moved = false;
        for (int b = 0; b < n; ++b) {
            ToneFitBand& band = bands[b];
            const double d = std::isfinite(delta[b]) ? delta[b] : 0.0;
            // Clamping comes after the joint solve, so the other bands make up for a held one in
            // the next step, when the model contains its clamped gain. Needs lowerDb <= upperDb.
            band.gainDb = static_cast<float>(std::clamp(band.gainDb + d, band.lowerDb, band.upperDb));
            moved = moved || std::bit_cast<std::uint32_t>(band.gainDb) != readAt[b];
        }
        // No gain moved: every step left would read, solve and land on the same gains again.
        if (!moved) break;
    }

    // The cost of the solved gains as fitCost reads it: bands the last update moved are read again.
    if (bands.size() > static_cast<std::size_t>(n)) return fitCost(bands, data, sampleRate, grids);
    std::fill(model.begin(), model.end(), 0.0);
    for (int b = 0; b < n; ++b) {
        double* r = response.data() + static_cast<std::size_t>(b) * m;
        // True only when the loop ran out of steps while gains were still moving; after an early
        // break the stored responses already match.
        if (std::bit_cast<std::uint32_t>(bands[b].gainDb) != readAt[b]) {
            const BiquadCoeffs at = designBand(bands[b], bands[b].gainDb, sampleRate, grids);
            if (designs) *designs += 1;
            for (std::size_t i = 0; i < m; ++i) r[i] = responseDb(at, points.trig[i]);
        }
        for (std::size_t i = 0; i < m; ++i) model[i] += r[i];
    }
    double cost = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double e = points.c[i] - model[i];
        cost += points.w[i] * e * e;
    }
    return cost;
}

// Takes the gains as they stand and has no band limit, unlike the solver.
double fitCost(const std::vector<ToneFitBand>& bands, const ToneFitData& data, double sampleRate,
               FitGridCache& grids) {
    const FittedPoints points(data, sampleRate);
    std::vector<double> model(points.size(), 0.0);
    for (const ToneFitBand& b : bands) {
        const BiquadCoeffs k = designBand(b, b.gainDb, sampleRate, grids);
        for (std::size_t i = 0; i < points.size(); ++i) model[i] += responseDb(k, points.trig[i]);
    }
    double cost = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double e = points.c[i] - model[i];
        cost += points.w[i] * e * e;
    }
    return cost;
}

std::vector<float> logSpacedFreqs(int n, double lowHz, double highHz) {
    // A range of 2 % or less, or one whose low end was pushed past its top, collapses to the low
    // end. This also keeps n - 1 below from being 0.
    if (highHz <= 1.02 * lowHz || n < 2) return {static_cast<float>(lowHz)};
    std::vector<float> out(static_cast<std::size_t>(n));
    const double ratio = highHz / lowHz;
    for (int i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<float>(lowHz * std::pow(ratio, double(i) / double(n - 1)));
    return out;
}

std::vector<ToneFitCandidate> bandWidths(const std::vector<float>& frequencies, double baseQ, double minQ,
                                         double maxQ) {
    std::vector<ToneFitCandidate> out;
    out.reserve(frequencies.size() * 3);
    for (const float f : frequencies)
        for (const double m : {0.7, 1.0, 1.45})
            out.push_back({f, kFitBell, static_cast<float>(std::clamp(baseQ * m, minQ, maxQ))});
    return out;
}

std::vector<ToneFitCandidate> candidateBandSets(const std::vector<ToneFitBand>& bands, int index,
                                                const ToneFitContext& ctx) {
    // The fixed lookups bands[1], bands[2] and bands[3] below rely on the order planToneFit
    // builds: Low, Body, Mud, Box, Presence.
    const int kind = bands[static_cast<std::size_t>(index)].kind;
    // A missing table or a ceiling of 0 leaves the low shelf's range to the pitch alone: p10 = 123
    // Hz then gives about 92..154 Hz.
    const double lowCeiling = ctx.treble ? ctx.treble[10] : 0.0;
    switch (kind) {
        case kFitLow: {
            const std::vector<float> f =
                lowCeiling > 0.0 ? logSpacedFreqs(5, std::max(0.8 * ctx.p10, 90.0), std::max(lowCeiling, 1.1 * ctx.p10))
                                 : logSpacedFreqs(5, std::max(0.75 * ctx.p10, 55.0), std::max(1.25 * ctx.p10, 85.0));
            std::vector<ToneFitCandidate> out;
            for (const float hz : f) out.push_back({hz, kFitLowShelf, 0.7f});
            return out;
        }
        case kFitBody:
            return bandWidths(logSpacedFreqs(6, ctx.bodyLowHz, ctx.bodyHighHz), 1.0, 0.8, 1.6);
        case kFitMud:
            // The low end follows Body's current position, which keeps the two apart: Body at 300
            // Hz lets Mud start no lower than 465 Hz. Box and Presence follow their lower
            // neighbour the same way, so results depend on the order of the search.
            return bandWidths(logSpacedFreqs(7, std::max(ctx.mudLowHz, 1.55 * bands[1].hz), ctx.mudHighHz), 1.4, 1.0,
                              1.8);
        case kFitBox:
            return bandWidths(logSpacedFreqs(7, std::max(1.5 * bands[2].hz, 480.0), 1700.0), 1.2, 0.8, 1.5);
        case kFitPresence:
            // Dividing the top by 1.1 keeps the range open when Box sits high: with Box at 1700 Hz
            // and a top of 2700 Hz, the start drops from 2550 to about 2455 Hz.
            return bandWidths(logSpacedFreqs(ctx.topCut ? 11 : 9,
                                             std::min(ctx.presTopHz / 1.1, std::max(1.5 * bands[3].hz, 1800.0)),
                                             ctx.presTopHz),
                              0.9, 0.7, 1.5);
        default: break;
    }
    // Air: wide shelves from lower down when the top needs a broad move, then shelves from airLow up,
    // then bells for a treble that needs shaping rather than tilting.
    std::vector<ToneFitCandidate> out;
    auto shelf = [&](float hz) { out.push_back({hz, kFitHighShelf, 0.7f}); };
    if (ctx.topCut) {
        for (const float hz : {5000.0f, 6300.0f, 8000.0f}) shelf(hz);
    } else if (ctx.topLift) {
        for (const float hz : {6300.0f, 8000.0f}) shelf(hz);
    }
    // Adds only shelves above the last one listed, so 8 kHz does not appear twice. Positions too
    // high for the sample rate may be listed; searchToneFit skips those above 0.42 of the rate.
    for (const float hz : {8000.0f, 10000.0f, 12000.0f, 14000.0f})
        if (hz >= ctx.airLowHz && (out.empty() || out.back().hz < hz)) shelf(hz);
    // Reached when airLowHz lies above 14 kHz and the top asks for neither a cut nor a lift; the
    // list must not come back empty.
    if (out.empty()) shelf(14000.0f);
    if (ctx.topCut || ctx.topLift)
        for (const float hz : {5000.0f, 6300.0f, 8000.0f}) {
            out.push_back({hz, kFitBell, 0.7f});
            // searchToneFit charges bells for Q above 0.9, so at 3 dB this one must fit better by
            // 0.15 * 9 * 0.2 = 0.27, while the wider one goes free.
            out.push_back({hz, kFitBell, 1.1f});
        }
    return out;
}

}  // namespace qm
