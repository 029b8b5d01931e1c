// Band tools: band levels of power spectra against closed forms, and reading band curves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/SpectralStats.h"

namespace {

constexpr double kSixth = 1.1224620483093730;  // 2^(1/6)

// The analyser's twelfth-octave centres up to limitHz.
std::vector<float> twelfthOctaves(double limitHz) {
    std::vector<float> c;
    for (double f = 50.0; f <= limitHz; f *= 1.0594630943592953) c.push_back(static_cast<float>(f));
    return c;
}

TEST(BandLevelAt, Table) {
    const std::vector<float> two{500.0f, 2000.0f};
    const std::vector<float> twoLevels{0.0f, 6.0f};
    const std::vector<float> three{100.0f, 1000.0f, 10000.0f};
    const std::vector<float> threeLevels{0.0f, 10.0f, -10.0f};
    struct Case {
        const std::vector<float>* centres;
        const std::vector<float>* levels;
        float hz;
        float expected;
    };
    const std::vector<float> none;
    const std::vector<float> one{700.0f};
    const std::vector<float> oneLevel{-4.0f};
    const Case cases[] = {
        {&two, &twoLevels, 1000.0f, 3.0f},     // halfway on a log axis
        {&two, &twoLevels, 500.0f, 0.0f},      // at the first centre
        {&two, &twoLevels, 20.0f, 0.0f},       // below it: held
        {&two, &twoLevels, 2000.0f, 6.0f},
        {&two, &twoLevels, 15000.0f, 6.0f},    // above the last: held
        {&three, &threeLevels, 316.22777f, 5.0f},
        {&three, &threeLevels, 3162.2777f, 0.0f},
        {&three, &threeLevels, 1000.0f, 10.0f},
        {&one, &oneLevel, 10.0f, -4.0f},
        {&one, &oneLevel, 9000.0f, -4.0f},
        {&none, &none, 1000.0f, 0.0f},         // empty curve
    };
    for (const Case& c : cases)
        EXPECT_NEAR(qm::bandLevelAt(*c.centres, *c.levels, c.hz), c.expected, 1e-4f) << c.hz << " Hz";
}

TEST(BandEnergies, FlatSpectrumReadsTheBandWidthInBins) {
    for (const double rate : {44100.0, 48000.0, 16000.0}) {
        const int n = rate > 30000.0 ? 4096 : 2048;
        const double w = rate / n;
        const std::vector<double> flat(static_cast<std::size_t>(n / 2 + 1), 1.0);
        const std::vector<float> centres = twelfthOctaves(std::min(0.46 * rate, 20000.0));
        const std::vector<float> levels = qm::bandEnergies(flat, centres, w);
        ASSERT_EQ(levels.size(), centres.size());
        for (std::size_t i = 0; i < centres.size(); ++i) {
            const double c = centres[i];
            if (std::lround(c * kSixth / w) > n / 2) continue;  // reaches past Nyquist: see below
            EXPECT_NEAR(levels[i], 10.0 * std::log10((c * kSixth - c / kSixth) / w), 1e-4) << c << " Hz at " << rate;
        }
    }
    EXPECT_TRUE(qm::bandEnergies(std::vector<double>(100, 1.0), {}, 10.0).empty());
}

TEST(BandEnergies, BinsPastTheEndAndEmptyBands) {
    // Ten bins 100 Hz apart. The band around 900 Hz spans bins 8..10 of which 8 and 9 exist; the band
    // around 5 kHz has none.
    const std::vector<double> flat(10, 1.0);
    const std::vector<float> levels = qm::bandEnergies(flat, {900.0f, 5000.0f}, 100.0);
    const double width = (900.0 * kSixth - 900.0 / kSixth) / 100.0;
    EXPECT_NEAR(levels[0], 10.0 * std::log10(width * 2.0 / 3.0), 1e-4);
    EXPECT_EQ(levels[1], -300.0f);

    // One bin of power: only the bands that reach it read it.
    std::vector<double> tone(2049, 0.0);
    tone[85] = 1e6;  // 996 Hz at 48 kHz
    const std::vector<float> centres = twelfthOctaves(20000.0);
    const std::vector<float> bands = qm::bandEnergies(tone, centres, 48000.0 / 4096);
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const double w = 48000.0 / 4096;
        const bool reaches = std::lround(centres[i] / kSixth / w) <= 85 && std::lround(centres[i] * kSixth / w) >= 85;
        if (reaches) {
            EXPECT_GT(bands[i], 40.0f) << centres[i];
        } else {
            EXPECT_EQ(bands[i], -300.0f) << centres[i];
        }
    }
}

}  // namespace
