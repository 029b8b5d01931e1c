// The input is decoded into a sequence of host calls: dispatcher opcodes with any index, value and
// `opt` and buffers of the sizes hosts pass, parameter texts, parameter values including NaN and the
// infinities, rate, block size and suspend/resume in any order, and blocks of 0 to 8192 frames, in
// place or not, of hostile samples. After every call the output is finite and the plug-in answers.
#include <cmath>
#include <vector>

#include "FuzzSupport.h"

namespace {

namespace vst = oxl::vst;

// Turns one fuzzer input into at most 96 calls on a freshly opened plug-in. Each round reads a
// byte to pick a dispatcher call, a parameter write or read, a setup change or an audio block, and
// then answers() probes the same instance. One fuzz::Bytes cursor runs through the helpers, so the
// order and number of reads decide what the remaining bytes mean: adding or moving a read changes
// what stored inputs replay.
constexpr std::int32_t kMaxFrames = 8192;
constexpr int kMaxCalls = 96;

// Every opcode the plug-in answers, and a few it does not, as hosts send them.
constexpr std::int32_t kOpcodes[] = {
    vst::kEffOpen, vst::kEffSetProgram, vst::kEffGetProgram, vst::kEffSetProgramName, vst::kEffGetProgramName,
    vst::kEffGetParamLabel, vst::kEffGetParamDisplay, vst::kEffGetParamName, vst::kEffSetSampleRate,
    vst::kEffSetBlockSize, vst::kEffMainsChanged, vst::kEffEditGetRect, vst::kEffEditOpen, vst::kEffEditClose,
    vst::kEffEditIdle, vst::kEffGetChunk, vst::kEffSetChunk, vst::kEffProcessEvents, vst::kEffCanBeAutomated,
    vst::kEffString2Parameter, vst::kEffGetProgramNameIndexed, vst::kEffGetInputProperties,
    vst::kEffGetOutputProperties, vst::kEffGetPlugCategory, vst::kEffOfflineNotify, vst::kEffSetBypass,
    vst::kEffGetEffectName, vst::kEffGetVendorString, vst::kEffGetProductString, vst::kEffGetVendorVersion,
    vst::kEffVendorSpecific, vst::kEffCanDo, vst::kEffGetTailSize, vst::kEffGetParameterProperties,
    vst::kEffGetVstVersion, vst::kEffStartProcess, vst::kEffStopProcess, vst::kEffSetProcessPrecision,
    vst::kEffGetNumMidiInputChannels, vst::kEffGetNumMidiOutputChannels, 9, 16, 30, 53, 60, 90};

constexpr float kRates[] = {0.0f, -48000.0f, 1.0f, 8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 384000.0f, 1e9f};
constexpr std::intptr_t kBlockSizes[] = {0, -1, 1, 32, 64, 441, 512, 1024, 8192, 65536, 1 << 30};

// Four channels of 8192 floats come to 256 KiB, which is why the entry point keeps this on the
// heap and not on the stack.
struct Buffers {
    float in[2][kMaxFrames];
    float out[2][kMaxFrames];
};

// Samples of one channel: silence, a tone, noise, full scale, a DC step, denormals, huge values, NaN and
// infinity patches, or raw bit patterns.
void fillChannel(float* x, std::int32_t frames, fuzz::Bytes& in) {
    // Shape, level and seed are read even when the shape ignores them, so shapes 0 to 7 make the
    // same reads and the bytes after them keep their meaning.
    const std::uint8_t shape = in.u8() % 9;
    const float level = in.hostileFloat();
    // The low bit is forced on because a xorshift state of zero would stay zero.
    std::uint32_t noise = in.u32() | 1u;
    for (std::int32_t i = 0; i < frames; ++i) {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        // The shift leaves 24 bits, which a float holds exactly: 0 gives -1, 8388608 gives 0, and
        // the largest value stays just below 1.
        const float white = static_cast<float>(noise >> 8) / 8388608.0f - 1.0f;
        switch (shape) {
            case 0: x[i] = 0.0f; break;
            case 1: x[i] = 0.5f * std::sin(0.031f * static_cast<float>(i)); break;
            case 2: x[i] = white; break;
            // A full-scale square wave: samples 0 to 36 are -1, 37 to 73 are +1, and so on.
            case 3: x[i] = (i / 37) % 2 ? 1.0f : -1.0f; break;
            case 4: x[i] = level; break;
            // Below the smallest normal float, about 1.18e-38, so the samples are subnormal.
            case 5: x[i] = 1e-39f * white; break;
            // Finite in itself, but the square of such a sample, near 1e60, overflows a float.
            case 6: x[i] = 1e30f * white; break;
            case 7: x[i] = (i % 97) < 5 ? level : 0.2f * white; break;
            // Raw floats stop after 64 samples, so one long block does not use up the whole input.
            default: x[i] = i < 64 ? in.rawFloat() : white; break;
        }
    }
}

void process(vst::AEffect* e, Buffers& b, fuzz::Bytes& in) {
    std::int32_t frames;
    switch (in.u8() % 4) {
        case 0: frames = 0; break;
        case 1: frames = static_cast<std::int32_t>(in.below(65)); break;
        case 2: frames = static_cast<std::int32_t>(in.below(kMaxFrames + 1)); break;
        // Powers of two from 64 << 0 = 64 to 64 << 7 = 8192, the full length of a channel.
        default: frames = static_cast<std::int32_t>(64u << in.below(8)); break;
    }
    if (frames > kMaxFrames) frames = kMaxFrames;
    const bool inPlace = in.u8() & 1;
    fillChannel(b.in[0], frames, in);
    fillChannel(b.in[1], frames, in);
    float* inputs[2] = {b.in[0], b.in[1]};
    float* outputs[2] = {b.out[0], b.out[1]};
    // The outputs alias the inputs here, so the check after the call must read through outputs and
    // not b.out.
    if (inPlace) {
        outputs[0] = b.in[0];
        outputs[1] = b.in[1];
    }
    e->processReplacing(e, inputs, outputs, frames);
    fuzz::check(fuzz::allFinite(outputs[0], static_cast<std::size_t>(frames)) &&
                    fuzz::allFinite(outputs[1], static_cast<std::size_t>(frames)),
                "output not finite; frames", frames);
}

void dispatch(vst::AEffect* e, fuzz::Bytes& in) {
    const std::int32_t opcode = kOpcodes[in.below(std::size(kOpcodes))];
    // Indices around the valid range, sometimes far outside it.
    std::int32_t index = static_cast<std::int32_t>(in.below(static_cast<std::uint32_t>(e->numParams + 8))) - 4;
    // A byte below 16 comes up once in 16, and then the index is any 32-bit pattern.
    if (in.u8() < 16) index = static_cast<std::int32_t>(in.u32());
    // The cast to signed comes before the subtraction, so the range is -4 to 11 and does not wrap.
    std::intptr_t value = static_cast<std::intptr_t>(static_cast<std::int32_t>(in.below(16)) - 4);
    // Going through int32 keeps the sign: 0xFFFFFFFF becomes -1, not 4294967295.
    if (in.u8() < 16) value = static_cast<std::intptr_t>(static_cast<std::int32_t>(in.u32()));
    float opt = in.hostileFloat();

    // Hosts pass buffers of at least 256 bytes for texts.
    alignas(16) char text[512] = {};
    // Opcodes without a case of their own keep this zeroed, writable buffer.
    void* ptr = text;
    vst::ParameterProperties parameterProps{};
    vst::PinProperties pinProps{};
    void* chunkData = nullptr;
    // These locals sit outside the switch because ptr may point into them until the call below
    // returns.
    std::vector<std::uint8_t> chunk;
    vst::MidiEvent midi[2]{};
    vst::Events events{};
    switch (opcode) {
        case vst::kEffSetSampleRate:
            // 200 of 256 byte values take a rate from the table; the others keep the hostile
            // float.
            opt = in.u8() < 200 ? kRates[in.below(std::size(kRates))] : opt;
            ptr = nullptr;
            break;
        case vst::kEffSetBlockSize:
            value = in.u8() < 200 ? kBlockSizes[in.below(std::size(kBlockSizes))] : value;
            ptr = nullptr;
            break;
        case vst::kEffMainsChanged:
            value = in.u8() & 1;
            ptr = nullptr;
            break;
        case vst::kEffString2Parameter:
        case vst::kEffCanDo:
        case vst::kEffSetProgramName:
            in.text(text, 63);
            if (in.u8() < 8) ptr = nullptr;
            break;
        case vst::kEffGetParameterProperties: ptr = &parameterProps; break;
        case vst::kEffGetInputProperties:
        case vst::kEffGetOutputProperties: ptr = &pinProps; break;
        case vst::kEffGetChunk:
        case vst::kEffEditGetRect: ptr = &chunkData; break;
        case vst::kEffSetChunk:
            chunk.resize(in.below(64));
            for (auto& c : chunk) c = in.u8();
            // Chunks of four bytes or more start with this tag, and the bytes after it stay
            // fuzzed; shorter ones stay raw.
            if (chunk.size() >= 4) std::memcpy(chunk.data(), "OXLP", 4);
            // The size replaces the random value, since a larger one would invite reads past the
            // vector.
            value = static_cast<std::intptr_t>(chunk.size());
            ptr = chunk.data();
            break;
        case vst::kEffProcessEvents:
            events.numEvents = static_cast<std::int32_t>(in.below(3));
            // Both slots are filled even when numEvents is 0 or 1, so neither pointer is left
            // null.
            for (int k = 0; k < 2; ++k) {
                midi[k].type = vst::kEventTypeMidi;
                midi[k].byteSize = sizeof(vst::MidiEvent);
                // Offsets run from -8 to 65527, so events can fall before the block or far past
                // its end.
                midi[k].deltaFrames = static_cast<std::int32_t>(in.u16()) - 8;
                for (char& m : midi[k].midiData) m = static_cast<char>(in.u8());
                events.events[k] = reinterpret_cast<vst::Event*>(&midi[k]);
            }
            ptr = &events;
            break;
        case vst::kEffEditOpen:  // a window handle the plug-in has no editor for
        case vst::kEffSetBypass:
        case vst::kEffVendorSpecific:
        case vst::kEffOfflineNotify:
            ptr = nullptr;
            break;
        default: break;
    }
    fuzz::call(e, opcode, index, value, ptr, opt);
    if (opcode == vst::kEffGetChunk && chunkData == nullptr) fuzz::fail("effGetChunk gives no bytes");
}

// The plug-in still answers: its version, and every parameter a finite normalised value.
void answers(vst::AEffect* e) {
    fuzz::check(fuzz::call(e, vst::kEffGetVstVersion) == vst::kVstVersion, "no answer to the version");
    for (std::int32_t i = 0; i < e->numParams; ++i) {
        const float v = e->getParameter(e, i);
        // NaN fails both comparisons, so it is caught here too.
        fuzz::check(v >= 0.0f && v <= 1.0f, "parameter outside 0..1", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Allocated once and reused by later inputs; the static pointer keeps it reachable for a leak
    // checker.
    static Buffers* buffers = new Buffers;
    fuzz::Bytes in(data, size);
    vst::AEffect* e = fuzz::openPlugin(48000.0f, 512);
    for (int n = 0; n < kMaxCalls && !in.empty(); ++n) {
        switch (in.u8() % 8) {
            case 0:
            case 1: dispatch(e, in); break;
            case 2:
            case 3: {
                // From -2 to numParams + 1: two indices on either side of the valid range.
                const std::int32_t index = static_cast<std::int32_t>(in.below(static_cast<std::uint32_t>(e->numParams + 4))) - 2;
                e->setParameter(e, index, in.hostileFloat());
                break;
            }
            case 4: e->getParameter(e, static_cast<std::int32_t>(in.u32())); break;
            case 5: {
                // Setup changes get a branch of their own because dispatch() picks them only as a
                // few among dozens of opcodes.
                const std::uint8_t which = in.u8() % 3;
                if (which == 0) fuzz::call(e, vst::kEffSetSampleRate, 0, 0, nullptr, kRates[in.below(std::size(kRates))]);
                if (which == 1) fuzz::call(e, vst::kEffSetBlockSize, 0, kBlockSizes[in.below(std::size(kBlockSizes))]);
                if (which == 2) fuzz::call(e, vst::kEffMainsChanged, 0, in.u8() & 1);
                break;
            }
            default: process(e, *buffers, in); break;
        }
        answers(e);
    }
    // kOpcodes has no kEffClose, so the instance lives through the loop and is closed once, here.
    fuzz::closePlugin(e);
    return 0;
}
