// The design caches change no stored block: every float of every style's block is byte for byte the
// one the plain design makes, also when the take's cache was filled by the styles before and when a
// redesign with other intents reuses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "design/DesignCache.h"
#include "support/DesignTakes.h"

namespace {

struct CachesSwitch {
    const bool was = qm::designCachesOn();
    explicit CachesSwitch(bool on) { qm::setDesignCaches(on); }
    ~CachesSwitch() { qm::setDesignCaches(was); }
};

// A short clipped sung take: the de-clip, the spectral cleanup, the bank and every tone pass have
// work to do.
const qm::Take& shortTake() {
    static const qm::Take take = test::designTake(test::DesignTakeKind::kClippedSung, 5.0, 48000.0);
    return take;
}

TEST(DesignCaches, StoredBlocksAreTheSameWithTheCachesOnAndOff) {
    const qm::Take& source = shortTake();
    ASSERT_TRUE(source.analysis.valid);
    // In full mode two styles in one take's life (the second reads what the first left in the take's
    // cache, the spectral stage's render among it), then a redesign of the first with intents; in
    // light mode the chosen style.
    const qm::DesignIntents intents{0.5f, -0.4f, 0.3f};
    bool laterPassKept = false;
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full design" : "light design");
        const auto designs = [&](const qm::Take& take) {
            std::vector<qm::ChainSettings> out =
                test::designStyles(take, full ? std::vector<int>{0, 3} : std::vector<int>{1}, full);
            if (full) out.push_back(test::designStyles(take, {0}, full, &intents)[0]);
            return out;
        };
        std::vector<qm::ChainSettings> plain, cached;
        {
            CachesSwitch off(false);
            qm::Take take = source;
            plain = designs(take);
            EXPECT_EQ(take.designCache, nullptr) << "the switch turns the take's cache off too";
        }
        {
            CachesSwitch on(true);
            qm::Take take = source;
            cached = designs(take);
            EXPECT_NE(take.designCache, nullptr);
        }
        ASSERT_EQ(plain.size(), cached.size());
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_TRUE(plain[i].valid()) << "design " << i;
            const int at = test::firstByteDifference(plain[i], cached[i]);
            EXPECT_EQ(at, -1) << "design " << i << ": float " << at << " is " << cached[i][at < 0 ? 0 : at]
                              << ", not " << plain[i][at < 0 ? 0 : at];
        }
        // The fixture reaches what the caches keep: a clipped take, a later tone pass kept, and in full
        // mode two styles whose cleanups are the same, cut resonances (one analysis and a render from
        // its log) and change the take enough for the tone fit to analyse the cleaned take (once).
        EXPECT_GT(plain[0][qm::cs::kDeClipThreshold], 0.0f);
        if (full) {
            EXPECT_GT(plain[0][qm::cs::kSpectralOn], 0.5f);
            EXPECT_GT(plain[0][qm::cs::kResonanceDepthDb], 0.0f);
            EXPECT_GT(std::max(plain[0][qm::cs::kSpectralRenderStats], plain[0][qm::cs::kSpectralRenderStats + 1]), 0.3f);
            EXPECT_TRUE(std::equal(&plain[0][qm::cs::kSpectralOn], &plain[0][qm::cs::kSpectralRenderStats],
                                   &plain[1][qm::cs::kSpectralOn]));
        }
        laterPassKept = laterPassKept || std::any_of(plain.begin(), plain.end(), [](const qm::ChainSettings& s) {
                            return s[qm::cs::kTonePasses] > 1.0f;
                        });
    }
    EXPECT_TRUE(laterPassKept);
}

}  // namespace
