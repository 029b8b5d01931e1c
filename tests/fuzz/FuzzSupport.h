#pragma once
// What the fuzz harnesses share: a reader that turns the fuzzer's bytes into choices (running out of
// bytes reads zeros, so every input decodes), the plug-in opened through its exported entry as a host
// would, and a check that stops the run with a message the fuzzer keeps beside the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/Vst2.h"

extern "C" oxl::vst::AEffect* VSTPluginMain(oxl::vst::HostCallback host);

namespace fuzz {

// A finding: printed, then abort() so that libFuzzer saves the input and the replay test fails.
[[noreturn]] inline void fail(const char* what, long long detail = 0) {
    std::fprintf(stderr, "fuzz finding: %s (%lld)\n", what, detail);
    std::abort();
}
inline void check(bool ok, const char* what, long long detail = 0) {
    if (!ok) fail(what, detail);
}

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    std::size_t left() const { return left_; }
    std::uint8_t u8() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16); }
    // A value in 0 .. n - 1 (n > 0).
    std::uint32_t below(std::uint32_t n) { return n > 256 ? u32() % n : u8() % n; }
    float rawFloat() {
        const std::uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    // The values hosts and damaged sessions hand over most often, or any bit pattern.
    float hostileFloat() {
        static const float kValues[] = {0.0f, -0.0f, 1.0f, 0.5f, -1.0f, 2.0f, 1e-40f, 1e30f, -1e30f,
                                        std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                                        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::quiet_NaN()};
        const std::uint8_t pick = u8();
        if (pick < 2 * std::size(kValues)) return kValues[pick % std::size(kValues)];
        return rawFloat();
    }
    // Up to maxChars bytes of text, NUL-terminated in `out` (which holds maxChars + 1).
    void text(char* out, std::size_t maxChars) {
        const std::size_t n = below(static_cast<std::uint32_t>(maxChars + 1));
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(u8());
        out[n] = '\0';
    }

private:
    const std::uint8_t* p_;
    std::size_t left_;
};

// The host side: a VST 2.4 host with a playing transport that answers nothing else.
inline std::intptr_t hostCallback(oxl::vst::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    static oxl::vst::TimeInfo time = [] {
        oxl::vst::TimeInfo t{};
        t.sampleRate = 48000.0;
        t.tempo = 120.0;
        t.timeSigNumerator = 4;
        t.timeSigDenominator = 4;
        t.flags = oxl::vst::kTimePlaying | oxl::vst::kTimeTempoValid | oxl::vst::kTimePpqValid | oxl::vst::kTimeSigValid;
        return t;
    }();
    switch (opcode) {
        case oxl::vst::kHostVersion: return oxl::vst::kVstVersion;
        case oxl::vst::kHostGetTime: return reinterpret_cast<std::intptr_t>(&time);
        default: return 0;
    }
}

inline std::intptr_t call(oxl::vst::AEffect* e, std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0,
                          void* ptr = nullptr, float opt = 0.0f) {
    return e->dispatcher(e, opcode, index, value, ptr, opt);
}

// Opened as a host opens a plug-in: entry, open, rate, block size, resume.
inline oxl::vst::AEffect* openPlugin(float rate = 48000.0f, std::int32_t block = 512) {
    oxl::vst::AEffect* e = VSTPluginMain(hostCallback);
    check(e != nullptr && e->magic == oxl::vst::kEffectMagic, "the entry gives no effect");
    call(e, oxl::vst::kEffOpen);
    call(e, oxl::vst::kEffSetSampleRate, 0, 0, nullptr, rate);
    call(e, oxl::vst::kEffSetBlockSize, 0, block);
    call(e, oxl::vst::kEffMainsChanged, 0, 1);
    return e;
}

inline void closePlugin(oxl::vst::AEffect* e) {
    call(e, oxl::vst::kEffMainsChanged, 0, 0);
    call(e, oxl::vst::kEffClose);
}

inline bool allFinite(const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

}  // namespace fuzz
