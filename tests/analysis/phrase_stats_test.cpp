// The pace of a take's phrases from its frame classes: runs of voiced or sibilant frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/TakeAnalysis.h"

namespace {

// Frame list from a string: 'v' voiced, 's' sibilant, 'b' breath, 'o' other, '.' silent.
qm::TakeAnalysis withFrames(const std::string& frames, float activeSeconds) {
    qm::TakeAnalysis a;
    a.sampleRate = 1000.0;
    a.hopSize = 100;  // 0.1 s per frame
    a.activeSeconds = activeSeconds;
    for (const char c : frames)
        a.frameClasses.push_back(c == 'v' ? qm::FrameClass::Voiced
                                 : c == 's' ? qm::FrameClass::Sibilant
                                 : c == 'b' ? qm::FrameClass::Breath
                                 : c == 'o' ? qm::FrameClass::Other
                                            : qm::FrameClass::Silent);
    return a;
}

TEST(PhraseStats, RunsOfVoiceAndTheirSustain) {
    struct Case {
        const char* frames;
        float activeSeconds;
        int runs;
        float sustainSeconds;
        float runsPerSecond;
    } cases[] = {
        {"", 10.0f, 0, 0.0f, 0.0f},
        {"v.v.s.v", 10.0f, 0, 0.0f, 0.0f},                   // single frames do not count
        {"..vv..vvv", 10.0f, 2, 0.3f, 0.2f},                 // the end closes the last run
        {"vs.vvvv.vvv.vv", 4.0f, 4, 0.4f, 1.0f},             // sibilant frames join a run; 0.75 x 4 = index 3
        {"vv.vvv.vvvv", 3.0f, 3, 0.4f, 1.0f},                // trunc(2.25) = 2: the longest
        {"vvbvv.vvovv", 8.0f, 4, 0.2f, 0.5f},                // breath and other frames end a run
        {"vv.vvv", 1.0f, 2, 0.3f, 0.0f},                     // active 1 s or less: no rate
    };
    for (const Case& c : cases) {
        const qm::PhraseStats p = withFrames(c.frames, c.activeSeconds).phraseStats();
        EXPECT_EQ(p.runs, c.runs) << c.frames;
        EXPECT_NEAR(p.sustainSeconds, c.sustainSeconds, 1e-6) << c.frames;
        EXPECT_NEAR(p.runsPerSecond, c.runsPerSecond, 1e-6) << c.frames;
    }
}

}  // namespace
