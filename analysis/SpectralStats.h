#pragma once
// Statistics drawn from the take analyser's accumulated spectra. Band curves are a vector of ascending
// centre frequencies (Hz) with a vector of levels (dB) of the same length. Offline, re-entrant.
#include <vector>

namespace qm {

// Third-octave band power (dB) around each centre c, from lo = c / 2^(1/6) to hi = c x 2^(1/6), of a
// linear power spectrum with bins binWidthHz apart: the mean power of the bins round(lo / w)..round(hi / w)
// times the band width in bins, (hi - lo) / w, so a band narrower than a bin still reads its share.
// Bins past the spectrum's end are left out; an empty band reads -300 dB (power floored at 1e-30).
std::vector<float> bandEnergies(const std::vector<double>& spectrum, const std::vector<float>& centres,
                                double binWidthHz);

// Level of a band curve at frequencyHz: linear in dB on a log-frequency axis between the two neighbouring
// centres, the end levels held beyond the ends, 0 for an empty curve. Single precision.
float bandLevelAt(const std::vector<float>& centres, const std::vector<float>& levels, float frequencyHz);

}  // namespace qm
