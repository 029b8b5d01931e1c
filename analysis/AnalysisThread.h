#pragma once
// The analysis thread: the plug-in's low-priority worker for everything slow that follows a take.
// It runs at the idle scheduling policy with flush-to-zero, polls every 60 ms under Life's mutex,
// releases the mutex only around long jobs, and after it has seen `alive` cleared touches nothing
// of the plug-in object: it sets `finished`, broadcasts and returns.
//
// A cycle: a dropped take is forgotten; a captured take is taken over, analysed into a Take with its
// tone profile and excerpt, resumed when it stopped short of voice, or published; the design mode is
// followed; one style design, one intent redesign and one loudness match run; "find_key" is served.
#include <pthread.h>

#include <cstdint>
#include <memory>

#include "analysis/AnalysisHost.h"
#include "analysis/TakeAnalysis.h"
#include "platform/Life.h"

namespace qm {

// Starts analysisLoop on a raw POSIX thread that holds its own reference to `life`. Returns 0 or the
// error of the thread creation (nothing is left behind then).
int startAnalysisThread(AnalysisHost& owner, const std::shared_ptr<oxl::Life>& life, pthread_t& thread) noexcept;

// The thread body.
void analysisLoop(AnalysisHost& owner, std::shared_ptr<oxl::Life> life) noexcept;

// ---- the rules of a cycle, exposed for the tests ----
struct Excerpt {
    std::int64_t start = 0;
    std::int64_t length = 0;
};
// The window of at most 6 s with the most voice frames (1, 2, 4), on starts every 4 hops; ties keep
// the earlier window. A take of 6 s or less, or one without classes, is its own excerpt from 0.
Excerpt chooseExcerpt(const TakeAnalysis& analysis, std::int64_t count, double rateHz) noexcept;
// A take stopped at the heard-time limit with under 12 s of sound asks to keep recording.
bool wantsLongerTake(std::int32_t stopReason, float activeSeconds) noexcept;
// Buffer left that a longer take needs: 10 s at the capture rate, truncated.
std::int64_t longerTakeRoom(double rateHz) noexcept;
// 40000 T + 200 D + S + 4060301 over the intents in hundredths, rounded half away from zero.
std::int32_t intentsKey(const DesignIntents& intents) noexcept;

// ---- test seams (no effect unless a test sets them) ----
// A job run once per cycle without Life's mutex, as an analysis or a design would run; it must not
// touch the plug-in object.
using AnalysisTestJob = void (*)();
void setAnalysisTestJob(AnalysisTestJob job) noexcept;
// Called inside every take analysis, without Life's mutex, after the take was copied: it may hold the
// analysis (to watch "ANALYZING") or throw (as a failed allocation would).
using AnalysisSeam = void (*)();
void setAnalysisSeam(AnalysisSeam seam) noexcept;
// Called inside every key detection, without Life's mutex, after the take pointer was copied: it may
// hold the detection or throw (as a failed allocation would).
void setKeyDetectionSeam(AnalysisSeam seam) noexcept;
// Makes the next thread starts fail with EAGAIN, as on a process out of threads.
void setAnalysisStartFailure(bool fail) noexcept;
// Whether threads started from now on take the idle policy (the default). Tests that wait for designs
// turn it off: at the idle policy a machine loaded by other work can starve the thread for minutes.
void setAnalysisIdlePolicy(bool idle) noexcept;

}  // namespace qm
