// vsthost: an offline VST 2.x host for testing the plug-in on every target (natively or under
// qemu-user). Loads a plug-in with dlopen + VSTPluginMain, answers the host callback as a version-2400
// host with a configurable transport, logs every callback, counts heap allocations inside
// processReplacing and checks that each call leaves the caller's floating-point mode as it found it.
//
//   vsthost info PLUGIN
//   vsthost render PLUGIN IN.wav OUT.wav [--set KEY=VALUE ...] [--block N] [--pcm16] [--settle [--restart]]
//       --settle first plays silence at about real time until the status has read "MIXED: ..." for 1 s,
//       so a loaded or newly chosen style's design is composed and live before the file plays;
//       --restart then suspends and resumes the plug-in, so the file meets fresh signal states
//       (envelopes, delay lines, LFO phases) whatever the wait took: renders repeat bit for bit
//       (with the vocal effects' step lanes on, add --playing: on a stopped transport they follow the
//       plug-in's own beat clock, which runs on through the wait and the resume)
//   vsthost chunk-save PLUGIN FILE [--set ...]        vsthost chunk-load PLUGIN FILE
//   vsthost listen PLUGIN TAKE.wav [--wait TEXT] [--timeout SECONDS] [--hold] [--all-styles]
//       plays the take into LISTEN at about real time and releases LISTEN at its end, as a singer who
//       stops (--hold keeps it pressed); waits for a final status (or TEXT); --all-styles then waits
//       until every style's design is ready and restores the chosen style.
//   vsthost measure FILE.wav [...]   loudness (LUFS: the channel mean of K-weighted power, BS.1770
//       gating), true peak (dBTP, 8x) and sample peak of each file; no plug-in
//   vsthost smoke PLUGIN
//   vsthost chunk-fuzz PLUGIN [--cases N] [--seed S]   seeded mutants of a chunk into effSetChunk
//   vsthost bench [--block N] [--seconds S] [--runs N] [--warmup S] [--rate HZ] [--blocks FILE]
//                 PLUGIN [--name NAME] [--set KEY=VALUE ...] [--load-chunk FILE] [--every-stage] [--listen]
//                 [--realtime] [--load-every SECONDS]  [PLUGIN2 [its options] ...]
//       the audio thread's cost of each plug-in on generated speech-like stereo material: CPU ms per
//       second of audio (median of the runs), the worst block over the average block, and the
//       allocations, locks and try-locks inside processReplacing; one "row key=value ..." line each.
//       Options after a plug-in are its own; --every-stage loads our plug-in's designed chain with every
//       stage in use, --listen presses LISTEN, --load-every reloads its state from another thread.
//       --blocks appends "name block cpu_ns" lines of each entry's first run to FILE.
// Common options: --tempo BPM, --playing, --no-time, --rate HZ, --load-chunk FILE, --save-chunk FILE,
// --log (print every host callback), --strict (exit 1 on allocations or a changed FP mode).
// KEY is a parameter index, id or name; VALUE is a plain value or choice text (the plug-in's own
// text-to-parameter opcode), or "norm:0.25" for a normalised value.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "analysis/Loudness.h"
#include "data/StatusTexts.h"
#include "engine/ChainSettings.h"
#include "platform/FloatMode.h"
#include "platform/Vst2.h"
#include "rack/dsp/TruePeakTable.h"
#include "shell/TextFormat.h"
#include "support/DesignedTake.h"
#include "support/LockCounter.h"
#include "tools/vsthost/AllocHooks.h"
#include "tools/vsthost/ChunkFuzz.h"
#include "tools/vsthost/WavFile.h"

namespace vst = oxl::vst;

namespace {

// ---------------------------------------------------------------- host callback and its log
struct CallbackRecord {
    std::int32_t opcode, index;
    std::intptr_t value;
    float opt;
    long thread;
};
constexpr std::size_t kLogCapacity = 1 << 16;
CallbackRecord gLog[kLogCapacity];
std::atomic<std::size_t> gLogCount{0};
vst::TimeInfo gTime{};
bool gAnswerTime = true;
int gBlockSize = 512;  // what the host last told the plug-in, for plug-ins that ask back
long gMainThread = 0;

// Two questions some plug-ins ask their host, answered so they need not guess.
constexpr std::int32_t kHostGetSampleRate = 16;
constexpr std::int32_t kHostGetBlockSize = 17;

long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

// No allocation and no I/O here: the callback runs on the plug-in's audio and worker threads.
std::intptr_t hostCallback(vst::AEffect*, std::int32_t opcode, std::int32_t index, std::intptr_t value, void*,
                           float opt) {
    const std::size_t n = gLogCount.fetch_add(1, std::memory_order_relaxed);
    if (n < kLogCapacity) gLog[n] = {opcode, index, value, opt, threadId()};
    switch (opcode) {
        case vst::kHostVersion:
            return vst::kVstVersion;
        case vst::kHostGetTime:
            return gAnswerTime ? reinterpret_cast<std::intptr_t>(&gTime) : 0;
        case kHostGetSampleRate:
            return static_cast<std::intptr_t>(gTime.sampleRate > 0 ? gTime.sampleRate : 44100.0);
        case kHostGetBlockSize:
            return gBlockSize;
        default:
            return 0;
    }
}

void printLog(std::size_t from, bool all) {
    const std::size_t to = std::min(gLogCount.load(), kLogCapacity);
    std::map<std::int32_t, std::size_t> perOpcode;
    for (std::size_t i = from; i < to; ++i) {
        const CallbackRecord& r = gLog[i];
        ++perOpcode[r.opcode];
        if (all)
            std::fprintf(stderr, "  callback opcode %d index %d value %lld opt %g thread %s%ld\n", r.opcode, r.index,
                         static_cast<long long>(r.value), static_cast<double>(r.opt),
                         r.thread == gMainThread ? "main " : "", r.thread);
    }
    for (const auto& [op, count] : perOpcode) std::fprintf(stderr, "  host callbacks: opcode %d x%zu\n", op, count);
}

// ---------------------------------------------------------------- checked calls into the plug-in
struct Checks {
    std::size_t calls = 0;
    std::size_t modeChanges = 0;
    std::size_t processAllocs = 0;
};
Checks gChecks;

template <class F>
auto checked(const char* what, F&& f) {
    const auto before = oxl::floatControlBits(oxl::readFloatMode());
    struct After {
        const char* what;
        std::uintptr_t before;
        ~After() {
            ++gChecks.calls;
            const auto after = oxl::floatControlBits(oxl::readFloatMode());
            if (after != before) {
                ++gChecks.modeChanges;
                std::fprintf(stderr, "vsthost: floating-point mode changed by %s: %#llx -> %#llx\n", what,
                             static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
                oxl::writeFloatMode(before);
            }
        }
    } after{what, before};
    return f();
}

struct Plugin {
    void* library = nullptr;
    vst::AEffect* effect = nullptr;

    std::intptr_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0, void* ptr = nullptr,
                           float opt = 0.0f) {
        return checked("dispatcher", [&] { return effect->dispatcher(effect, opcode, index, value, ptr, opt); });
    }
    std::string text(std::int32_t opcode, std::int32_t index = 0) {
        char buf[256] = {};
        dispatch(opcode, index, 0, buf);
        return buf;
    }
    float get(std::int32_t index) { return checked("getParameter", [&] { return effect->getParameter(effect, index); }); }
    void set(std::int32_t index, float v) {
        checked("setParameter", [&] {
            effect->setParameter(effect, index, v);
            return 0;
        });
    }
    void process(float** in, float** out, std::int32_t frames) {
        checked("processReplacing", [&] {
            const std::size_t before = vsthost::allocCount();
            vsthost::armAllocCounter();
            effect->processReplacing(effect, in, out, frames);
            vsthost::disarmAllocCounter();
            gChecks.processAllocs += vsthost::allocCount() - before;
            return 0;
        });
    }
    void close() {
        if (effect) dispatch(vst::kEffClose);
        effect = nullptr;
    }
};

bool load(const std::string& path, Plugin& p) {
    p.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!p.library) {
        std::fprintf(stderr, "vsthost: %s\n", dlerror());
        return false;
    }
    using Entry = vst::AEffect* (*)(vst::HostCallback);
    auto entry = reinterpret_cast<Entry>(dlsym(p.library, "VSTPluginMain"));
    if (!entry) {
        std::fprintf(stderr, "vsthost: no VSTPluginMain in %s\n", path.c_str());
        return false;
    }
    p.effect = checked("VSTPluginMain", [&] { return entry(hostCallback); });
    if (!p.effect || p.effect->magic != vst::kEffectMagic) {
        std::fprintf(stderr, "vsthost: VSTPluginMain returned no effect\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- parameters by index, id or name
// Ids are read from the plug-in's own chunk ("OXLP": count, then per parameter length, id, values).
std::vector<std::string> chunkIds(Plugin& p) {
    std::vector<std::string> ids;
    void* data = nullptr;
    const auto size = static_cast<std::size_t>(p.dispatch(vst::kEffGetChunk, 0, 0, &data));
    const auto* b = static_cast<const unsigned char*>(data);
    if (!b || size < 12 || std::memcmp(b, "OXLP", 4) != 0) return ids;
    const std::uint32_t version = b[4] | (b[5] << 8) | (b[6] << 16) | (std::uint32_t{b[7]} << 24);
    const std::uint32_t count = b[8] | (b[9] << 8) | (b[10] << 16) | (std::uint32_t{b[11]} << 24);
    std::size_t pos = 12;
    for (std::uint32_t i = 0; i < count && pos < size; ++i) {
        const std::size_t len = b[pos];
        if (pos + 1 + len > size) break;
        ids.emplace_back(reinterpret_cast<const char*>(b + pos + 1), len);
        pos += 1 + len + (version >= 2 ? 8 : 4);
    }
    return ids;
}

int findParameter(Plugin& p, const std::string& key) {
    double number = 0.0;
    if (oxl::parseLeadingNumber(key.c_str(), number) && key.find_first_not_of("0123456789") == std::string::npos) {
        const int i = static_cast<int>(number);
        return i < p.effect->numParams ? i : -1;
    }
    const std::vector<std::string> ids = chunkIds(p);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == key) return static_cast<int>(i);
    for (int i = 0; i < p.effect->numParams; ++i)
        if (p.text(vst::kEffGetParamName, i) == key) return i;
    return -1;
}

bool applySetting(Plugin& p, const std::string& setting) {
    const std::size_t eq = setting.find('=');
    if (eq == std::string::npos) {
        std::fprintf(stderr, "vsthost: --set wants KEY=VALUE, got %s\n", setting.c_str());
        return false;
    }
    const std::string key = setting.substr(0, eq), value = setting.substr(eq + 1);
    const int index = findParameter(p, key);
    if (index < 0) {
        std::fprintf(stderr, "vsthost: no parameter %s\n", key.c_str());
        return false;
    }
    if (value.rfind("norm:", 0) == 0) {
        double v = 0.0;
        if (!oxl::parseLeadingNumber(value.c_str() + 5, v)) return false;
        p.set(index, static_cast<float>(v));
    } else if (p.dispatch(vst::kEffString2Parameter, index, 0, const_cast<char*>(value.c_str())) == 0) {
        std::fprintf(stderr, "vsthost: parameter %s does not take \"%s\"\n", key.c_str(), value.c_str());
        return false;
    }
    std::printf("set %d (%s) = %s -> %s %s\n", index, key.c_str(), value.c_str(),
                p.text(vst::kEffGetParamDisplay, index).c_str(), p.text(vst::kEffGetParamLabel, index).c_str());
    return true;
}

// ---------------------------------------------------------------- options
struct Options {
    std::vector<std::string> positional;
    std::vector<std::string> sets;
    int block = 512;
    double rate = 0.0;  // 0: the input file's rate, or 44100
    bool pcm16 = false;
    bool log = false;
    bool strict = false;
    std::string loadChunk, saveChunk, waitText;
    double timeoutSeconds = 120.0;
    bool hold = false;       // listen: keep LISTEN pressed after the take's end
    bool allStyles = false;  // listen: wait for every style's design
    bool settle = false;     // render: first wait (in silence) until the chosen style's design is live
    bool restart = false;    // render: suspend and resume after the wait
    int cases = 300;
    std::uint64_t seed = 0x5EED0C4Bu;
};

// 120 BPM in 4/4 at the start, stopped unless `playing`.
void resetTransport(bool playing) {
    gTime = vst::TimeInfo{};
    gTime.tempo = 120.0;
    gTime.timeSigNumerator = 4;
    gTime.timeSigDenominator = 4;
    gTime.flags = vst::kTimeTempoValid | vst::kTimeSigValid | vst::kTimePpqValid | vst::kTimeBarsValid |
                  (playing ? vst::kTimePlaying : 0);
}

bool parseOptions(int argc, char** argv, Options& o) {
    resetTransport(false);
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&](double& out) {
            return i + 1 < argc && oxl::parseLeadingNumber(argv[++i], out);
        };
        double v = 0.0;
        if (a == "--set" && i + 1 < argc) o.sets.emplace_back(argv[++i]);
        else if (a == "--block" && next(v) && v >= 1) o.block = static_cast<int>(v);
        else if (a == "--rate" && next(v) && v > 0) o.rate = v;
        else if (a == "--tempo" && next(v)) gTime.tempo = v;
        else if (a == "--playing") gTime.flags |= vst::kTimePlaying;
        else if (a == "--no-time") gAnswerTime = false;
        else if (a == "--pcm16") o.pcm16 = true;
        else if (a == "--log") o.log = true;
        else if (a == "--strict") o.strict = true;
        else if (a == "--load-chunk" && i + 1 < argc) o.loadChunk = argv[++i];
        else if (a == "--save-chunk" && i + 1 < argc) o.saveChunk = argv[++i];
        else if (a == "--wait" && i + 1 < argc) o.waitText = argv[++i];
        else if (a == "--timeout" && next(v)) o.timeoutSeconds = v;
        else if (a == "--hold") o.hold = true;
        else if (a == "--all-styles") o.allStyles = true;
        else if (a == "--settle") o.settle = true;
        else if (a == "--restart") o.restart = true;
        else if (a == "--cases" && next(v) && v >= 0) o.cases = static_cast<int>(v);
        else if (a == "--seed" && next(v) && v >= 0) o.seed = static_cast<std::uint64_t>(v);
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "vsthost: unknown or incomplete option %s\n", a.c_str());
            return false;
        } else o.positional.push_back(a);
    }
    return true;
}

bool readFile(const std::string& path, std::vector<unsigned char>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool saveChunk(Plugin& p, const std::string& path) {
    void* data = nullptr;
    const auto size = p.dispatch(vst::kEffGetChunk, 0, 0, &data);
    std::ofstream out(path, std::ios::binary);
    if (size <= 0 || !data || !out.write(static_cast<const char*>(data), size)) {
        std::fprintf(stderr, "vsthost: could not save the chunk to %s\n", path.c_str());
        return false;
    }
    std::printf("chunk saved: %s (%lld bytes)\n", path.c_str(), static_cast<long long>(size));
    return true;
}

bool loadChunk(Plugin& p, const std::string& path) {
    std::vector<unsigned char> bytes;
    if (!readFile(path, bytes)) {
        std::fprintf(stderr, "vsthost: cannot read %s\n", path.c_str());
        return false;
    }
    const auto ok = p.dispatch(vst::kEffSetChunk, 0, static_cast<std::intptr_t>(bytes.size()), bytes.data());
    std::printf("chunk loaded: %s (%zu bytes) -> %s\n", path.c_str(), bytes.size(), ok ? "accepted" : "rejected");
    return ok != 0;
}

// ---------------------------------------------------------------- commands
void startPlugin(Plugin& p, double rate, int block) {
    p.dispatch(vst::kEffSetSampleRate, 0, 0, nullptr, static_cast<float>(rate));
    p.dispatch(vst::kEffSetBlockSize, 0, block);
    gBlockSize = block;
    p.dispatch(vst::kEffMainsChanged, 0, 1);
    p.dispatch(vst::kEffStartProcess);
    gTime.sampleRate = rate;
}

// Runs `frames` frames of a stereo source through the plug-in in blocks, advancing the transport.
void renderBlocks(Plugin& p, const std::vector<float>& inL, const std::vector<float>& inR, std::vector<float>& outL,
                  std::vector<float>& outR, int block) {
    const std::size_t frames = inL.size();
    outL.assign(frames, 0.0f);
    outR.assign(frames, 0.0f);
    std::vector<float> bl(static_cast<std::size_t>(block)), br(static_cast<std::size_t>(block));
    std::vector<float> ol(static_cast<std::size_t>(block)), orr(static_cast<std::size_t>(block));
    for (std::size_t pos = 0; pos < frames; pos += static_cast<std::size_t>(block)) {
        const std::size_t n = std::min(frames - pos, static_cast<std::size_t>(block));
        std::copy(inL.begin() + static_cast<std::ptrdiff_t>(pos), inL.begin() + static_cast<std::ptrdiff_t>(pos + n), bl.begin());
        std::copy(inR.begin() + static_cast<std::ptrdiff_t>(pos), inR.begin() + static_cast<std::ptrdiff_t>(pos + n), br.begin());
        float* in[2] = {bl.data(), br.data()};
        float* out[2] = {ol.data(), orr.data()};
        p.process(in, out, static_cast<std::int32_t>(n));
        std::copy(ol.begin(), ol.begin() + static_cast<std::ptrdiff_t>(n), outL.begin() + static_cast<std::ptrdiff_t>(pos));
        std::copy(orr.begin(), orr.begin() + static_cast<std::ptrdiff_t>(n), outR.begin() + static_cast<std::ptrdiff_t>(pos));
        gTime.samplePos += static_cast<double>(n);
        gTime.ppqPos = gTime.samplePos / gTime.sampleRate * gTime.tempo / 60.0;
        gTime.barStartPos = std::floor(gTime.ppqPos / 4.0) * 4.0;
    }
}

int commandInfo(Plugin& p) {
    const vst::AEffect& e = *p.effect;
    std::printf("record: %zu bytes, magic %#x, flags %#x, uniqueID %#x, version %d\n", sizeof(vst::AEffect),
                static_cast<unsigned>(e.magic), static_cast<unsigned>(e.flags), static_cast<unsigned>(e.uniqueID),
                e.version);
    std::printf("programs %d, parameters %d, inputs %d, outputs %d, initialDelay %d, ioRatio %g\n", e.numPrograms,
                e.numParams, e.numInputs, e.numOutputs, e.initialDelay, static_cast<double>(e.ioRatio));
    std::printf("process %s, processReplacing %s, processDoubleReplacing %s\n", e.process ? "set" : "null",
                e.processReplacing ? "set" : "null", e.processDoubleReplacing ? "set" : "null");
    std::printf("effect \"%s\", vendor \"%s\", product \"%s\", vendor version %lld, VST version %lld, category %lld\n",
                p.text(vst::kEffGetEffectName).c_str(), p.text(vst::kEffGetVendorString).c_str(),
                p.text(vst::kEffGetProductString).c_str(), static_cast<long long>(p.dispatch(vst::kEffGetVendorVersion)),
                static_cast<long long>(p.dispatch(vst::kEffGetVstVersion)),
                static_cast<long long>(p.dispatch(vst::kEffGetPlugCategory)));
    std::printf("program 0 \"%s\"\n", p.text(vst::kEffGetProgramName).c_str());
    const std::vector<std::string> ids = chunkIds(p);
    for (int i = 0; i < e.numParams; ++i) {
        vst::ParameterProperties props{};
        const bool hasProps = p.dispatch(vst::kEffGetParameterProperties, i, 0, &props) != 0;
        std::printf("%4d %-16s \"%s\" = \"%s\" %s (norm %.4f, automatable %lld", i,
                    i < static_cast<int>(ids.size()) ? ids[static_cast<std::size_t>(i)].c_str() : "?",
                    p.text(vst::kEffGetParamName, i).c_str(), p.text(vst::kEffGetParamDisplay, i).c_str(),
                    p.text(vst::kEffGetParamLabel, i).c_str(), static_cast<double>(p.get(i)),
                    static_cast<long long>(p.dispatch(vst::kEffCanBeAutomated, i)));
        if (hasProps) {
            std::printf(", flags %#x", static_cast<unsigned>(props.flags));
            if (props.flags & vst::kParamUsesIntegerMinMax) std::printf(", %d..%d", props.minInteger, props.maxInteger);
        }
        std::printf(")\n");
    }
    return 0;
}

bool readAudio(const std::string& path, vsthost::Audio& audio) {
    std::string error;
    if (vsthost::readWav(path, audio, error)) return true;
    std::fprintf(stderr, "vsthost: %s\n", error.c_str());
    return false;
}

// Silence at about real time (the worker threads run on wall-clock time) until the status has read
// "MIXED: ..." for a second: the housekeeping thread has composed the chosen style's design by then.
bool settleOnDesign(Plugin& p, double rate, const Options& o) {
    const int status = findParameter(p, "status");
    if (status < 0) return false;
    std::vector<float> silence(static_cast<std::size_t>(o.block), 0.0f), ol(silence), orr(silence);
    std::vector<float> sl(silence), sr(silence);
    float* in[2] = {sl.data(), sr.data()};
    float* out[2] = {ol.data(), orr.data()};
    const auto blockTime = std::chrono::duration<double>(o.block / rate);
    const auto start = std::chrono::steady_clock::now();
    double mixedSince = -1.0;
    std::string now;
    for (std::size_t block = 1;; ++block) {
        std::fill(sl.begin(), sl.end(), 0.0f);
        std::fill(sr.begin(), sr.end(), 0.0f);
        p.process(in, out, o.block);
        std::this_thread::sleep_until(start + blockTime * static_cast<double>(block));
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        now = p.text(vst::kEffGetParamDisplay, status);
        if (now.rfind("MIXED", 0) != 0) mixedSince = -1.0;
        else if (mixedSince < 0.0) mixedSince = t;
        if (mixedSince >= 0.0 && t - mixedSince >= 1.0) break;
        if (t > o.timeoutSeconds) {
            std::fprintf(stderr, "vsthost: no design became live within %.0f s; status \"%s\"\n", t, now.c_str());
            return false;
        }
    }
    std::printf("status \"%s\"\n", now.c_str());
    return true;
}

int commandRender(Plugin& p, const Options& o) {
    if (o.positional.size() < 3) {
        std::fprintf(stderr, "usage: vsthost render PLUGIN IN.wav OUT.wav [options]\n");
        return 2;
    }
    vsthost::Audio in;
    if (!readAudio(o.positional[1], in)) return 1;
    const double rate = o.rate > 0 ? o.rate : in.sampleRate;
    startPlugin(p, rate, o.block);
    if (o.settle && !settleOnDesign(p, rate, o)) return 1;
    if (o.restart) {
        p.dispatch(vst::kEffStopProcess);
        p.dispatch(vst::kEffMainsChanged, 0, 0);
        startPlugin(p, rate, o.block);
    }
    const std::vector<float>& l = in.channels[0];
    const std::vector<float>& r = in.channels.size() > 1 ? in.channels[1] : in.channels[0];
    vsthost::Audio out;
    out.sampleRate = static_cast<int>(rate);
    out.channels.resize(2);
    renderBlocks(p, l, r, out.channels[0], out.channels[1], o.block);
    std::string error;
    if (!vsthost::writeWav(o.positional[2], out, o.pcm16, error)) {
        std::fprintf(stderr, "vsthost: %s\n", error.c_str());
        return 1;
    }
    double peak = 0.0;
    for (const auto& ch : out.channels)
        for (float x : ch) peak = std::max(peak, static_cast<double>(std::fabs(x)));
    std::printf("rendered %zu frames at %g Hz in blocks of %d: %s -> %s (peak %.1f dBFS)\n", in.frames(), rate, o.block,
                o.positional[1].c_str(), o.positional[2].c_str(), 20.0 * std::log10(peak + 1e-30));
    return 0;
}

constexpr int kFirstMixedStatus = 6;  // "MIXED: HIP-HOP", then the other styles in choice order
static_assert(qm::statusTexts.size() == kFirstMixedStatus + 5);

int commandListen(Plugin& p, const Options& o) {
    if (o.positional.size() < 2) {
        std::fprintf(stderr, "usage: vsthost listen PLUGIN TAKE.wav [--wait TEXT] [--timeout S] [--hold] [--all-styles]\n");
        return 2;
    }
    vsthost::Audio take;
    if (!readAudio(o.positional[1], take)) return 1;
    const int listen = findParameter(p, "listen");
    const int status = findParameter(p, "status");
    const int style = findParameter(p, "style");
    if (listen < 0 || status < 0 || style < 0) {
        std::fprintf(stderr, "vsthost: the plug-in has no \"listen\", \"status\" and \"style\" parameters\n");
        return 1;
    }
    const double rate = o.rate > 0 ? o.rate : take.sampleRate;
    startPlugin(p, rate, o.block);
    p.set(listen, 1.0f);
    bool pressed = true;
    std::printf("pressed LISTEN; status \"%s\"\n", p.text(vst::kEffGetParamDisplay, status).c_str());
    // Feed the take at about real time (worker threads run on wall-clock time), then silence.
    const auto blockTime = std::chrono::duration<double>(o.block / rate);
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::string last = p.text(vst::kEffGetParamDisplay, status);
    std::vector<float> l(static_cast<std::size_t>(o.block)), r(l), ol(l), orr(l);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    const auto release = [&] {
        if (!pressed || o.hold) return;
        p.set(listen, 0.0f);
        pressed = false;
        std::printf("%7.2f s  released LISTEN\n", seconds());
    };
    double takeEndSeconds = -1.0;  // when the recording stopped: the design's waiting time counts from there
    std::size_t block = 0;
    // One block of the take (silence past its end) at about real time; the new status text.
    const auto step = [&] {
        const std::size_t pos = block * static_cast<std::size_t>(o.block);
        for (std::size_t i = 0; i < l.size(); ++i) {
            const std::size_t f = pos + i;
            l[i] = f < take.frames() ? take.channels[0][f] : 0.0f;
            r[i] = f < take.frames() ? take.channels[take.channels.size() > 1 ? 1 : 0][f] : 0.0f;
        }
        p.process(in, out, o.block);
        ++block;
        if (pos + l.size() >= take.frames()) release();
        const std::string now = p.text(vst::kEffGetParamDisplay, status);
        if (now != last) {
            std::printf("%7.2f s  status \"%s\"\n", seconds(), now.c_str());
            if (last == "HEARING" && takeEndSeconds < 0.0) takeEndSeconds = seconds();
            last = now;
        }
        std::this_thread::sleep_until(start + blockTime * static_cast<double>(block));
        return now;
    };
    const auto timedOut = [&](const char* what, const std::string& now) {
        if (seconds() <= o.timeoutSeconds) return false;
        std::fprintf(stderr, "vsthost: timed out after %.0f s waiting for %s; status \"%s\"\n", seconds(), what,
                     now.c_str());
        return true;
    };
    for (;;) {
        const std::string now = step();
        const bool done = o.waitText.empty() ? now.rfind("MIXED", 0) == 0 || now == "NO VOCAL FOUND" : now == o.waitText;
        if (done) break;
        if (timedOut(o.waitText.empty() ? "a final status" : o.waitText.c_str(), now)) return 1;
    }
    release();
    const std::string final = last;
    if (takeEndSeconds >= 0.0)
        std::printf("design: the chosen style ready %.2f s after the take ended\n", seconds() - takeEndSeconds);
    if (!o.allStyles || final.rfind("MIXED", 0) != 0) return 0;
    // Every style: choose each in turn until its own "MIXED: ..." shows, then the first choice again.
    const float chosen = p.get(style);
    for (int s = 0; s < 5; ++s) {
        p.set(style, static_cast<float>(s) / 4.0f);
        const std::string want = qm::statusTexts[static_cast<std::size_t>(kFirstMixedStatus + s)];
        for (;;) {
            const std::string now = step();
            if (now == want) break;
            if (now == "NO VOCAL FOUND" || now == "LISTEN AGAIN") {
                std::fprintf(stderr, "vsthost: style %d was not designed; status \"%s\"\n", s, now.c_str());
                return 1;
            }
            if (timedOut("every style's design", now)) return 1;
        }
    }
    p.set(style, chosen);
    if (takeEndSeconds >= 0.0)
        std::printf("design: every style ready %.2f s after the take ended\n", seconds() - takeEndSeconds);
    return 0;
}

// Loudness, true peak and sample peak of each file: the figures scripts/run.sh prints before and after.
int commandMeasure(int argc, char** argv) {
    int rc = 0;
    for (int i = 2; i < argc; ++i) {
        vsthost::Audio a;
        if (!readAudio(argv[i], a) || a.channels.empty()) {
            rc = 1;
            continue;
        }
        const float* left = a.channels[0].data();
        const float* right = a.channels.size() > 1 ? a.channels[1].data() : nullptr;
        const auto frames = static_cast<std::int64_t>(a.frames());
        const float lufs = qm::integratedLoudness(left, right, frames, a.sampleRate);
        qm::TruePeakState state;
        std::vector<float> peaks(a.frames() + qm::kTruePeakDelayFrames);
        std::vector<float> l(a.channels[0]), r(right ? a.channels[1] : a.channels[0]);
        l.resize(peaks.size(), 0.0f);  // the estimate runs 12 frames behind: flush it with silence
        r.resize(peaks.size(), 0.0f);
        qm::truePeak8xRun(state, l.data(), r.data(), static_cast<int>(peaks.size()), peaks.data(), 0.0f);
        float truePeak = 0.0f, samplePeak = 0.0f;
        for (float v : peaks) truePeak = std::max(truePeak, v);
        for (std::size_t k = 0; k < a.frames(); ++k) samplePeak = std::max({samplePeak, std::fabs(l[k]), std::fabs(r[k])});
        const auto db = [](float v) { return 20.0 * std::log10(std::max(static_cast<double>(v), 1e-10)); };
        std::printf("%-40s %7.1f LUFS  %6.1f dBTP  %6.1f dBFS peak  %6.2f s\n", argv[i], static_cast<double>(lufs),
                    db(truePeak), db(samplePeak), static_cast<double>(a.frames()) / a.sampleRate);
    }
    return rc;
}

// The CI smoke test: record fields, 1 s of audio, a chunk round trip.
int commandSmoke(Plugin& p) {
    int failures = 0;
    const auto expect = [&failures](bool ok, const char* what) {
        std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what);
        failures += ok ? 0 : 1;
    };
    const vst::AEffect& e = *p.effect;
    std::printf("smoke: %zu-byte record, %d parameters\n", sizeof(vst::AEffect), e.numParams);
    expect(e.magic == 0x56737450, "magic 0x56737450");
    expect(e.flags == 0x30, "flags 0x30");
    expect(e.numPrograms == 1 && e.numInputs == 2 && e.numOutputs == 2, "1 program, 2 in, 2 out");
    expect(e.ioRatio == 1.0f && e.uniqueID == 0x46654F78 && e.version == 10201, "ioRatio 1, uniqueID FeOx, 10201");
    expect(!e.process && !e.processDoubleReplacing && e.processReplacing, "only processReplacing");
    const auto* bytes = reinterpret_cast<const unsigned char*>(&e);
    std::int32_t id = 0;
    std::memcpy(&id, bytes + (sizeof(void*) == 8 ? 112 : 72), 4);
    expect(id == 0x46654F78, "uniqueID at its ABI offset");
    expect(p.text(vst::kEffGetEffectName) == "FENO for OXL", "effect name");
    expect(p.dispatch(vst::kEffCanDo, 0, 0, const_cast<char*>("receiveVstTimeInfo")) == 1, "canDo receiveVstTimeInfo");

    const double rate = 48000.0;
    startPlugin(p, rate, 480);
    std::vector<float> l(48000), r(48000), ol, orr;
    for (std::size_t i = 0; i < l.size(); ++i) {
        l[i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
        r[i] = -l[i];
    }
    const std::size_t callsBefore = gLogCount.load();
    renderBlocks(p, l, r, ol, orr, 480);
    bool finite = true;
    double energy = 0.0;
    for (std::size_t i = 0; i < ol.size(); ++i) {
        finite = finite && std::isfinite(ol[i]) && std::isfinite(orr[i]);
        energy += static_cast<double>(ol[i]) * ol[i];
    }
    expect(finite && energy > 0.0, "1 s of audio: finite, not silent");
    std::size_t timeRequests = 0;
    for (std::size_t i = callsBefore; i < std::min(gLogCount.load(), kLogCapacity); ++i)
        timeRequests += gLog[i].opcode == vst::kHostGetTime ? 1 : 0;
    expect(timeRequests == 100, "one time request per block");
    // Odd block sizes, separate and in-place buffers.
    bool oddOk = true;
    for (const bool inPlace : {false, true}) {
        for (const std::int32_t frames : {1, 300, 1000}) {
            std::vector<float> bl(l.begin(), l.begin() + frames), br(r.begin(), r.begin() + frames);
            std::vector<float> sl(static_cast<std::size_t>(frames), 7.0f), sr(sl);
            float* in[2] = {bl.data(), br.data()};
            float* out[2] = {inPlace ? bl.data() : sl.data(), inPlace ? br.data() : sr.data()};
            const std::size_t n0 = gLogCount.load();
            p.process(in, out, frames);
            const std::size_t n1 = std::min(gLogCount.load(), kLogCapacity);
            std::size_t requests = 0;
            for (std::size_t i = n0; i < n1; ++i)
                requests += (gLog[i].opcode == vst::kHostGetTime && gLog[i].value == vst::kTimeRequest) ? 1 : 0;
            oddOk = oddOk && requests == 1;
            for (std::int32_t i = 0; i < frames; ++i) oddOk = oddOk && std::isfinite(out[0][i]) && std::isfinite(out[1][i]);
        }
    }
    expect(oddOk, "blocks of 1, 300, 1000 frames, separate and in place: finite, one 0x3E00 time request each");
    expect(gChecks.modeChanges == 0, "caller's floating-point mode unchanged");

    for (int i = 0; i < e.numParams; ++i) p.set(i, 0.5f);
    void* data = nullptr;
    const auto size = p.dispatch(vst::kEffGetChunk, 0, 0, &data);
    const std::vector<unsigned char> saved(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    std::vector<float> before;
    for (int i = 0; i < e.numParams; ++i) before.push_back(p.get(i));
    for (int i = 0; i < e.numParams; ++i) p.set(i, 0.0f);
    std::vector<unsigned char> copy = saved;
    const bool accepted = p.dispatch(vst::kEffSetChunk, 0, static_cast<std::intptr_t>(copy.size()), copy.data()) == 1;
    // The plug-in's own read-outs and buttons ("status", meters, "listen" released after a load) are
    // written by its worker threads at any moment; the automatable parameters are the user's state.
    bool same = accepted;
    for (int i = 0; i < e.numParams; ++i)
        same = same && (p.dispatch(vst::kEffCanBeAutomated, i, 0, nullptr) == 0 ||
                        p.get(i) == before[static_cast<std::size_t>(i)]);
    expect(size > 12 && same, "chunk round trip");
    std::printf("smoke: %s\n", failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}

// Damaged chunks must never break the plug-in: seeded mutants of a well-filled chunk go to
// effSetChunk; after each every parameter must read within 0..1, and now and then the plug-in's own
// chunk must load back.
int commandChunkFuzz(Plugin& p, const Options& o) {
    auto chunk = [&p] {
        void* data = nullptr;
        const auto size = p.dispatch(vst::kEffGetChunk, 0, 0, &data);
        const auto* b = static_cast<const std::uint8_t*>(data);
        return size > 0 && b ? std::vector<std::uint8_t>(b, b + size) : std::vector<std::uint8_t>();
    };
    auto load = [&p](std::vector<std::uint8_t>& c) {
        return p.dispatch(vst::kEffSetChunk, 0, static_cast<std::intptr_t>(c.size()), c.data());
    };
    std::vector<std::uint8_t> seedChunk = chunk();
    if (!chunkfuzz::withExtraState(seedChunk, chunkfuzz::richExtraState()) || load(seedChunk) != 1) {
        std::fprintf(stderr, "chunk-fuzz: the plug-in does not take a well-filled chunk\n");
        return 1;
    }
    const std::vector<std::uint8_t> rich = chunk();
    const chunkfuzz::Layout layout = chunkfuzz::findFields(rich);
    if (!layout.ok) {
        std::fprintf(stderr, "chunk-fuzz: the plug-in's chunk has no extra state to mutate\n");
        return 1;
    }
    chunkfuzz::Rng rng(o.seed);
    int accepted = 0;
    for (int n = 0; n < o.cases; ++n) {
        std::vector<std::uint8_t> c = rich;
        chunkfuzz::mutate(c, layout, rng);
        accepted += load(c) == 1 ? 1 : 0;
        for (int i = 0; i < p.effect->numParams; ++i) {
            const float v = p.get(i);
            if (!(v >= 0.0f && v <= 1.0f)) {
                std::fprintf(stderr, "chunk-fuzz: seed %llu case %d: parameter %d reads %g\n",
                             static_cast<unsigned long long>(o.seed), n, i, static_cast<double>(v));
                return 1;
            }
        }
        if (n % 16 == 0) {
            // Accepted, not compared: the worker threads move read-outs such as "status" meanwhile.
            std::vector<std::uint8_t> own = chunk();
            if (load(own) != 1) {
                std::fprintf(stderr, "chunk-fuzz: seed %llu case %d: the plug-in's own chunk does not load back\n",
                             static_cast<unsigned long long>(o.seed), n);
                return 1;
            }
        }
    }
    std::printf("chunk-fuzz: %d cases, %d accepted, seed %llu\n", o.cases, accepted,
                static_cast<unsigned long long>(o.seed));
    return 0;
}

// ---------------------------------------------------------------- bench
// What a host's audio thread pays for each plug-in: CPU time of processReplacing per second of audio
// (thread CPU time, so a descheduled thread does not count), the worst block against the average
// block, and the allocations, locks and try-locks seen inside processReplacing. Each run is a fresh
// instance, set up, warmed up in real time (worker threads finish their first work on wall-clock
// time), then measured; the runs go round all the plug-ins named.
struct BenchEntry {
    std::string path, name, chunkFile;
    std::vector<std::string> sets;
    bool everyStage = false;  // our plug-in's designed chain with every engine stage in use
    bool listen = false;      // press LISTEN as the measured span starts
    bool realtime = false;    // feed the measured span at real time, not as fast as possible
    double loadEvery = 0.0;   // load the set-up state every this many seconds of audio (0: never)
};
struct BenchOptions {
    int block = 256;
    double rate = 48000.0, seconds = 10.0, warmup = 1.5;
    int runs = 5;
    std::string blocksFile;  // every measured block's CPU time of each entry's first run, for profiling
    std::vector<BenchEntry> entries;
};

bool parseBench(int argc, char** argv, BenchOptions& o) {
    resetTransport(true);  // the tempo-synced effects run as in a playing song
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        double v = 0.0;
        const auto number = [&](double& out) { return i + 1 < argc && oxl::parseLeadingNumber(argv[++i], out); };
        const auto text = [&](std::string& out) { return i + 1 < argc ? (out = argv[++i], true) : false; };
        BenchEntry* e = o.entries.empty() ? nullptr : &o.entries.back();
        std::string s;
        bool ok = true;
        if (a == "--block") ok = number(v) && v >= 1 && v <= 8192 && (o.block = static_cast<int>(v), true);
        else if (a == "--rate") ok = number(v) && v >= 8000 && (o.rate = v, true);
        else if (a == "--seconds") ok = number(v) && v > 0 && (o.seconds = v, true);
        else if (a == "--warmup") ok = number(v) && v >= 0 && (o.warmup = v, true);
        else if (a == "--runs") ok = number(v) && v >= 1 && (o.runs = static_cast<int>(v), true);
        else if (a == "--blocks") ok = text(o.blocksFile);
        else if (a.rfind("--", 0) != 0) o.entries.push_back(BenchEntry{a, a, {}, {}, false, false, false, 0.0});
        else if (!e) ok = false;  // the options below belong to the plug-in named before them
        else if (a == "--name") ok = text(e->name);
        else if (a == "--set") ok = text(s) && (e->sets.push_back(s), true);
        else if (a == "--load-chunk") ok = text(e->chunkFile);
        else if (a == "--every-stage") e->everyStage = true;
        else if (a == "--listen") e->listen = true;
        else if (a == "--realtime") e->realtime = true;
        else if (a == "--load-every") ok = number(v) && v > 0 && (e->loadEvery = v, true);
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "vsthost: bench: unknown, misplaced or incomplete option %s\n", a.c_str());
            return false;
        }
    }
    if (o.entries.empty()) std::fprintf(stderr, "vsthost: bench: no plug-in named\n");
    return !o.entries.empty();
}

double threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double residentMb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

using EntryFn = vst::AEffect* (*)(vst::HostCallback);

// VSTPluginMain, or "main", the older name of the same entry that some plug-ins still export alone.
EntryFn findEntry(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "vsthost: %s\n", dlerror());
        return nullptr;
    }
    for (const char* name : {"VSTPluginMain", "main"})
        if (void* f = dlsym(library, name)) return reinterpret_cast<EntryFn>(f);
    std::fprintf(stderr, "vsthost: no VSTPluginMain in %s\n", path.c_str());
    return nullptr;
}

// The extra state of a plug-in whose five style slots and live block all hold the designed-looking
// block with every engine stage in use.
std::vector<std::uint8_t> everyStageExtraState() {
    const qm::ChainSettings block = fixture::everyStageBlock();
    std::vector<std::uint8_t> e = {'2', 'P', 'O', 'F'};
    const auto putBlock = [&] {
        for (int i = 0; i < qm::ChainSettings::kCount; ++i) chunkfuzz::putF32(e, block[i]);
    };
    chunkfuzz::putU32(e, static_cast<std::uint32_t>(qm::ChainSettings::kCount));
    chunkfuzz::putU32(e, 0x1F);
    for (int k = 0; k < 5; ++k) putBlock();
    chunkfuzz::putU32(e, 0);  // no tone profile: the styles' default targets
    chunkfuzz::putU32(e, 1);
    putBlock();
    for (const std::uint32_t key : {0u, 0u, 0u, 0u}) chunkfuzz::putU32(e, key);
    chunkfuzz::putU32(e, 0);  // no learned profile
    for (const char c : {'3', 'T', 'O', 'F'}) e.push_back(static_cast<std::uint8_t>(c));
    chunkfuzz::putF32(e, 1.0f);
    chunkfuzz::putF32(e, 0.0f);
    return e;
}

std::vector<std::uint8_t> ownChunk(Plugin& p) {
    void* data = nullptr;
    const auto size = p.dispatch(vst::kEffGetChunk, 0, 0, &data);
    const auto* b = static_cast<const std::uint8_t*>(data);
    return size > 0 && b ? std::vector<std::uint8_t>(b, b + size) : std::vector<std::uint8_t>();
}

bool setUp(Plugin& p, const BenchEntry& e, const BenchOptions& o) {
    if (e.everyStage) {
        std::vector<std::uint8_t> c = ownChunk(p);
        if (!chunkfuzz::withExtraState(c, everyStageExtraState()) ||
            p.dispatch(vst::kEffSetChunk, 0, static_cast<std::intptr_t>(c.size()), c.data()) != 1) {
            std::fprintf(stderr, "vsthost: bench: %s does not take the every-stage state\n", e.name.c_str());
            return false;
        }
    }
    if (!e.chunkFile.empty() && !loadChunk(p, e.chunkFile)) return false;
    for (const std::string& s : e.sets)
        if (!applySetting(p, s)) return false;
    startPlugin(p, o.rate, o.block);
    return true;
}

struct RunFigures {
    double cpuMsPerSecond = 0.0, worstOverAverage = 0.0, p999OverAverage = 0.0;
    std::size_t allocs = 0, locks = 0, tryLocks = 0, loads = 0;
    double rssBeforeMb = 0.0, rssAfterMb = 0.0;
    std::vector<double> blockNs;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

bool benchRun(EntryFn entry, const BenchEntry& e, const BenchOptions& o, const fixture::Take& material,
              RunFigures& f) {
    malloc_trim(0);
    const double rssStart = residentMb();
    Plugin p;
    p.effect = checked("VSTPluginMain", [&] { return entry(hostCallback); });
    if (p.effect && p.effect->magic == vst::kEffectMagic) p.dispatch(vst::kEffOpen);
    if (!p.effect || p.effect->magic != vst::kEffectMagic || !setUp(p, e, o)) {
        std::fprintf(stderr, "vsthost: bench: %s would not start\n", e.name.c_str());
        return false;
    }
    const std::vector<std::uint8_t> state = e.loadEvery > 0 ? ownChunk(p) : std::vector<std::uint8_t>();
    const auto block = static_cast<std::size_t>(o.block);
    std::vector<float> l(block), r(block), ol(block), orr(block);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    std::size_t pos = 0;  // into the material, which loops
    const auto fill = [&] {
        for (std::size_t i = 0; i < block; ++i, pos = pos + 1 < material.left.size() ? pos + 1 : 0) {
            l[i] = material.left[pos];
            r[i] = material.right[pos];
        }
    };
    const auto advance = [&] {
        gTime.samplePos += static_cast<double>(block);
        gTime.ppqPos = gTime.samplePos / gTime.sampleRate * gTime.tempo / 60.0;
        gTime.barStartPos = std::floor(gTime.ppqPos / 4.0) * 4.0;
    };
    const auto blockTime = std::chrono::duration<double>(static_cast<double>(block) / o.rate);
    const auto paced = [&](std::size_t blocks, bool realtime, auto&& eachBlock) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < blocks; ++b) {
            fill();
            eachBlock(b);
            advance();
            if (realtime) std::this_thread::sleep_until(start + blockTime * static_cast<double>(b + 1));
        }
    };
    gTime.samplePos = 0.0;
    paced(static_cast<std::size_t>(o.warmup * o.rate / static_cast<double>(block)), true,
          [&](std::size_t) { p.process(in, out, o.block); });
    f.rssBeforeMb = residentMb() - rssStart;

    if (e.listen) {
        const int listen = findParameter(p, "listen");
        if (listen < 0) {
            std::fprintf(stderr, "vsthost: bench: %s has no \"listen\" parameter\n", e.name.c_str());
            return false;
        }
        p.set(listen, 1.0f);
    }
    // State loads come from another thread, as a host's main thread loads a project while audio runs.
    std::atomic<std::size_t> framesDone{0};
    std::atomic<bool> finished{false};
    std::thread loader;
    if (e.loadEvery > 0 && !state.empty()) {
        loader = std::thread([&] {
            const auto every = static_cast<std::size_t>(e.loadEvery * o.rate);
            std::size_t next = every;
            std::vector<std::uint8_t> copy;
            // Every load that falls due is made, however late this thread is scheduled: a load that
            // comes after the last block no longer meets the audio, but the count does not depend on
            // the machine's load.
            for (;;) {
                const bool last = finished.load();
                if (framesDone.load() >= next) {
                    copy = state;
                    p.dispatch(vst::kEffSetChunk, 0, static_cast<std::intptr_t>(copy.size()), copy.data());
                    ++f.loads;
                    next += every;
                } else if (last) {
                    break;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    const auto blocks = static_cast<std::size_t>(o.seconds * o.rate / static_cast<double>(block));
    std::vector<double> blockNs(blocks, 0.0);
    paced(blocks, e.realtime, [&](std::size_t b) {
        const std::size_t allocsBefore = vsthost::allocCount();
        test::LockCounter locks;
        vsthost::armAllocCounter();
        const double t0 = threadCpuNs();
        p.effect->processReplacing(p.effect, in, out, o.block);
        const double t1 = threadCpuNs();
        vsthost::disarmAllocCounter();
        blockNs[b] = t1 - t0;
        f.allocs += vsthost::allocCount() - allocsBefore;
        f.locks += locks.count() - locks.tryLocks();
        f.tryLocks += locks.tryLocks();
        framesDone.store((b + 1) * block);
    });
    finished.store(true);
    if (loader.joinable()) loader.join();
    f.rssAfterMb = residentMb() - rssStart;
    double total = 0.0, worst = 0.0;
    for (const double ns : blockNs) {
        total += ns;
        worst = std::max(worst, ns);
    }
    const double seconds = static_cast<double>(blocks * block) / o.rate;
    f.cpuMsPerSecond = total / 1e6 / seconds;
    f.worstOverAverage = total > 0.0 ? worst / (total / static_cast<double>(blocks)) : 0.0;
    // The 99.9th percentile block: the worst block without the odd one another process's interrupt
    // or a page fault of the machine made long.
    std::vector<double> sorted = blockNs;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty() && total > 0.0)
        f.p999OverAverage = sorted[(sorted.size() - 1) * 999 / 1000] /
                            (total / static_cast<double>(blocks));
    f.blockNs = std::move(blockNs);
    p.close();
    return true;
}

// Open, read every parameter's name, display text and unit, close: what a host's scan does.
void benchScan(EntryFn entry, double& entryMs, double& scanMs) {
    const auto t0 = std::chrono::steady_clock::now();
    Plugin p;
    p.effect = entry(hostCallback);
    const auto t1 = std::chrono::steady_clock::now();
    if (p.effect) {
        p.dispatch(vst::kEffOpen);
        for (int i = 0; i < p.effect->numParams; ++i) {
            p.text(vst::kEffGetParamName, i);
            p.text(vst::kEffGetParamDisplay, i);
            p.text(vst::kEffGetParamLabel, i);
        }
        p.close();
    }
    const auto t2 = std::chrono::steady_clock::now();
    entryMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    scanMs = std::chrono::duration<double, std::milli>(t2 - t0).count();
}

int commandBench(int argc, char** argv) {
    BenchOptions o;
    if (!parseBench(argc, argv, o)) return 2;
    double load[3] = {};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1.0;
    std::printf("bench: block %d, %g Hz, %g s x %d runs (warm-up %g s), load %.2f %.2f %.2f\n", o.block, o.rate,
                o.seconds, o.runs, o.warmup, load[0], load[1], load[2]);
    const fixture::Take material = fixture::speechLike(static_cast<std::size_t>(6.0 * 48000.0));
    struct Tally {
        EntryFn entry = nullptr;
        double entryMs = 0.0, scanMs = 0.0;
        std::vector<double> cpu, worst, p999;
        RunFigures sum, first;
        bool ok = false;
    };
    std::vector<Tally> tallies(o.entries.size());
    for (std::size_t k = 0; k < o.entries.size(); ++k) {
        tallies[k].entry = findEntry(o.entries[k].path);
        tallies[k].ok = tallies[k].entry != nullptr;
        // First, before any instance runs: the cold figures a host's scan sees.
        if (tallies[k].ok) benchScan(tallies[k].entry, tallies[k].entryMs, tallies[k].scanMs);
    }
    // Runs go round the plug-ins, so a spell of load on the machine falls on all of them alike.
    for (int run = 0; run < o.runs; ++run) {
        for (std::size_t k = 0; k < o.entries.size(); ++k) {
            Tally& t = tallies[k];
            const BenchEntry& e = o.entries[k];
            RunFigures f;
            if (!t.ok || !(t.ok = benchRun(t.entry, e, o, material, f))) continue;
            if (run == 0) t.first = f;
            if (run == 0 && !o.blocksFile.empty()) {
                if (FILE* out = std::fopen(o.blocksFile.c_str(), "a")) {
                    for (std::size_t b = 0; b < f.blockNs.size(); ++b)
                        std::fprintf(out, "%s %zu %.0f\n", e.name.c_str(), b, f.blockNs[b]);
                    std::fclose(out);
                }
            }
            t.cpu.push_back(f.cpuMsPerSecond);
            t.worst.push_back(f.worstOverAverage);
            t.p999.push_back(f.p999OverAverage);
            t.sum.allocs += f.allocs;
            t.sum.locks += f.locks;
            t.sum.tryLocks += f.tryLocks;
            t.sum.loads += f.loads;
        }
    }
    int rc = 0;
    for (std::size_t k = 0; k < o.entries.size(); ++k) {
        const Tally& t = tallies[k];
        if (!t.ok || t.cpu.empty()) {
            rc = 1;
            continue;
        }
        std::printf(
            "row name=%s cpu_ms_per_s=%.3f cpu_ms_per_s_min=%.3f cpu_ms_per_s_max=%.3f worst_over_avg=%.2f "
            "worst_over_avg_max=%.2f p999_over_avg=%.2f allocs=%zu locks=%zu trylocks=%zu state_loads=%zu "
            "entry_ms=%.2f scan_ms=%.2f rss_mb_ready=%.1f rss_mb_after=%.1f block=%d\n",
            o.entries[k].name.c_str(), median(t.cpu), *std::min_element(t.cpu.begin(), t.cpu.end()),
            *std::max_element(t.cpu.begin(), t.cpu.end()), median(t.worst),
            *std::max_element(t.worst.begin(), t.worst.end()), median(t.p999), t.sum.allocs, t.sum.locks,
            t.sum.tryLocks, t.sum.loads, t.entryMs, t.scanMs, t.first.rssBeforeMb, t.first.rssAfterMb, o.block);
    }
    std::fflush(stdout);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    gMainThread = threadId();
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: vsthost info|render|chunk-save|chunk-load|listen|smoke|chunk-fuzz|bench PLUGIN [args] [options]\n"
                     "       vsthost measure FILE.wav [...]\n"
                     "  see the top of tools/vsthost/main.cpp\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "bench") return commandBench(argc, argv);
    if (command == "measure") return commandMeasure(argc, argv);
    Options o;
    if (!parseOptions(argc, argv, o) || o.positional.empty()) return 2;
    Plugin p;
    if (!load(o.positional[0], p)) return 1;
    int rc = 0;
    if (!o.loadChunk.empty() && !loadChunk(p, o.loadChunk)) rc = 1;
    for (const std::string& s : o.sets)
        if (!applySetting(p, s)) rc = 1;
    if (rc == 0) {
        if (command == "info") rc = commandInfo(p);
        else if (command == "render") rc = commandRender(p, o);
        else if (command == "listen") rc = commandListen(p, o);
        else if (command == "smoke") rc = commandSmoke(p);
        else if (command == "chunk-fuzz") rc = commandChunkFuzz(p, o);
        else if (command == "chunk-save") rc = o.positional.size() > 1 && saveChunk(p, o.positional[1]) ? 0 : 1;
        else if (command == "chunk-load") rc = o.positional.size() > 1 && loadChunk(p, o.positional[1]) ? 0 : 1;
        else {
            std::fprintf(stderr, "vsthost: unknown command %s\n", command.c_str());
            rc = 2;
        }
    }
    if (rc == 0 && !o.saveChunk.empty() && !saveChunk(p, o.saveChunk)) rc = 1;
    p.close();
    std::fflush(stdout);
    std::fprintf(stderr, "vsthost: %zu checked calls, %zu floating-point mode changes, %zu allocations in processReplacing\n",
                 gChecks.calls, gChecks.modeChanges, gChecks.processAllocs);
    printLog(0, o.log);
    if (o.strict && (gChecks.modeChanges || gChecks.processAllocs)) rc = rc ? rc : 1;
    // The library stays loaded: worker threads of a plug-in may still be leaving.
    return rc;
}
