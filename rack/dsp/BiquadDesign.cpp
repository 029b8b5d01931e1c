#include "rack/dsp/BiquadDesign.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/Constants.h"

namespace qm {

namespace {

using constants::kPi;
constexpr double kLowestQ = 0.05;
constexpr double kMinHz = 5.0;
constexpr double kMaxNyquistFraction = 0.4995;  // keeps w0 off pi, where the designs degenerate
constexpr double kMatchedMinW0 = 0.1;           // below ~760 Hz at 48 kHz the cookbook is already exact enough
constexpr double kKeepMatchedMargin = 0.01;     // in log2 of power: matched wins ties and near-ties

double clampFrequency(double hz, double rate) noexcept {
    return hz < kMinHz ? kMinHz : std::min(hz, kMaxNyquistFraction * rate);
}

}  // namespace

AnalogPrototype AnalogPrototype::make(int type, double q, double gainDb) noexcept {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double qq = std::max(q, kLowestQ);
    const double sa = std::sqrt(a);
    AnalogPrototype p;
    switch (type) {
        case kBiquadLowShelf:
            p = {a * a, a * sa / qq, a, 1.0, sa / qq, a};
            break;
        case kBiquadHighShelf:
            p = {a, a * sa / qq, a * a, a, sa / qq, 1.0};
            break;
        default:  // peak
            p = {1.0, a / qq, 1.0, 1.0, 1.0 / (a * qq), 1.0};
            break;
    }
    return p;
}

double AnalogPrototype::powerAt(double x) const noexcept {
    const double n = num0 - num2 * x, d = den0 - den2 * x;
    return (n * n + num1 * num1 * x) / std::max(d * d + den1 * den1 * x, 1e-300);
}

void FitGrid::build(double sampleRate) noexcept {
    const double wLo = 2.0 * kPi * 20.0 / sampleRate;
    const double ratio = std::min(2.0 * kPi * 20000.0 / sampleRate, 0.94 * kPi) / wLo;
    for (int k = 0; k < kPoints; ++k) {
        const double w = wLo * std::pow(ratio, k / double(kPoints - 1));
        const double sh = std::sin(0.5 * w), ch = std::cos(0.5 * w);
        w2[k] = w * w;
        sinHalf2[k] = sh * sh;
        cosHalf2[k] = ch * ch;
        sin2[k] = 4.0 * sinHalf2[k] * cosHalf2[k];
    }
    rate = sampleRate;
}

const FitGrid& FitGridCache::grid(double sampleRate) noexcept {
    for (const FitGrid& g : grids_)
        if (g.rate == sampleRate) return g;
    FitGrid& g = grids_[next_];
    next_ = (next_ + 1) & 3;
    g.build(sampleRate);
    return g;
}

BiquadCoeffs designCookbookBiquad(int type, double sampleRate, double frequencyHz, double q,
                                  double gainDb) noexcept {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * kPi * clampFrequency(frequencyHz, sampleRate) / sampleRate;
    const double alpha = std::sin(w0) / (2.0 * std::max(q, kLowestQ));
    const double c = std::cos(w0);
    const double sa2 = 2.0 * std::sqrt(a) * alpha;
    double b0, b1, b2, a0, a1, a2;
    switch (type) {
        case kBiquadPeak:
            b0 = 1.0 + alpha * a; b1 = -2.0 * c; b2 = 1.0 - alpha * a;
            a0 = 1.0 + alpha / a; a1 = -2.0 * c; a2 = 1.0 - alpha / a;
            break;
        case kBiquadLowShelf:
            b0 = a * ((a + 1.0) - (a - 1.0) * c + sa2);
            b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * c);
            b2 = a * ((a + 1.0) - (a - 1.0) * c - sa2);
            a0 = (a + 1.0) + (a - 1.0) * c + sa2;
            a1 = -2.0 * ((a - 1.0) + (a + 1.0) * c);
            a2 = (a + 1.0) + (a - 1.0) * c - sa2;
            break;
        case kBiquadHighShelf:
            b0 = a * ((a + 1.0) + (a - 1.0) * c + sa2);
            b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * c);
            b2 = a * ((a + 1.0) + (a - 1.0) * c - sa2);
            a0 = (a + 1.0) - (a - 1.0) * c + sa2;
            a1 = 2.0 * ((a - 1.0) - (a + 1.0) * c);
            a2 = (a + 1.0) - (a - 1.0) * c - sa2;
            break;
        case kBiquadLowPass:
            b0 = 0.5 * (1.0 - c); b1 = 1.0 - c; b2 = 0.5 * (1.0 - c);
            a0 = 1.0 + alpha; a1 = -2.0 * c; a2 = 1.0 - alpha;
            break;
        case kBiquadHighPass:
            b0 = 0.5 * (1.0 + c); b1 = -(1.0 + c); b2 = 0.5 * (1.0 + c);
            a0 = 1.0 + alpha; a1 = -2.0 * c; a2 = 1.0 - alpha;
            break;
        default:  // band pass, constant 0 dB peak
            b0 = alpha; b1 = 0.0; b2 = -alpha;
            a0 = 1.0 + alpha; a1 = -2.0 * c; a2 = 1.0 - alpha;
            break;
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

namespace {

// The prototype's squared magnitude at the grid's points, then at Nyquist. The matched fit and both
// fit errors read the same values, so a design evaluates them once (33 divisions instead of 99).
struct AnalogPowers {
    double at[FitGrid::kPoints + 1];

    AnalogPowers(const AnalogPrototype& p, const FitGrid& grid, double w0) noexcept {
        const double invW0sq = 1.0 / (w0 * w0);
        for (int k = 0; k < FitGrid::kPoints; ++k) at[k] = p.powerAt(grid.w2[k] * invW0sq);
        at[FitGrid::kPoints] = p.powerAt(kPi * kPi * invW0sq);
    }
};

std::optional<BiquadCoeffs> matchedFit(const AnalogPrototype& p, const FitGrid& grid, double w0,
                                       const AnalogPowers& analog) noexcept {
    // 1. Poles of the prototype mapped by impulse invariance: z = e^(s w0).
    const double wp = w0 * std::sqrt(p.den0 / p.den2);
    const double zeta = p.den1 / (2.0 * std::sqrt(p.den2 * p.den0));
    double a1, a2, S, T;
    if (zeta < 1.0) {
        const double rho = std::exp(-zeta * wp);
        const double theta = wp * std::sqrt(1.0 - zeta * zeta);
        const double sh = std::sin(0.5 * theta);
        a1 = -2.0 * rho * std::cos(theta);
        a2 = rho * rho;
        S = (1.0 - rho) * (1.0 - rho) + 4.0 * rho * sh * sh;  // 1 + a1 + a2 without cancellation
        T = (1.0 + rho) * (1.0 + rho) - 4.0 * rho * sh * sh;  // 1 - a1 + a2
    } else {
        const double r = std::sqrt(zeta * zeta - 1.0);
        const double p1 = std::exp(wp * (r - zeta)), p2 = std::exp(wp * (-zeta - r));
        a1 = -(p1 + p2);
        a2 = p1 * p2;
        S = (1.0 - p1) * (1.0 - p2);
        T = (1.0 + p1) * (1.0 + p2);
    }

    // 2. Constraint point, where the fit is made exact.
    const double wc = std::min(w0, 0.9 * kPi);
    const double shc = std::sin(0.5 * wc);
    const double C = shc * shc;
    const double Dc = 4.0 * C * (1.0 - C);
    if (Dc < 1e-9) return std::nullopt;

    // 3. Numerator power N(w) = P0 cos^2(w/2) + P1 sin^2(w/2) + P2 sin^2(w); exact at DC and at wc.
    const double invW0sq = 1.0 / (w0 * w0);
    const double S2 = S * S, T2 = T * T;
    const double P0 = p.powerAt(0.0) * S2;
    const double Tc = p.powerAt(wc * wc * invW0sq) * (S2 * (1.0 - C) + T2 * C - 4.0 * a2 * Dc);
    const double Pc = (Tc - P0 * (1.0 - C)) / Dc;

    // 4. Weighted (relative) least squares for P1 over the grid and Nyquist.
    double sum1 = 0.0, sum2 = 0.0;
    for (int k = 0; k < FitGrid::kPoints; ++k) {
        const double c = grid.cosHalf2[k], s = grid.sinHalf2[k], t = grid.sin2[k];
        const double Nk = analog.at[k] * (S2 * c + T2 * s - 4.0 * a2 * t);
        const double Wk = 1.0 / std::max(Nk * Nk, 1e-30);
        const double gk = s - t * C / Dc;
        const double rk = P0 * c + Pc * t - Nk;
        sum1 += rk * Wk * gk;
        sum2 += gk * gk * Wk;
    }
    const double Npi = analog.at[FitGrid::kPoints] * T2;
    const double Wpi = 1.0 / std::max(Npi * Npi, 1e-30);
    if (!(Wpi + sum2 > 1e-300)) return std::nullopt;
    const double P1 = std::max((Npi * Wpi - sum1) / (Wpi + sum2), 0.0);

    // 5. Spectral factorisation: b0+b1+b2 = sqrt(P0), b0-b1+b2 = sqrt(P1), -4 b0 b2 = P2.
    const double sigma = std::sqrt(P0), delta = std::sqrt(P1);
    const double P2 = Pc - C * P1 / Dc;
    const double k = 0.5 * (sigma + delta);
    double L = k * k + P2;
    if (L < 0.0) {
        if (L > -1e-9 * k * k) L = 0.0;
        else return std::nullopt;
    }
    const double b0 = 0.5 * (k + std::sqrt(L));
    if (!(b0 > 0.0) || !std::isfinite(b0)) return std::nullopt;
    const double b1 = 0.5 * (sigma - delta);
    const double b2 = P2 / (-4.0 * b0);
    if (!std::isfinite(b1) || !std::isfinite(b2)) return std::nullopt;
    return BiquadCoeffs{b0, b1, b2, a1, a2};
}

// Largest |log2(digital / analog power)| over the grid and Nyquist, or 1e9 at a non-positive power.
// Stops early, with the partial maximum, once a design of error `rival` could no longer be beaten by
// more than the keep margin (rival > worst + margin fails): the running maximum only grows, so the
// choice made with the partial maximum is the one the complete error would give.
double fitError(const BiquadCoeffs& c, const FitGrid& grid, const AnalogPowers& analog,
                double rival = std::numeric_limits<double>::infinity()) noexcept {
    double worst = 0.0;
    auto check = [&](double gd, double ga) {
        if (!(gd > 0.0) || !(ga > 0.0)) return false;
        worst = std::max(worst, double(std::fabs(fastLog2(static_cast<float>(gd / ga)))));
        return true;
    };
    for (int k = 0; k < FitGrid::kPoints; ++k) {
        if (!check(c.powerRatio(grid.cosHalf2[k], grid.sinHalf2[k], grid.sin2[k]), analog.at[k])) return 1e9;
        if (!(rival > worst + kKeepMatchedMargin)) return worst;
    }
    if (!check(c.powerRatio(0.0, 1.0, 0.0), analog.at[FitGrid::kPoints])) return 1e9;
    return worst;
}

}  // namespace

std::optional<BiquadCoeffs> designMatchedBiquad(const AnalogPrototype& p, const FitGrid& grid,
                                                double w0) noexcept {
    return matchedFit(p, grid, w0, AnalogPowers(p, grid, w0));
}

double biquadFitError(const BiquadCoeffs& c, const FitGrid& grid, double w0,
                      const AnalogPrototype& p) noexcept {
    return fitError(c, grid, AnalogPowers(p, grid, w0));
}

namespace {
// Steps 2..5 of the choice, given a grid supplier so the cached and the stack path share one body.
template <class GridFn>
BiquadCoeffs designBiquadWith(int type, double rate, double hz, double q, double gainDb, GridFn&& gridFor) noexcept {
    if (type < kBiquadPeak || type > kBiquadHighShelf) return designCookbookBiquad(type, rate, hz, q, gainDb);
    if (std::fabs(gainDb) < 1e-4) return BiquadCoeffs{};
    const double f = clampFrequency(hz, rate);
    const double w0 = 2.0 * kPi * f / rate;
    const BiquadCoeffs cookbook = designCookbookBiquad(type, rate, f, q, gainDb);
    if (w0 <= kMatchedMinW0) return cookbook;
    const AnalogPrototype proto = AnalogPrototype::make(type, q, gainDb);
    const FitGrid& grid = gridFor(rate);
    const AnalogPowers analog(proto, grid, w0);
    const std::optional<BiquadCoeffs> matched = matchedFit(proto, grid, w0, analog);
    if (!matched) return cookbook;
    const double matchedError = fitError(*matched, grid, analog);
    // The cookbook's error is searched only until it is known to lose (usually within a few points).
    const double cookbookError = fitError(cookbook, grid, analog, matchedError);
    return matchedError > cookbookError + kKeepMatchedMargin ? cookbook : *matched;
}
}  // namespace

BiquadCoeffs designBiquad(int type, double sampleRate, double frequencyHz, double q, double gainDb,
                          FitGridCache& grids) noexcept {
    return designBiquadWith(type, sampleRate, frequencyHz, q, gainDb,
                            [&](double rate) -> const FitGrid& { return grids.grid(rate); });
}

BiquadCoeffs designBiquad(int type, double sampleRate, double frequencyHz, double q, double gainDb) noexcept {
    FitGrid local;
    return designBiquadWith(type, sampleRate, frequencyHz, q, gainDb, [&](double rate) -> const FitGrid& {
        local.build(rate);
        return local;
    });
}

}  // namespace qm
