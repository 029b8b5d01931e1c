// Exported test seams for a copy of the plug-in that the shutdown tests load and unload: a long job
// for the analysis thread and a forced pin decision. Never part of the shipped plug-in.
#include <atomic>
#include <chrono>
#include <thread>

#include "analysis/AnalysisThread.h"
#include "shell/FenoForOxl.h"

namespace {
std::atomic<int> jobMs{0};
std::atomic<int> jobsStarted{0};
std::atomic<int> jobsDone{0};

void longJob() {
    jobsStarted.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(jobMs.load()));
    jobsDone.fetch_add(1);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void fenoTestSetLongJob(int milliseconds) {
    jobMs.store(milliseconds);
    qm::setAnalysisTestJob(milliseconds > 0 ? &longJob : nullptr);
}
extern "C" __attribute__((visibility("default"))) int fenoTestJobsStarted() { return jobsStarted.load(); }
extern "C" __attribute__((visibility("default"))) int fenoTestJobsDone() { return jobsDone.load(); }
extern "C" __attribute__((visibility("default"))) void fenoTestSetPinDecision(int decision) {
    oxl::FenoForOxl::setPinDecisionForTest(decision);
}
extern "C" __attribute__((visibility("default"))) int fenoTestPinDecision() { return oxl::FenoForOxl::pinDecision(); }
