#pragma once
// The numerical core of the tone fit: a damped least-squares solver that sets the gains of a few EQ
// bands so that their summed response in dB follows a correction curve on the analysis grid, the
// weighted cost of a band list, and the positions and widths the fit tries for each band. Everything
// runs in double precision on the analysis grid (about a hundred points); the band gains are single
// precision.
#include <cstdint>
#include <vector>

#include "rack/dsp/BiquadDesign.h"

namespace qm {

// Band kinds of the designed EQ and the fit's filter types.
enum ToneFitKind : int { kFitLow = 1, kFitBody = 2, kFitMud = 3, kFitBox = 4, kFitPresence = 5, kFitAir = 6 };
enum ToneFitType : int { kFitBell = 0, kFitLowShelf = 1, kFitHighShelf = 2 };

struct ToneFitBand {
    int kind = kFitBody;
    int type = kFitBell;
    double hz = 1000.0;
    double q = 1.0;
    double lowerDb = 0.0;  // gain bounds
    double upperDb = 0.0;
    float gainDb = 0.0f;
};

// One position to try for a band.
struct ToneFitCandidate {
    float hz = 1000.0f;
    int type = kFitBell;
    float q = 1.0f;
};

// The fitted curve: grid frequencies, correction c in dB (positive: the take lacks level there) and
// weight w per point; only points with w > 0 take part anywhere.
struct ToneFitData {
    std::vector<double> hz, c, w;
    std::size_t size() const noexcept { return hz.size(); }
};

// What the candidate generators read besides the band list (pitch references, regions, flags).
struct ToneFitContext {
    const float* treble = nullptr;  // the style's treble row (column 10: Low search ceiling, 0 none)
    double p10 = 123.0, p50 = 150.0;
    double bodyLowHz = 150.0, bodyHighHz = 300.0;
    double mudLowHz = 285.0, mudHighHz = 510.0;
    double presTopHz = 6000.0;  // the widened top of the presence search
    bool topCut = false, topLift = false;
    double airLowHz = 0.0;
};

// A band list holds at most this many bands (the solver's matrix is 8 x 9).
inline constexpr int kToneFitMaxBands = 8;

// Magnitude response in dB of one band (type 1 low shelf, 2 high shelf, any other a peak) designed
// with designBiquad, at frequencyHz: 10 log10(|N|^2 / max(|D|^2, 1e-300) + 1e-300) on e^-jw, e^-2jw.
double bandResponseDb(int type, double sampleRate, double hz, double q, double gainDb, double frequencyHz);

// The first step's readings (every band at 0 dB) kept across the solves of one search, where a
// candidate moves one band and the others start where they started before. One memo serves one
// fitted curve at one rate; it holds at most kEntries shapes, then takes no more.
class FirstStepMemo {
public:
    static constexpr std::size_t kEntries = 512;
    struct Reading {
        int type;
        double hz, q;
        std::vector<double> response, sensitivity;  // per fitted point
    };
    const Reading* find(int type, double hz, double q) const noexcept;
    // Room for one more reading of m points, or null when the memo is full.
    Reading* add(int type, double hz, double q, std::size_t m);

private:
    std::vector<Reading> readings_;
};

// Sets every band's gain: ten Levenberg-Marquardt steps from 0, damped 6 % towards 0, each gain
// clamped to its bounds. Each band is designed twice per step (its gain and +0.5 dB) and read at every
// fitted point, unless its gain has the same bits as at its last reading, whose responses it keeps, or
// the memo (when given) holds its shape at 0 dB in the first step. Returns fitCost of the solved
// gains, bit for bit (a band the last step moved is designed once more for it). designs, when given,
// counts the designBiquad calls.
double solveGains(std::vector<ToneFitBand>& bands, const ToneFitData& data, double sampleRate, FitGridCache& grids,
                  std::int64_t* designs = nullptr, FirstStepMemo* memo = nullptr);

// Sum over fitted points of w (c - summed band response)^2; 0 for an empty grid.
double fitCost(const std::vector<ToneFitBand>& bands, const ToneFitData& data, double sampleRate,
               FitGridCache& grids);

// n log-spaced frequencies from low to high (single precision), or the single value low when
// high <= 1.02 low or n < 2.
std::vector<float> logSpacedFreqs(int n, double lowHz, double highHz);

// Three bells per frequency, Q = clamp(base x {0.7, 1, 1.45}, minQ, maxQ) in that order.
std::vector<ToneFitCandidate> bandWidths(const std::vector<float>& frequencies, double baseQ, double minQ,
                                         double maxQ);

// The positions to try for bands[index], by its kind; Mud, Box and Presence follow the current Hz of
// the bands before them (entries 1, 2, 3: Body, Mud, Box).
std::vector<ToneFitCandidate> candidateBandSets(const std::vector<ToneFitBand>& bands, int index,
                                                const ToneFitContext& context);

}  // namespace qm
