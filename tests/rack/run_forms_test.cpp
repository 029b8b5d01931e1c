// Forms that work over a run of samples at once must give what their per-sample forms give, bit for
// bit: the limited gain product, the bounded detector sample and the delay ring's block delay.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "rack/dsp/DelayRing.h"
#include "rack/dsp/FloatRangeSpan.h"
#include "platform/FloatMode.h"
#include "rack/dsp/SampleBoundsSpan.h"
#include "platform/FloatMode.h"

namespace {

// Products that overflow the float range either way, NaN and infinities in gain or sample, signed
// zeros, ordinary gains on ordinary samples; every tail length that does not fill a group of four.
TEST(RunForms, StorableProductIsBitForBitTheScalarOne) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    std::vector<float> gains = {2.0f, 2.0f, -2.0f, 1.0f, nan, 1.0f, inf, 0.0f, -0.0f, 1.5f, 1e-30f, 3.0f};
    std::vector<float> samples = {big, -big, big, nan, 0.5f, inf, 0.0f, inf, 0.25f, -0.0f, 1e-30f, 1e20f};
    std::uint32_t x = 777u;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1664525u + 1013904223u;
        gains.push_back(static_cast<float>(x >> 8) * 1e-6f);
        x = x * 1664525u + 1013904223u;
        samples.push_back(std::bit_cast<float>(x));
    }
    for (std::size_t tail = 0; tail < 4; ++tail) {
        const std::size_t n = gains.size() - tail;
        std::vector<float> v(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
        qm::storableProductInPlace(v.data(), gains.data(), n);
        for (std::size_t k = 0; k < n; ++k) {
            const float want = qm::toStorableFloat(static_cast<double>(gains[k]) * samples[k]);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(v[k]), std::bit_cast<std::uint32_t>(want))
                << gains[k] << " * " << samples[k] << " at " << k;
        }
    }
}

// NaN of either sign, infinities, values just inside and beyond the bound, signed zeros, subnormals,
// then random bit patterns; in place and into another buffer, with every tail that does not fill four.
// The detectors' and the bounded mids likewise (the right channel the same values reversed, and the
// left twice). On 32-bit ARM under the audio thread's flush-to-zero, as its NEON lanes flush subnormals.
TEST(RunForms, BoundedSamplesAreBitForBitTheScalarOnes) {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    const oxl::ScopedFlushToZero flush;
#endif
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float bound = qm::kSampleBound;
    std::vector<float> in = {nan, -nan, inf, -inf, bound, -bound, std::nextafter(bound, inf),
                             std::nextafter(-bound, -inf), std::nextafter(bound, 0.0f), 0.0f, -0.0f,
                             std::numeric_limits<float>::denorm_min(), -1e-40f, 0.5f, -0.25f, 1e30f};
    std::uint32_t x = 4242u;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1664525u + 1013904223u;
        in.push_back(std::bit_cast<float>(x));
    }
    for (std::size_t tail = 0; tail < 4; ++tail) {
        const std::size_t n = in.size() - tail;
        std::vector<float> out(n), same(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        qm::boundedSamples(in.data(), out.data(), n);
        qm::boundedSamples(same.data(), same.data(), n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t want = std::bit_cast<std::uint32_t>(qm::boundedSample(in[k]));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[k]), want) << in[k] << " at " << k;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(same[k]), want) << in[k] << " at " << k << ", in place";
        }
        const std::vector<float> left(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        const std::vector<float> right(left.rbegin(), left.rend());
        std::vector<float> mids(n), twins(n), bounded(n);
        qm::boundedMids(left.data(), right.data(), bounded.data(), n);
        qm::detectorMids(left.data(), right.data(), mids.data(), n);
        qm::detectorMids(left.data(), left.data(), twins.data(), n);
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(mids[k]),
                      std::bit_cast<std::uint32_t>(qm::detectorMid(left[k], right[k])))
                << left[k] << " and " << right[k] << " at " << k;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(twins[k]), std::bit_cast<std::uint32_t>(qm::detectorMid(left[k], left[k])))
                << left[k] << " twice at " << k;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(bounded[k]),
                      std::bit_cast<std::uint32_t>(qm::boundedSample(0.5f * left[k] + 0.5f * right[k])))
                << left[k] << " and " << right[k] << " at " << k << ", bounded";
        }
    }

    // The mids with the peak of either channel's |detectorSample|: the peak of the values (a large
    // set meets the bound; a set of small and subnormal values keeps its largest).
    const std::vector<float> small = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -1e-40f, 1e-39f, 0.0f, -3e-40f};
    const auto midsWithPeak = [](const std::vector<float>& left, const std::vector<float>& right, float start) {
        std::vector<float> mids(left.size());
        float peak = start;
        qm::detectorMidsPeak(left.data(), right.data(), mids.data(), left.size(), peak);
        for (std::size_t k = 0; k < left.size(); ++k)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(mids[k]), std::bit_cast<std::uint32_t>(qm::detectorMid(left[k], right[k])))
                << left[k] << " and " << right[k] << " at " << k;
        return peak;
    };
    const std::vector<float> right(in.rbegin(), in.rend()), smallRight(small.rbegin(), small.rend());
    EXPECT_EQ(midsWithPeak(in, right, 0.0f), bound);
    EXPECT_EQ(midsWithPeak(small, smallRight, 0.0f), 1e-39f);
    EXPECT_EQ(midsWithPeak(small, smallRight, 0.5f), 0.5f);

    // The same in the audio thread's mode (subnormals flushed), against the scalar call in that mode:
    // 32-bit ARM forms the detectors' mids in NEON lanes only there.
    oxl::ScopedFlushToZero flushed;
    std::vector<float> mids(in.size());
    qm::detectorMids(in.data(), right.data(), mids.data(), in.size());
    for (std::size_t k = 0; k < in.size(); ++k)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(mids[k]), std::bit_cast<std::uint32_t>(qm::detectorMid(in[k], right[k])))
            << in[k] << " and " << right[k] << " at " << k << ", flushed";
    EXPECT_EQ(midsWithPeak(in, right, 0.0f), bound);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(midsWithPeak(small, smallRight, 0.0f)), std::bit_cast<std::uint32_t>(1e-39f));
}

// Runs shorter and longer than the ring, across its wrap, for delays from none to the longest.
TEST(RunForms, DelayRunIsThePerSamplePush) {
    for (const int delay : {0, 1, 7, 15, 40, 63}) {
        qm::DelayRing runs, samples;
        runs.resize(delay + 1);  // 16 or 64 slots
        samples.resize(delay + 1);
        float next = 1.0f;
        for (const int n : {1, 5, 16, 3, 64, 100, 0, 17, 2, 130, 31}) {
            std::vector<float> a(static_cast<std::size_t>(n));
            for (float& v : a) v = next++;
            std::vector<float> b = a;
            runs.delayRun(a.data(), n, delay);
            for (float& v : b) v = samples.push(v, delay);
            ASSERT_EQ(a, b) << "delay " << delay << ", run of " << n;
            ASSERT_EQ(runs.writeIndex(), samples.writeIndex());
        }
    }
}

// Runs shorter and longer than the ring, across its wrap: every slot as the writes left it.
TEST(RunForms, WriteRunIsThePerSampleWrite) {
    for (const int need : {16, 64}) {
        qm::DelayRing runs, samples;
        runs.resize(need);
        samples.resize(need);
        float next = 1.0f;
        for (const int n : {1, 5, 16, 3, 64, 100, 0, 17, 2, 130, 31}) {
            std::vector<float> a(static_cast<std::size_t>(n));
            for (float& v : a) v = next++;
            runs.writeRun(a.data(), n);
            for (const float v : a) samples.write(v);
            ASSERT_EQ(runs.writeIndex(), samples.writeIndex()) << "ring of " << need << ", run of " << n;
            for (int back = 0; back < samples.length(); ++back)
                ASSERT_EQ(runs.back(back), samples.back(back)) << "ring of " << need << ", run of " << n;
        }
    }
}

// Every run a ring can hold, from every depth, across its wrap: the samples back() gives, oldest first.
TEST(RunForms, ReadRunIsThePerSampleBack) {
    qm::DelayRing ring;
    ring.resize(16);
    float next = 1.0f;
    for (int writes : {0, 5, 11, 16, 7}) {
        for (int k = 0; k < writes; ++k) ring.write(next++);
        for (int from = 0; from < ring.length(); ++from) {
            for (int n = 0; from + n <= ring.length(); ++n) {
                std::vector<float> got(static_cast<std::size_t>(n) + 1, -1.0f);
                ring.readRun(from, n, got.data());
                for (int f = 0; f < n; ++f)
                    ASSERT_EQ(got[std::size_t(f)], ring.back(from + n - 1 - f)) << "from " << from << ", run of " << n;
                ASSERT_EQ(got[std::size_t(n)], -1.0f) << "wrote past the run: from " << from << ", run of " << n;
            }
        }
    }
}

}  // namespace
