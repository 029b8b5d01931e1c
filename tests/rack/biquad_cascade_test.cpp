#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "rack/dsp/BiquadCascade.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FloatCascade.h"
#include "support/Signals.h"

namespace {

using test::kRate;

// Boosts, cuts and shelves that overshoot, so the bounded rounding acts on the near-limit samples.
std::vector<qm::BiquadCoeffs> cascadeSections(int count) {
    std::vector<qm::BiquadCoeffs> c;
    for (int j = 0; j < count; ++j)
        c.push_back(qm::designBiquad(j % 3, kRate, 120.0 * (j + 1) * (j + 1), 0.7 + 0.9 * j, j % 2 ? -9.0 : 12.0));
    return c;
}

// Speech-like pink noise with a run near the float limit, a NaN-free stretch and a click.
std::vector<float> cascadeInput(std::uint32_t seed, std::size_t n) {
    std::vector<float> x = test::pinkNoise(n, 0.2, seed);
    for (std::size_t i = n / 3; i < n / 3 + 20 && i < n; ++i) x[i] = (i % 2 ? 1.0f : -1.0f) * std::numeric_limits<float>::max();
    if (n > 50) x[n - 7] = 1.0f;
    return x;
}

// Every section in turn over each channel, as the modules ran before.
void plainCascade(const std::vector<qm::BiquadCoeffs>& c, std::vector<qm::BiquadState>& st, std::vector<float>* x, int channels,
           std::size_t from, std::size_t n) {
    for (std::size_t j = 0; j < c.size(); ++j)
        for (int ch = 0; ch < channels; ++ch)
            for (std::size_t i = from; i < from + n; ++i) x[ch][i] = st[j * 2 + ch].processBounded(c[j], x[ch][i]);
}

bool sameCascadeBits(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
    return true;
}

// Section counts around the group of six and the skew, pieces shorter and longer than the cascade,
// one and two channels: the same bits and states as the plain order, across consecutive pieces.
TEST(BiquadCascade, MatchesSectionBySectionBitForBit) {
    const int pieceSizes[] = {1, 2, 3, 4, 5, 6, 7, 32, 257};
    for (int count : {1, 2, 3, 4, 6, 7, 8, 9, 13}) {
        const std::vector<qm::BiquadCoeffs> c = cascadeSections(count);
        for (int channels : {1, 2}) {
            std::vector<float> ref[2] = {cascadeInput(7, 1200), cascadeInput(9, 1200)};
            std::vector<float> got[2] = {ref[0], ref[1]};
            std::vector<qm::BiquadState> refState(count * 2), gotState(count * 2);
            std::vector<const qm::BiquadCoeffs*> coeffs;
            std::vector<qm::BiquadState*> states;
            for (int j = 0; j < count; ++j) coeffs.push_back(&c[j]), states.push_back(&gotState[j * 2]);
            std::size_t pos = 0;
            for (int p = 0; pos < ref[0].size(); ++p) {
                const std::size_t n = std::min<std::size_t>(pieceSizes[p % 9], ref[0].size() - pos);
                plainCascade(c, refState, ref, channels, pos, n);
                float* x[2] = {got[0].data() + pos, got[1].data() + pos};
                qm::processBoundedCascade(count, coeffs.data(), states.data(), x, channels, static_cast<int>(n));
                pos += n;
            }
            SCOPED_TRACE(testing::Message() << count << " sections, " << channels << " channels");
            EXPECT_TRUE(sameCascadeBits(ref[0], got[0]));
            EXPECT_TRUE(sameCascadeBits(ref[1], got[1]));  // untouched when one channel
            for (int k = 0; k < count * channels; ++k) {
                const int j = k / channels, ch = k % channels;
                EXPECT_EQ(refState[j * 2 + ch].s1, gotState[j * 2 + ch].s1);
                EXPECT_EQ(refState[j * 2 + ch].s2, gotState[j * 2 + ch].s2);
            }
        }
    }
}

// The float cascade against the double one over pieces shorter and longer than its skew, states
// carried across pieces: an EQ's bands (60 Hz .. 12.5 kHz, cuts to 15 dB, Q to 6) on speech-like noise
// stay within float precision of the double render, and every section's state comes back.
TEST(FloatCascade, FollowsTheDoubleCascadeAcrossPieces) {
    const int pieceSizes[] = {1, 2, 5, 7, 8, 9, 32, 31, 480};
    for (int count : {1, 2, 3, 4, 5, 6, 8, 9, 12}) {
        std::vector<qm::BiquadCoeffs> c;
        for (int j = 0; j < count; ++j)
            c.push_back(qm::designBiquad(j % 3, kRate, 60.0 * std::pow(2.0, 0.7 * j), 0.5 + 0.5 * (j % 12), j % 2 ? -15.0 : 9.0));
        const std::vector<float> input = test::pinkNoise(24000, 0.2, 3 + count);
        std::vector<float> ref = input, got = input;
        std::vector<qm::BiquadState> refState(count * 2), gotState(count * 2);
        std::vector<const qm::BiquadCoeffs*> coeffs;
        std::vector<qm::BiquadState*> refStates, gotStates;
        for (int j = 0; j < count; ++j)
            coeffs.push_back(&c[j]), refStates.push_back(&refState[j * 2]), gotStates.push_back(&gotState[j * 2]);
        std::size_t pos = 0;
        for (int p = 0; pos < ref.size(); ++p) {
            const int n = static_cast<int>(std::min<std::size_t>(pieceSizes[p % 9], ref.size() - pos));
            float* x[2] = {ref.data() + pos, nullptr};
            qm::processBoundedCascade(count, coeffs.data(), refStates.data(), x, 1, n);
            qm::processFloatCascade(count, coeffs.data(), gotStates.data(), got.data() + pos, n);
            pos += static_cast<std::size_t>(n);
        }
        double diff = 0.0, power = 0.0;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            diff += (static_cast<double>(got[i]) - ref[i]) * (static_cast<double>(got[i]) - ref[i]);
            power += static_cast<double>(ref[i]) * ref[i];
        }
        SCOPED_TRACE(testing::Message() << count << " sections");
        ASSERT_GT(power, 0.0);
        const double differenceDb = 10.0 * std::log10(diff / power + 1e-30);
        // Float coefficients move a 60 Hz section's poles: -68 dB there, -75 to -86 dB elsewhere.
        EXPECT_LT(differenceDb, -62.0);
        for (int j = 0; j < count; ++j) {
            EXPECT_NEAR(gotState[j * 2].s1, refState[j * 2].s1, 1e-2 * (std::fabs(refState[j * 2].s1) + 1e-2));
            EXPECT_NEAR(gotState[j * 2].s2, refState[j * 2].s2, 1e-2 * (std::fabs(refState[j * 2].s2) + 1e-2));
        }
    }
}

#if defined(QM_VECTOR_LANES)
// Each lane of a pair is its own section: outputs (unrounded and rounded to float) and states, bit for
// bit, with both lanes on one signal and with two signals, through near-limit runs and a NaN.
TEST(BiquadPair, EachLaneIsItsScalarSectionBitForBit) {
    const std::vector<qm::BiquadCoeffs> c = cascadeSections(4);
    std::vector<float> a = cascadeInput(11, 4000), b = cascadeInput(12, 4000);
    a[3990] = std::numeric_limits<float>::quiet_NaN();
    const auto same = [](double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); };
    for (const bool rounded : {false, true}) {
        for (const bool oneSignal : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (rounded ? "rounded" : "double") << (oneSignal ? ", one signal" : ", two"));
            const std::vector<float>& second = oneSignal ? a : b;
            qm::BiquadState p, q;
            qm::BiquadState pairP, pairQ;  // the pair's states, written back every 1000 samples
            for (std::size_t from = 0; from < a.size(); from += 1000) {
                qm::BiquadPair pair(c[0], c[3], pairP, pairQ);
                for (std::size_t i = from; i < from + 1000; ++i) {
                    const qm::Double2 y = rounded ? pair.process(qm::Double2{a[i], second[i]})
                                                  : pair.step(qm::Double2{a[i], second[i]});
                    const double yp = rounded ? p.process(c[0], a[i]) : p.step(c[0], a[i]);
                    const double yq = rounded ? q.process(c[3], second[i]) : q.step(c[3], second[i]);
                    ASSERT_TRUE(same(y[0], yp) && same(y[1], yq)) << i;
                }
                pair.store(pairP, pairQ);
                ASSERT_TRUE(same(pairP.s1, p.s1) && same(pairP.s2, p.s2) && same(pairQ.s1, q.s1) && same(pairQ.s2, q.s2))
                    << from;
            }
        }
    }
}
#endif

}  // namespace
