/*
 * Checks four-lane float vectors against plain scalar arithmetic, bit for bit. Each test loads
 * lanes from arrays, applies an operation, stores the result back through one helper and hands it
 * to another that compares bit patterns, so a last-bit rounding difference or a misplaced lane
 * fails. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>

#include "rack/dsp/VectorLanes.h"

namespace {

using qm::Float4;

std::array<float, 4> lanesOf(Float4 v) {
    std::array<float, 4> a{};
    qm::storeLanes(a.data(), v);
    return a;
}

// Compares bits because float equality would accept -0.0 for 0.0 and reject a NaN that matches
// itself.
void expectSameBits(const std::array<float, 4>& got, const std::array<float, 4>& want) {
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[std::size_t(i)]), std::bit_cast<std::uint32_t>(want[std::size_t(i)]))
            << "lane " << i << ": " << got[std::size_t(i)] << " against " << want[std::size_t(i)];
}

// Lanes whose sums and differences round, and whose order matters (a - b is not b - a).
constexpr std::array<std::array<float, 4>, 4> kInputs = {{
    {1.0f, 2.0f, 3.0f, 5.0f},
    {0.1f, -0.7f, 1e-3f, 3.3e4f},
    {-1.25e-8f, 7.5f, -0.333333f, 0.999999f},
    {16777216.0f, 1.0f, -2.5f, 1e30f},
}};

TEST(VectorLanes, ArithmeticAndButterfliesRoundAsTheScalarOperationsInLaneOrder) {
    for (const auto& in : kInputs) {
        SCOPED_TRACE(in[0]);
        const float a = in[0], b = in[1], c = in[2], d = in[3];
        const Float4 v = qm::loadLanes<Float4>(in.data());
        // Mixes v's own values across lanes and negates one, so swapped operands or lanes change
        // the results.
        const Float4 w = {d, -c, b, 0.37f};
        expectSameBits(lanesOf(v + w), {a + d, b - c, c + b, d + 0.37f});
        expectSameBits(lanesOf(v - w), {a - d, b + c, c - b, d - 0.37f});
        expectSameBits(lanesOf(v * w), {a * d, b * -c, c * b, d * 0.37f});
        expectSameBits(lanesOf(v * qm::splat4(0.3f)), {a * 0.3f, b * 0.3f, c * 0.3f, d * 0.3f});
        Float4 acc = v;
        acc += w;
        acc -= v;
        // Keep the parentheses: for the last input, lane 3 gives (1e30 + 0.37) - 1e30 = 0, not
        // 0.37.
        expectSameBits(lanesOf(acc), {(a + d) - a, (b - c) - b, (c + b) - c, (d + 0.37f) - d});
        // Neighbouring lanes pair up here, lanes two apart below: 1, 2, 3, 5 gives 3, -1, 8, -2,
        // then 4, 7, -2, -3.
        expectSameBits(lanesOf(qm::butterflyPairs(v)), {a + b, a - b, c + d, c - d});
        expectSameBits(lanesOf(qm::butterflyHalves(v)), {a + c, b + d, a - c, b - d});
        for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], in[std::size_t(i)]);
    }
}


// The room's frame loop reads its lines through this: every element must land in its mirrored place,
// whatever its value (NaN and signed zeros included, nothing rounds).
TEST(VectorLanes, Transpose4MovesRowsToColumnsBitForBit) {
    std::array<std::array<float, 4>, 4> rows{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) rows[std::size_t(r)][std::size_t(c)] = 1.0f + float(r) * 0.1f + float(c) * 0.01f;
    rows[1][2] = -0.0f;
    // A quiet NaN with payload bits, which must survive the move too.
    rows[3][0] = std::bit_cast<float>(0x7FC01234u);
    Float4 a = qm::loadLanes<Float4>(rows[0].data()), b = qm::loadLanes<Float4>(rows[1].data());
    Float4 c = qm::loadLanes<Float4>(rows[2].data()), d = qm::loadLanes<Float4>(rows[3].data());
    qm::transpose4(a, b, c, d);
    const std::array<std::array<float, 4>, 4> got{lanesOf(a), lanesOf(b), lanesOf(c), lanesOf(d)};
    // Result r must be column r of the input: the -0.0 from row 1, column 2 lands in result 2,
    // lane 1.
    for (int r = 0; r < 4; ++r)
        expectSameBits(got[std::size_t(r)], {rows[0][std::size_t(r)], rows[1][std::size_t(r)], rows[2][std::size_t(r)],
                                             rows[3][std::size_t(r)]});
}

}  // namespace
