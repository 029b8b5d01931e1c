// Open and close as a host does (dlopen + VSTPluginMain + effClose): worker threads, shutdown time,
// repeated cycles, independent instances, and unloading the library while the analysis thread is
// inside a long job.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestPaths.h"
#include "ThreadCount.h"
#include "platform/Vst2.h"
#include "support/Signals.h"

#if defined(__SANITIZE_ADDRESS__)
#define FENO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FENO_TEST_ASAN 1
#endif
#endif

namespace {

namespace vst = oxl::vst;
using Clock = std::chrono::steady_clock;
using EntryFn = vst::AEffect* (*)(vst::HostCallback);

// A host callback that may be called from any thread.
struct CallLog {
    std::mutex mutex;
    std::vector<std::int32_t> opcodes;
    std::vector<std::thread::id> threads;
};
CallLog& callLog() {
    static CallLog log;
    return log;
}
std::intptr_t hostCallback(vst::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    CallLog& log = callLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.opcodes.push_back(opcode);
    log.threads.push_back(std::this_thread::get_id());
    return opcode == vst::kHostVersion ? vst::kVstVersion : 0;
}
std::vector<std::int32_t> loggedOpcodesFrom(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(callLog().mutex);
    std::vector<std::int32_t> from;
    for (std::size_t i = 0; i < callLog().opcodes.size(); ++i)
        if (callLog().threads[i] == thread) from.push_back(callLog().opcodes[i]);
    return from;
}
std::vector<std::int32_t> loggedOpcodes() {
    std::lock_guard<std::mutex> lock(callLog().mutex);
    return callLog().opcodes;
}
void clearLog() {
    std::lock_guard<std::mutex> lock(callLog().mutex);
    callLog().opcodes.clear();
    callLog().threads.clear();
}

using testhost::baselineThreads;
using testhost::threadCount;
using testhost::threadIds;
int idleThreadCount() {
    int n = 0;
    for (pid_t tid : threadIds()) n += sched_getscheduler(tid) == SCHED_IDLE ? 1 : 0;
    return n;
}
long residentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the C library's allocator has handed out and not taken back (every arena, mmapped blocks
// included): the plug-in's own heap, whatever the emulator or the allocator caches around it.
std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Polls a condition for up to `limit`; threads end and switch policy asynchronously, and the
// idle-policy worker runs only when a core is free, which on a loaded machine can take seconds.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double closeMs(vst::AEffect* e) {
    const auto t0 = Clock::now();
    e->dispatcher(e, vst::kEffClose, 0, 0, nullptr, 0.0f);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A close's time is printed, not asserted (on a free machine it returns within about 100 ms; a loaded
// one holds it up for longer): the limit only catches a close that hangs or waits for a held design.
constexpr double kCloseHangMs = 10000.0;
double reportedCloseMs(const char* what, double ms) {
    std::printf("%s: close returned in %.1f ms\n", what, ms);
    return ms;
}

void render(vst::AEffect* e, const std::vector<float>& input, std::vector<float>& outL, std::vector<float>& outR,
            int blocks, int frames, int firstBlock) {
    std::vector<float> inL(static_cast<std::size_t>(frames)), inR(static_cast<std::size_t>(frames));
    std::vector<float> oL(static_cast<std::size_t>(frames)), oR(static_cast<std::size_t>(frames));
    for (int b = firstBlock; b < firstBlock + blocks; ++b) {
        for (int i = 0; i < frames; ++i) inL[static_cast<std::size_t>(i)] = inR[static_cast<std::size_t>(i)] =
            input[static_cast<std::size_t>(b * frames + i)];
        float* ins[2] = {inL.data(), inR.data()};
        float* outs[2] = {oL.data(), oR.data()};
        e->processReplacing(e, ins, outs, frames);
        outL.insert(outL.end(), oL.begin(), oL.end());
        outR.insert(outR.end(), oR.begin(), oR.end());
    }
}

struct Plugin {
    void* handle = nullptr;
    EntryFn entry = nullptr;
    explicit Plugin(const char* path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle) entry = reinterpret_cast<EntryFn>(dlsym(handle, "VSTPluginMain"));
    }
    template <typename T>
    T symbol(const char* name) const {
        return reinterpret_cast<T>(dlsym(handle, name));
    }
};

TEST(Lifecycle, OpenStartsTwoWorkersOneIdleAndCloseJoinsThem) {
    Plugin plugin(FENO_PLUGIN_PATH);
    ASSERT_NE(plugin.entry, nullptr) << dlerror();
    const int before = baselineThreads();
    // Both workers waiting: the close needs no 60 ms wait and no 40 ms period (the fastest of a few
    // cycles, printed).
    double fastestCloseMs = 1e9;
    for (int cycle = 0; cycle < 5; ++cycle) {
        clearLog();
        vst::AEffect* e = plugin.entry(hostCallback);
        ASSERT_NE(e, nullptr);
        // Construction never calls the host: only the entry's version request (the workers may
        // already be sending their first notices from their own threads).
        EXPECT_EQ(loggedOpcodesFrom(std::this_thread::get_id()), std::vector<std::int32_t>{vst::kHostVersion});
        EXPECT_TRUE(eventually([&] { return threadCount() == before + 2 && idleThreadCount() == 1; }))
            << "threads " << threadCount() - before << " more, " << idleThreadCount() << " idle";

        fastestCloseMs = std::min(fastestCloseMs, closeMs(e));
        ASSERT_TRUE(eventually([&] { return threadCount() == before; }, std::chrono::seconds(20)))
            << "both workers end after close";
    }
    EXPECT_LT(reportedCloseMs("fastest of five with idle workers", fastestCloseMs), kCloseHangMs);
    dlclose(plugin.handle);
}

TEST(Lifecycle, TwoHundredOpenProcessCloseCyclesLeaveNothingBehind) {
    Plugin plugin(FENO_PLUGIN_PATH);
    ASSERT_NE(plugin.entry, nullptr) << dlerror();
    const std::vector<float> input = test::sine(440.0, 48000.0, 10 * 128, 0.5);
    const int before = baselineThreads();
    long warmKb = 0;
    std::size_t warmHeap = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        vst::AEffect* e = plugin.entry(hostCallback);
        ASSERT_NE(e, nullptr) << "cycle " << cycle;
        std::vector<float> l, r;
        render(e, input, l, r, 10, 128, 0);
        closeMs(e);
        // A joined thread can stay listed for a moment while the kernel reaps it, and a worker that
        // close detached (idle policy: it runs only when a core is free) ends at its next look at
        // alive, which on a loaded machine can take seconds.
        ASSERT_TRUE(eventually([&] { return threadCount() == before; }, std::chrono::seconds(20)))
            << "cycle " << cycle << ": " << threadCount() - before << " threads left";
        if (cycle == 19) {
            warmKb = residentKb();
            warmHeap = heapInUse();
        }
    }
    // Allocator caches settle in the first cycles; after that a leak of even one parameter list per
    // cycle would show as several MB of heap. AddressSanitizer holds freed blocks in quarantine (and
    // checks leaks itself), so the sizes say nothing there. Under an emulator (qemu-user) the resident
    // size also holds the emulator's translated code and per-thread state: only the heap is compared.
    // The resident size may also keep one closed instance's largest buffers, freed but not handed back
    // by the allocator (the vocal effects' tape rings and stutter capture, about 5 MB at 48 kHz).
#ifndef FENO_TEST_ASAN
    EXPECT_LT(static_cast<long long>(heapInUse()) - static_cast<long long>(warmHeap), 1024 * 1024);
#ifndef FENO_TEST_EMULATED
    EXPECT_LT(residentKb() - warmKb, (4 + 6) * 1024);
#else
    (void)warmKb;
#endif
#else
    (void)warmKb;
    (void)warmHeap;
#endif
    dlclose(plugin.handle);
}

TEST(Lifecycle, ClosingOneInstanceLeavesTheOthersOutputUnchanged) {
    Plugin plugin(FENO_PLUGIN_PATH);
    ASSERT_NE(plugin.entry, nullptr) << dlerror();
    const std::vector<float> input = test::sine(220.0, 44100.0, 20 * 256, 0.4);
    std::vector<float> refL, refR;
    {
        vst::AEffect* alone = plugin.entry(hostCallback);
        ASSERT_NE(alone, nullptr);
        render(alone, input, refL, refR, 20, 256, 0);
        closeMs(alone);
    }
    vst::AEffect* a = plugin.entry(hostCallback);
    vst::AEffect* b = plugin.entry(hostCallback);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<float> outL, outR, scratchL, scratchR;
    render(a, input, scratchL, scratchR, 10, 256, 0);
    render(b, input, outL, outR, 10, 256, 0);
    closeMs(a);
    render(b, input, outL, outR, 10, 256, 10);
    closeMs(b);
    ASSERT_EQ(outL.size(), refL.size());
    for (std::size_t i = 0; i < refL.size(); ++i) {
        ASSERT_EQ(outL[i], refL[i]) << "sample " << i;
        ASSERT_EQ(outR[i], refR[i]) << "sample " << i;
    }
    dlclose(plugin.handle);
}

// Hosts unload the library without closing every instance (a scanner opens, closes, opens again and
// unloads): the first instance keeps the code mapped from then on, even when every worker was idle.
TEST(Lifecycle, AfterTheFirstOpenAnUnloadNeverUnmapsTheCode) {
    Plugin plugin(FENO_PLUGIN_PATH);
    ASSERT_NE(plugin.entry, nullptr) << dlerror();
    vst::AEffect* e = plugin.entry(hostCallback);
    ASSERT_NE(e, nullptr);
    closeMs(e);
    vst::AEffect* left = plugin.entry(hostCallback);  // never closed
    ASSERT_NE(left, nullptr);
    dlclose(plugin.handle);
    void* still = dlopen(FENO_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(still, nullptr) << "unloaded under the workers of an open instance";
    // The instance is still whole: it answers and closes normally.
    char name[64] = {};
    left->dispatcher(left, vst::kEffGetEffectName, 0, 0, name, 0.0f);
    EXPECT_STREQ(name, "FENO for OXL");
    EXPECT_LT(reportedCloseMs("after an unload", closeMs(left)), kCloseHangMs);
    dlclose(still);
}

// The seams copy of the plug-in runs a test job of the given length in its analysis thread.
struct SeamsPlugin : Plugin {
    SeamsPlugin() : Plugin(FENO_SEAMS_PLUGIN_PATH) {}
    void setLongJob(int ms) const { symbol<void (*)(int)>("fenoTestSetLongJob")(ms); }
    int jobsStarted() const { return symbol<int (*)()>("fenoTestJobsStarted")(); }
    int jobsDone() const { return symbol<int (*)()>("fenoTestJobsDone")(); }
    void setPinDecision(int d) const { symbol<void (*)(int)>("fenoTestSetPinDecision")(d); }
    int pinDecision() const { return symbol<int (*)()>("fenoTestPinDecision")(); }
    void slowDesign(int ms, int throwBadAlloc = 0) const { symbol<void (*)(int, int)>("fenoTestSlowDesign")(ms, throwBadAlloc); }
    int designsStarted() const { return symbol<int (*)()>("fenoTestDesignsStarted")(); }
    int designsDone() const { return symbol<int (*)()>("fenoTestDesignsDone")(); }
};

std::string statusText(vst::AEffect* e) {
    char text[64] = {};
    e->dispatcher(e, vst::kEffGetParamDisplay, 3, 0, text, 0.0f);
    return text;
}

// A take as a host gives it: LISTEN pressed, the audio played, LISTEN released.
void listenTake(vst::AEffect* e, const std::vector<float>& take) {
    e->dispatcher(e, vst::kEffSetSampleRate, 0, 0, nullptr, 48000.0f);
    e->dispatcher(e, vst::kEffMainsChanged, 0, 1, nullptr, 0.0f);
    e->setParameter(e, 1, 1.0f);
    ASSERT_TRUE(eventually([&] { return statusText(e) == "HEARING"; }));
    std::vector<float> l, r;
    render(e, take, l, r, static_cast<int>(take.size() / 480), 480, 0);
    e->setParameter(e, 1, 0.0f);
}

// 15 s of speech.
std::vector<float> lifecycleSpeech() {
    const std::vector<float> s = test::speech("Sing it again, a little softer this time. The quick brown fox jumps over "
                                              "the lazy dog.", 48000, "en-us");
    std::vector<float> x(s.empty() ? 0 : 15 * 48000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = s[i % s.size()];
    return x;
}

// Where the library cannot be kept mapped, unloading it stops the workers of the instances left open
// first (waiting for a busy job), so no thread is left inside unmapped code.
TEST(Lifecycle, UnloadingAnUnpinnableLibraryStopsTheWorkersOfInstancesLeftOpen) {
    SeamsPlugin plugin;
    ASSERT_NE(plugin.entry, nullptr) << dlerror();
    const int before = baselineThreads();
    plugin.setPinDecision(2);
    const int started = plugin.jobsStarted();
    plugin.setLongJob(300);
    // Never closed; kept where a host keeps its instances (the leak checker sees them reachable).
    static vst::AEffect* leftOpen[2] = {};
    vst::AEffect*& a = leftOpen[0];
    vst::AEffect*& b = leftOpen[1];
    a = plugin.entry(hostCallback);
    b = plugin.entry(hostCallback);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(eventually([&] { return plugin.jobsStarted() > started; }));
    plugin.setLongJob(0);
    ASSERT_TRUE(eventually([&] { return threadCount() == before + 4; }));

    dlclose(plugin.handle);
    if (void* still = dlopen(FENO_SEAMS_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        // An earlier test in this process pinned the copy: nothing to unload here.
        dlclose(still);
        closeMs(a);
        closeMs(b);
        GTEST_SKIP() << "the seams copy is pinned already";
    }
    // The unload returned after the workers had ended (a thread left running would have crashed).
    EXPECT_TRUE(eventually([&] { return threadCount() == before; }, std::chrono::seconds(5)));
}

TEST(Lifecycle, CloseDuringALongJobDetachesAndTheLibraryCanBeUnloaded) {
    SeamsPlugin plugin;
    ASSERT_NE(plugin.entry, nullptr) << dlerror();
    const int before = baselineThreads();
    plugin.setPinDecision(0);
    const int started = plugin.jobsStarted();
    const int done = plugin.jobsDone();
    // A job far longer than the close's 60 ms wait, so that even a close held up on a loaded
    // machine returns before the job ends.
    plugin.setLongJob(3000);
    vst::AEffect* e = plugin.entry(hostCallback);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(eventually([&] { return plugin.jobsStarted() > started; }));
    clearLog();

    closeMs(e);  // the 60 ms wait, then detach
    EXPECT_EQ(plugin.pinDecision(), 1) << "the library file re-opens: pinnable";
    EXPECT_EQ(plugin.jobsDone(), done) << "close did not wait for the job";
    EXPECT_TRUE(loggedOpcodes().empty()) << "no host call once closing";
    plugin.setLongJob(0);
    dlclose(plugin.handle);

    // Pinned: the code stays mapped after the host's dlclose, so the detached thread can finish.
    void* still = dlopen(FENO_SEAMS_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still) dlclose(still);
    EXPECT_TRUE(eventually([&] { return threadCount() == before; }, std::chrono::seconds(20))) << "the detached thread ends by itself";
}

TEST(Lifecycle, CloseDuringALongJobWaitsForItWhenTheLibraryCannotBePinned) {
    SeamsPlugin plugin;
    ASSERT_NE(plugin.entry, nullptr) << dlerror();
    const int before = baselineThreads();
    plugin.setPinDecision(2);
    // The seams library may still be loaded (pinned) from another test: count from here.
    const int started = plugin.jobsStarted();
    const int done = plugin.jobsDone();
    plugin.setLongJob(300);
    vst::AEffect* e = plugin.entry(hostCallback);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(eventually([&] { return plugin.jobsStarted() > started; }));
    plugin.setLongJob(0);

    EXPECT_EQ(plugin.jobsDone(), done);
    closeMs(e);
    EXPECT_EQ(plugin.jobsDone(), done + 1) << "not pinnable: the close joins after the job";
    EXPECT_TRUE(eventually([&] { return threadCount() == before; }, std::chrono::seconds(5)));
    dlclose(plugin.handle);
}

}  // namespace

namespace {

// A design runs without the object's Life mutex: closing during one, or while one waits for another
// object's design, returns at once (the library pinned); the job ends later without the object.
TEST(Lifecycle, CloseDuringADesignOrWhileWaitingForOneReturnsAtOnce) {
    const std::vector<float> take = lifecycleSpeech();
    if (take.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    SeamsPlugin plugin;
    ASSERT_NE(plugin.entry, nullptr) << dlerror();
    const int before = baselineThreads();
    plugin.setPinDecision(0);
    plugin.slowDesign(60000);  // until the test ends it
    const int started = plugin.designsStarted();
    const int done = plugin.designsDone();
    vst::AEffect* a = plugin.entry(hostCallback);
    vst::AEffect* b = plugin.entry(hostCallback);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The seam holds a's first design after its tone passes ran, and b's analysis runs before its
    // design waits: both on idle-policy threads, which a busy machine can keep from a core for long.
    const std::chrono::milliseconds designWait(120000);
    listenTake(a, take);
    ASSERT_TRUE(eventually([&] { return plugin.designsStarted() > started; }, designWait));
    // b's first design waits for a's: its status shows the chosen style in design.
    listenTake(b, take);
    ASSERT_TRUE(eventually([&] { return statusText(b) == "MIXING"; }, designWait));
    EXPECT_EQ(plugin.designsStarted(), started + 1);
    // The close joins the housekeeping thread (up to one 40 ms period and a pass), waits 60 ms for the busy
    // analysis thread and then detaches it; a close that waited for the design would take the whole 60 s.
    EXPECT_LT(reportedCloseMs("waiting for another object's design", closeMs(b)), kCloseHangMs);
    EXPECT_LT(reportedCloseMs("inside a design", closeMs(a)), kCloseHangMs);
    EXPECT_EQ(plugin.designsDone(), done);
    EXPECT_EQ(plugin.pinDecision(), 1);
    plugin.slowDesign(0);
    // a's job ends, b's finds its object closed and designs nothing.
    EXPECT_TRUE(eventually([&] { return threadCount() == before; }, std::chrono::seconds(20)));
    EXPECT_EQ(plugin.designsDone(), done + 1);
    EXPECT_EQ(plugin.designsStarted(), started + 1);
    dlclose(plugin.handle);
}

}  // namespace
