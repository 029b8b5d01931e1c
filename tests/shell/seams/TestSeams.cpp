// Exported test seams for a copy of the plug-in that the shutdown tests load and unload: a long job
// for the analysis thread, a held or failing take analysis, a slow or failing design and a forced pin
// decision. Never part of the shipped plug-in.
#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "analysis/AnalysisThread.h"
#include "design/DesignJob.h"
#include "shell/FenoForOxl.h"

namespace {
// This copy's analysis threads run at normal priority: the tests that wait for its designs must not
// fail on how busy the machine is (the shipped copy, with the idle policy, is checked on its own).
const bool atNormalPriority = (qm::setAnalysisIdlePolicy(false), true);

std::atomic<int> jobMs{0};
std::atomic<int> jobsStarted{0};
std::atomic<int> jobsDone{0};

std::atomic<int> holdAnalysis{0};
std::atomic<int> throwInAnalysis{0};
std::atomic<int> designMs{0};
std::atomic<int> throwInDesign{0};
std::atomic<int> designsStarted{0};
std::atomic<int> designsDone{0};

void analysisSeam() {
    if (throwInAnalysis.load()) throw std::bad_alloc();
    while (holdAnalysis.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void designSeam(qm::DesignSeamContext&) {
    designsStarted.fetch_add(1);
    // Lasts the set time, or less when the test shortens it meanwhile.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(designMs.load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    designsDone.fetch_add(1);
    if (throwInDesign.load()) throw std::bad_alloc();
}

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
extern "C" __attribute__((visibility("default"))) void fenoTestHoldAnalysis(int hold, int throwBadAlloc) {
    holdAnalysis.store(hold);
    throwInAnalysis.store(throwBadAlloc);
    qm::setAnalysisSeam(hold || throwBadAlloc ? &analysisSeam : nullptr);
}
extern "C" __attribute__((visibility("default"))) void fenoTestSlowDesign(int milliseconds, int throwBadAlloc) {
    designMs.store(milliseconds);
    throwInDesign.store(throwBadAlloc);
    qm::setDesignTestSeam(milliseconds > 0 || throwBadAlloc ? &designSeam : nullptr);
}
extern "C" __attribute__((visibility("default"))) int fenoTestDesignsStarted() { return designsStarted.load(); }
extern "C" __attribute__((visibility("default"))) int fenoTestDesignsDone() { return designsDone.load(); }
