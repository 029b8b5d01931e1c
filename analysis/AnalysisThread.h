#pragma once
// The analysis thread: the plug-in's low-priority worker for everything slow that follows a take.
// It runs at the idle scheduling policy with flush-to-zero, polls every 60 ms under Life's mutex,
// releases the mutex only around long jobs, and after it has seen `alive` cleared touches nothing
// of the plug-in object: it sets `finished`, broadcasts and returns.
#include <pthread.h>

#include <memory>

#include "analysis/AnalysisHost.h"
#include "platform/Life.h"

namespace qm {

// Starts analysisLoop on a raw POSIX thread that holds its own reference to `life`. Returns 0 or the
// error of the thread creation (nothing is left behind then).
int startAnalysisThread(AnalysisHost& owner, const std::shared_ptr<oxl::Life>& life, pthread_t& thread) noexcept;

// The thread body.
void analysisLoop(AnalysisHost& owner, std::shared_ptr<oxl::Life> life) noexcept;

// ---- test seams (no effect unless a test sets them) ----
// A job run once per cycle without Life's mutex, as an analysis or a design would run; it must not
// touch the plug-in object.
using AnalysisTestJob = void (*)();
void setAnalysisTestJob(AnalysisTestJob job) noexcept;
// Makes the next thread starts fail with EAGAIN, as on a process out of threads.
void setAnalysisStartFailure(bool fail) noexcept;

}  // namespace qm
