#pragma once
// The designed block's two static EQs (corrective, then tone) set from its band records, snapped: a
// direct render of what the design pass's EQ stages render.
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/ChainSettings.h"
#include "engine/CorrectiveEq.h"
#include "engine/ToneEq.h"

namespace test {

struct StaticEqs {
    qm::CorrectiveEq corrective;
    qm::ToneEq tone;

    StaticEqs(const qm::ChainSettings& block, double rateHz) {
        namespace cs = qm::cs;
        corrective.prepare(1, rateHz);
        tone.prepare(1, rateHz);
        // As the chain runs them: the six designed bands before the compressors, the tone bands after.
        const int correctiveRecords[] = {cs::kBandLow,      cs::kBandBody,     cs::kBandMud,
                                         cs::kBandBox,      cs::kBandPresence, cs::kBandAir};
        const int toneRecords[] = {cs::kToneBands, cs::kToneBands + cs::kEqBandStride,
                                   cs::kToneBands + 2 * cs::kEqBandStride};
        for (int b = 0; b < qm::CorrectiveEq::kBands; ++b) corrective.setBand(b, block.eqBand(correctiveRecords[b]), true);
        for (int b = 0; b < qm::ToneEq::kBands; ++b) tone.setBand(b, block.eqBand(toneRecords[b]), true);
    }
    // In one piece: the EQs keep no block-rate state, so this equals a render in any block size.
    std::vector<float> render(std::vector<float> x) {
        corrective.process({x.data(), x.data()}, static_cast<int>(x.size()));
        tone.process({x.data(), x.data()}, static_cast<int>(x.size()));
        return x;
    }
    // The two EQs' response once they have rendered.
    double magnitudeDb(double hz) const { return corrective.magnitudeDb(hz) + tone.magnitudeDb(hz); }
};

// A design's EQ render (float sections) against this direct one (the chain's double sections): the
// power of their difference relative to the direct render's, dB.
inline double eqRenderDifferenceDb(const std::vector<float>& got, const std::vector<float>& want) {
    double difference = 0.0, power = 0.0;
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
        const double d = static_cast<double>(got[i]) - want[i];
        difference += d * d;
        power += static_cast<double>(want[i]) * want[i];
    }
    if (got.size() != want.size()) return 0.0;
    return 10.0 * std::log10(difference / (power + 1e-30) + 1e-30);
}

}  // namespace test
