#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/MicCurve.h"

namespace {

TEST(MicCurve, SumsGainLowCutAndBands) {
    const double rate = 48000.0;
    qm::MicStageSettings s;
    s.gainDb = 3.0;
    s.lowCutHz = 100.0;
    s.proximityDb = 2.0;
    s.mudDb = -4.0;
    s.presenceDb = 5.0;
    s.airDb = 6.0;
    for (double f : {50.0, 320.0, 4200.0, 15000.0}) {
        const double want = 3.0 + qm::designCookbookBiquad(4, rate, 100.0, 0.7071, 0.0).magnitudeDb(rate, f) +
                            qm::designBiquad(1, rate, 160.0, 0.7, 2.0).magnitudeDb(rate, f) +
                            qm::designBiquad(0, rate, 320.0, 0.9, -4.0).magnitudeDb(rate, f) +
                            qm::designBiquad(0, rate, 4200.0, 0.7, 5.0).magnitudeDb(rate, f) +
                            qm::designBiquad(2, rate, 11000.0, 0.7, 6.0).magnitudeDb(rate, f);
        EXPECT_NEAR(qm::micCurveDb(s, rate, f, 0.0), want, 1e-12) << f;
    }
    // The automatic corner replaces mic_hpf only when set and the switch is on.
    s.autoCut = true;
    EXPECT_EQ(qm::micCurveDb(s, rate, 60.0, 0.0), [&] { auto t = s; t.autoCut = false; return qm::micCurveDb(t, rate, 60.0, 0.0); }());
    EXPECT_LT(qm::micCurveDb(s, rate, 60.0, 150.0), qm::micCurveDb(s, rate, 60.0, 0.0));
    // A corner of 20 Hz adds no low cut.
    qm::MicStageSettings flat;
    flat.lowCutHz = 20.0;
    EXPECT_EQ(qm::micCurveDb(flat, rate, 25.0, 0.0), 0.0);
}

TEST(MicCurve, DetectorOffsetRules) {
    const double rate = 48000.0;
    qm::MicStageSettings mic;
    mic.gainDb = 6.0;
    qm::DetectorOffsetInputs in;
    in.micOn = true;
    EXPECT_EQ(qm::detectorOffsetDb(mic, in, rate, 0.0), 0.0f);  // suite off
    in.suiteOn = true;
    // A flat mic stage shifts every band alike: the offset is the mic gain.
    EXPECT_NEAR(qm::detectorOffsetDb(mic, in, rate, 0.0), 6.0f, 1e-4);
    // Under 2 s of voice the default levels stand in for the record's.
    mic.presenceDb = 9.0;
    in.activeSeconds = 1.0;
    for (float& l : in.bandLevelsDb) l = 0.0f;
    const float withDefaults = qm::detectorOffsetDb(mic, in, rate, 0.0);
    const float defaults[6] = {-8, -5, -7, -16, -22, -28};
    in.activeSeconds = 5.0;
    std::copy(defaults, defaults + 6, in.bandLevelsDb);
    EXPECT_EQ(qm::detectorOffsetDb(mic, in, rate, 0.0), withDefaults);
    // A bright voice sees more of the presence boost than a dark one.
    const float brightLevels[6] = {-30, -20, -10, 0, 0, -10};
    std::copy(brightLevels, brightLevels + 6, in.bandLevelsDb);
    EXPECT_GT(qm::detectorOffsetDb(mic, in, rate, 0.0), withDefaults);
    // No usable sums (the mic curve underflows to zero power): the mic gain.
    mic = {};
    mic.gainDb = -4000.0;
    EXPECT_EQ(qm::detectorOffsetDb(mic, in, rate, 0.0), -4000.0f);
}

}  // namespace
