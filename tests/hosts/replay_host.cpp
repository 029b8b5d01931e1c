// replay_host: replays the ways real hosts end a plug-in's life without closing every instance, each
// run in a fresh process, and counts the runs that crash, hang or misbehave.
//
//   replay_host one PATTERN LOAD PLUGIN        one run in this process (exit status 0: clean)
//   replay_host many PLUGIN SEAMS_PLUGIN [--runs N] [--jobs J] [--timeout SECONDS]
//                    [--pattern P] [--load L]   every pattern x load, N runs each, J at a time
//
// Patterns:
//   reopen  open A, close A, open B, unload the library (dlclose), exit   (what plug-in scanners do)
//   exit    open, exit without closing or unloading                       (a host that quits or crashes)
//   two     open A and B, close neither, dlclose, exit
// Loads, on every instance still open at the end:
//   idle      nothing
//   listen    LISTEN pressed and a take recording; in "exit" the host's audio thread is still
//             running blocks while the process exits
//   analysis  the analysis thread inside a long job (SEAMS_PLUGIN, the copy with test seams)
//
// A run fails when it dies by a signal, does not end within the timeout, exits non-zero, or when a
// plug-in thread calls the host once the host's own exit teardown has begun (the host's objects are
// being destroyed then).
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Vst2.h"

namespace vst = oxl::vst;

namespace {

using Clock = std::chrono::steady_clock;
using EntryFn = vst::AEffect* (*)(vst::HostCallback);

constexpr int kListenHost = 1;
constexpr int kStatusHost = 3;
constexpr int kLongJobMs = 3000;  // longer than any run: the job is still running when the run ends
// A host goes on working for a while after it unloaded a library (a scanner loads the next one):
// longer than the plug-in's housekeeping period, so its threads wake at least once in between.
constexpr int kAfterUnloadMs = 100;

// Exit statuses of a run besides 0 and a signal.
constexpr int kSetupFailed = 2;
constexpr int kLateHostCall = 3;

const char* const kPatterns[] = {"reopen", "exit", "two"};
const char* const kLoads[] = {"idle", "listen", "analysis"};

// ---------------------------------------------------------------- one run

std::atomic<bool> teardownBegan{false};
std::atomic<std::thread::id> audioThread{};
std::thread::id mainThread;
vst::TimeInfo timeInfo{};

// Registered before the plug-in is loaded, so it runs after everything the plug-in registers and
// marks the start of the host's own teardown. While a take is recording, a plug-in worker left
// running would report the heard time within a second: the teardown lasts that long then.
bool longTeardown = false;
void markTeardown() {
    teardownBegan.store(true, std::memory_order_release);
    if (longTeardown) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
}

void lateCall(std::int32_t opcode) {
    char text[96];
    const int n = std::snprintf(text, sizeof text, "plug-in thread called the host (opcode %d) during exit\n", opcode);
    if (n > 0) (void)!write(2, text, static_cast<std::size_t>(n));
    _exit(kLateHostCall);
}

std::intptr_t hostCallback(vst::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    if (teardownBegan.load(std::memory_order_acquire)) {
        const std::thread::id self = std::this_thread::get_id();
        if (self != mainThread && self != audioThread.load()) lateCall(opcode);
    }
    switch (opcode) {
        case vst::kHostVersion:
            return vst::kVstVersion;
        case vst::kHostGetTime:
            return reinterpret_cast<std::intptr_t>(&timeInfo);
        default:
            return 0;
    }
}

[[noreturn]] void setupFailure(const char* what) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::fflush(stderr);
    _exit(kSetupFailed);
}

// Instances left open are kept reachable here, as a host keeps them in its own lists (and so the
// leak checker does not report what the host deliberately never closed).
vst::AEffect* openEffects[2] = {};
void* library = nullptr;

struct Seams {
    void (*setLongJob)(int) = nullptr;
    int (*jobsStarted)() = nullptr;
};

vst::AEffect* openEffect(EntryFn entry) {
    vst::AEffect* e = entry(hostCallback);
    if (!e) setupFailure("VSTPluginMain returned null");
    e->dispatcher(e, vst::kEffSetSampleRate, 0, 0, nullptr, 48000.0f);
    e->dispatcher(e, vst::kEffSetBlockSize, 0, 256, nullptr, 0.0f);
    e->dispatcher(e, vst::kEffMainsChanged, 0, 1, nullptr, 0.0f);
    return e;
}

std::string statusText(vst::AEffect* e) {
    char text[64] = {};
    e->dispatcher(e, vst::kEffGetParamDisplay, kStatusHost, 0, text, 0.0f);
    return text;
}

// The host's audio thread: a sung-level tone into every open instance, block after block.
struct AudioThread {
    std::atomic<bool> run{true};
    std::thread thread;

    explicit AudioThread(int instances) {
        thread = std::thread([this, instances] {
            audioThread.store(std::this_thread::get_id());
            constexpr int kFrames = 256;
            std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
            double phase = 0.0;
            while (run.load(std::memory_order_acquire)) {
                for (int i = 0; i < kFrames; ++i) {
                    inL[static_cast<std::size_t>(i)] = inR[static_cast<std::size_t>(i)] =
                        static_cast<float>(0.3 * std::sin(phase));
                    phase += 2.0 * 3.141592653589793 * 220.0 / 48000.0;
                }
                phase = std::fmod(phase, 2.0 * 3.141592653589793);
                for (int k = 0; k < instances; ++k) {
                    vst::AEffect* e = openEffects[k];
                    float* ins[2] = {inL.data(), inR.data()};
                    float* outs[2] = {outL.data(), outR.data()};
                    e->processReplacing(e, ins, outs, kFrames);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void stop() {
        run.store(false, std::memory_order_release);
        thread.join();
    }
};

AudioThread* audio = nullptr;  // reachable to the end, like the effects

// Presses LISTEN on the open instances and waits until each shows a take being recorded.
AudioThread* startListening(int instances) {
    for (int k = 0; k < instances; ++k) openEffects[k]->setParameter(openEffects[k], kListenHost, 1.0f);
    auto* audio = new AudioThread(instances);
    const auto limit = Clock::now() + std::chrono::seconds(20);
    for (int k = 0; k < instances; ++k)
        while (statusText(openEffects[k]) != "HEARING") {
            if (Clock::now() > limit) setupFailure("no take started recording");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    return audio;
}

void waitForJobStart(const Seams& seams, int startedBefore) {
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (seams.jobsStarted() <= startedBefore) {
        if (Clock::now() > limit) setupFailure("the analysis job did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int runOne(const std::string& pattern, const std::string& load, const char* path) {
    mainThread = std::this_thread::get_id();
    timeInfo.sampleRate = 48000.0;
    timeInfo.tempo = 120.0;
    std::atexit(markTeardown);

    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) setupFailure(dlerror());
    auto entry = reinterpret_cast<EntryFn>(dlsym(library, "VSTPluginMain"));
    if (!entry) setupFailure("no VSTPluginMain");
    Seams seams;
    if (load == "analysis") {
        seams.setLongJob = reinterpret_cast<void (*)(int)>(dlsym(library, "fenoTestSetLongJob"));
        seams.jobsStarted = reinterpret_cast<int (*)()>(dlsym(library, "fenoTestJobsStarted"));
        if (!seams.setLongJob || !seams.jobsStarted) setupFailure("not the copy with test seams");
    }

    int left = 0;  // instances open at the end
    if (pattern == "reopen") {
        vst::AEffect* a = openEffect(entry);
        a->dispatcher(a, vst::kEffClose, 0, 0, nullptr, 0.0f);
        left = 1;
    } else if (pattern == "exit") {
        left = 1;
    } else if (pattern == "two") {
        left = 2;
    } else {
        setupFailure("unknown pattern");
    }

    const int startedBefore = seams.jobsStarted ? seams.jobsStarted() : 0;
    if (seams.setLongJob) seams.setLongJob(kLongJobMs);
    for (int k = 0; k < left; ++k) openEffects[k] = openEffect(entry);

    if (load == "listen") audio = startListening(left);
    else if (load == "analysis") waitForJobStart(seams, startedBefore);
    else if (load != "idle") setupFailure("unknown load");

    if (pattern == "exit") {
        longTeardown = audio != nullptr;
        return 0;  // the audio thread, if any, runs on into exit
    }
    // A host stops its audio before it unloads a library.
    if (audio) audio->stop();
    dlclose(library);
    std::this_thread::sleep_for(std::chrono::milliseconds(kAfterUnloadMs));
    return 0;
}

// ---------------------------------------------------------------- many runs

struct Tally {
    int runs = 0, crashes = 0, hangs = 0, failures = 0;
};

struct Child {
    pid_t pid = -1;
    Clock::time_point deadline;
    std::size_t combo = 0;
};

int runMany(const char* self, const char* plugin, const char* seamsPlugin, int runs, int jobs, int timeoutS,
            const std::string& onlyPattern, const std::string& onlyLoad) {
    struct Combo {
        std::string pattern, load;
        Tally tally;
    };
    std::vector<Combo> combos;
    for (const char* p : kPatterns)
        for (const char* l : kLoads)
            if ((onlyPattern.empty() || onlyPattern == p) && (onlyLoad.empty() || onlyLoad == l))
                combos.push_back({p, l, {}});
    if (combos.empty()) {
        std::fprintf(stderr, "no such pattern or load\n");
        return 2;
    }

    std::vector<std::size_t> queue;  // combo of each run still to start, interleaved
    for (int r = 0; r < runs; ++r)
        for (std::size_t c = 0; c < combos.size(); ++c) queue.push_back(c);
    std::size_t next = 0;
    std::vector<Child> running;

    const auto start = [&](std::size_t c) {
        const Combo& combo = combos[c];
        const char* path = combo.load == "analysis" ? seamsPlugin : plugin;
        const pid_t pid = fork();
        if (pid == 0) {
            execl(self, self, "one", combo.pattern.c_str(), combo.load.c_str(), path, static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0) {
            std::perror("fork");
            std::exit(2);
        }
        running.push_back({pid, Clock::now() + std::chrono::seconds(timeoutS), c});
    };

    while (next < queue.size() || !running.empty()) {
        while (next < queue.size() && static_cast<int>(running.size()) < jobs) start(queue[next++]);
        bool reaped = false;
        for (std::size_t i = 0; i < running.size(); ++i) {
            Child& child = running[i];
            int status = 0;
            const pid_t done = waitpid(child.pid, &status, WNOHANG);
            Tally& t = combos[child.combo].tally;
            if (done == child.pid) {
                ++t.runs;
                if (WIFSIGNALED(status)) {
                    ++t.crashes;
                    std::fprintf(stderr, "%s/%s: signal %d\n", combos[child.combo].pattern.c_str(),
                                 combos[child.combo].load.c_str(), WTERMSIG(status));
                } else if (WEXITSTATUS(status) != 0) {
                    ++t.failures;
                    std::fprintf(stderr, "%s/%s: exit status %d\n", combos[child.combo].pattern.c_str(),
                                 combos[child.combo].load.c_str(), WEXITSTATUS(status));
                }
            } else if (Clock::now() > child.deadline) {
                kill(child.pid, SIGKILL);
                waitpid(child.pid, &status, 0);
                ++t.runs;
                ++t.hangs;
                std::fprintf(stderr, "%s/%s: no end after %d s\n", combos[child.combo].pattern.c_str(),
                             combos[child.combo].load.c_str(), timeoutS);
            } else {
                continue;
            }
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            --i;
            reaped = true;
        }
        if (!reaped) poll(nullptr, 0, 5);
    }

    bool clean = true;
    std::printf("%-8s %-9s %6s %8s %6s %9s\n", "pattern", "load", "runs", "crashes", "hangs", "failures");
    for (const Combo& c : combos) {
        std::printf("%-8s %-9s %6d %8d %6d %9d\n", c.pattern.c_str(), c.load.c_str(), c.tally.runs, c.tally.crashes,
                    c.tally.hangs, c.tally.failures);
        clean = clean && c.tally.crashes == 0 && c.tally.hangs == 0 && c.tally.failures == 0;
    }
    return clean ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: replay_host one PATTERN LOAD PLUGIN\n"
                 "       replay_host many PLUGIN SEAMS_PLUGIN [--runs N] [--jobs J] [--timeout S]"
                 " [--pattern P] [--load L]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "one") == 0) return runOne(argv[2], argv[3], argv[4]);
    if (argc >= 4 && std::strcmp(argv[1], "many") == 0) {
        int runs = 20, jobs = 2, timeoutS = 60;
        std::string pattern, load;
        for (int i = 4; i + 1 < argc; i += 2) {
            const std::string key = argv[i];
            if (key == "--runs") runs = std::atoi(argv[i + 1]);
            else if (key == "--jobs") jobs = std::atoi(argv[i + 1]);
            else if (key == "--timeout") timeoutS = std::atoi(argv[i + 1]);
            else if (key == "--pattern") pattern = argv[i + 1];
            else if (key == "--load") load = argv[i + 1];
            else return usage();
        }
        if (runs < 1 || jobs < 1 || timeoutS < 1) return usage();
        return runMany("/proc/self/exe", argv[2], argv[3], runs, jobs, timeoutS, pattern, load);
    }
    return usage();
}
