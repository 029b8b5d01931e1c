// The built plug-in loaded the way a host loads it: dlopen + VSTPluginMain.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestHost.h"
#include "TestPaths.h"
#include "platform/FloatMode.h"
#include "shell/FenoForOxl.h"
#include "support/Signals.h"

namespace {

namespace vst = oxl::vst;
using testhost::dispatch;
using EntryFn = vst::AEffect* (*)(vst::HostCallback);

// Loads the plug-in and looks up its one exported function. RTLD_NOW resolves every symbol at load
// time, so an unresolved one shows up as a null handle here instead of in the middle of a test,
// and RTLD_LOCAL keeps the plug-in's symbols out of later lookups by other libraries. When the
// load fails, entry stays null as well.
struct Library {
    void* handle = nullptr;
    EntryFn entry = nullptr;
    Library() {
        handle = dlopen(FENO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle) entry = reinterpret_cast<EntryFn>(dlsym(handle, "VSTPluginMain"));
    }
    ~Library() {
        if (handle) dlclose(handle);
    }
};

// The library is loaded on the first call and shared by the tests from then on. It is unloaded
// only when statics are destroyed at process exit, so each effect has to be closed by its test
// before that.
Library& library() {
    static Library lib;
    return lib;
}

// Gives each test a fresh host and a fresh effect from the shared library. An ASSERT that fails in
// SetUp skips the test body but still runs TearDown, which is why effect starts as null and is
// checked before the close.
struct Entry : ::testing::Test {
    testhost::Host host;
    vst::AEffect* effect = nullptr;
    void SetUp() override {
        ASSERT_NE(library().handle, nullptr) << dlerror();
        ASSERT_NE(library().entry, nullptr);
        effect = library().entry(testhost::Host::callback);
        ASSERT_NE(effect, nullptr);
    }
    void TearDown() override {
        if (effect) dispatch(effect, vst::kEffClose);
    }
    // The calls made on this (the host's) thread: the plug-in's worker threads call the host at any
    // moment too (the 32-bit edition's engine-in-use notice, the status).
    std::vector<testhost::Call> ownCalls() const {
        std::vector<testhost::Call> own;
        for (const testhost::Call& c : host.snapshot())
            if (c.thread == std::this_thread::get_id()) own.push_back(c);
        return own;
    }
    // Asks for a text and, when bound is not 0, checks how much was written. The buffer is filled
    // with '#' first, so any byte after the terminator that is no longer '#' was written by the
    // plug-in. For "FENO for OXL" the terminator sits at 12 and the check starts at 13. The bound
    // counts characters without the terminator.
    std::string text(std::int32_t opcode, std::int32_t index = 0, std::size_t bound = 0) {
        char buf[256];
        std::memset(buf, '#', sizeof buf);
        dispatch(effect, opcode, index, 0, buf);
        const std::string s(buf);
        if (bound) {
            EXPECT_LE(s.size(), bound) << "opcode " << opcode;
            for (std::size_t i = s.size() + 1; i < sizeof buf; ++i)
                if (buf[i] != '#') {
                    ADD_FAILURE() << "opcode " << opcode << " wrote byte " << i;
                    // One stray byte is enough: without the break, a plug-in that clears the whole
                    // buffer would report hundreds of failures.
                    break;
                }
        }
        return s;
    }
};

TEST(EntryPoint, VersionZeroHostGetsNullAndNoOtherCall) {
    testhost::Host host;
    host.versionAnswer = 0;
    ASSERT_NE(library().entry, nullptr);
    EXPECT_EQ(library().entry(testhost::Host::callback), nullptr);
    // Fatal on purpose, because the next line reads calls[0].
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].opcode, vst::kHostVersion);
}

TEST(EntryPoint, NullCallbackStillYieldsAWorkingRecord) {
    ASSERT_NE(library().entry, nullptr);
    vst::AEffect* e = library().entry(nullptr);
    ASSERT_NE(e, nullptr);
    // Constant input makes the result independent of the exact latency: the last of the 300 frames
    // reads 0.5 as long as the delay is below 300 frames.
    std::vector<float> l(300, 0.5f), r(300, -0.5f);
    float* io[2] = {l.data(), r.data()};
    e->processReplacing(e, io, io, 300);
    EXPECT_EQ(l[299], 0.5f);
    char name[64];
    EXPECT_EQ(dispatch(e, vst::kEffGetEffectName, 0, 0, name), 1);
    EXPECT_STREQ(name, "FENO for OXL");
    // There is no fixture here to close the effect, so the test does it itself.
    dispatch(e, vst::kEffClose);
}

TEST_F(Entry, RecordFields) {
    EXPECT_EQ(effect->magic, 0x56737450);
    EXPECT_EQ(effect->flags, 0x30);
    EXPECT_EQ(effect->numPrograms, 1);
    EXPECT_GT(effect->numParams, 0);
    EXPECT_EQ(effect->numInputs, 2);
    EXPECT_EQ(effect->numOutputs, 2);
    EXPECT_EQ(effect->ioRatio, 1.0f);
    EXPECT_EQ(effect->uniqueID, 0x46654F78);
    // The same number has to come back from kEffGetVendorVersion, which TextsAndNumbers checks.
    EXPECT_EQ(effect->version, 10201);
    EXPECT_GT(effect->initialDelay, 0) << "the chain's latency at 44.1 kHz, set before the record exists";
    EXPECT_EQ(effect->process, nullptr);
    EXPECT_EQ(effect->processDoubleReplacing, nullptr);
    EXPECT_NE(effect->processReplacing, nullptr);
    EXPECT_NE(effect->object, nullptr);
    // The raw bytes, as a host reading the standard layout sees them.
    const auto* bytes = reinterpret_cast<const unsigned char*>(effect);
    std::int32_t id = 0;
    void* proc = nullptr;
    // The record holds pointers, so its offsets depend on the pointer size. The fixed numbers
    // check the layout independently of the struct declaration, which a test going through the
    // field names could not do.
    const std::size_t idAt = sizeof(void*) == 8 ? 112 : 72;
    const std::size_t procAt = sizeof(void*) == 8 ? 120 : 80;
    std::memcpy(&id, bytes + idAt, 4);
    std::memcpy(&proc, bytes + procAt, sizeof proc);
    EXPECT_EQ(id, 0x46654F78);
    EXPECT_EQ(proc, reinterpret_cast<void*>(effect->processReplacing));
    // The tail starts right behind the two process pointers: 120 + 8 + 8 = 136 with 8-byte
    // pointers, 80 + 4 + 4 = 88 with 4-byte ones. Everything from there to the end of the record
    // has to be zero.
    for (std::size_t i = sizeof(void*) == 8 ? 136 : 88; i < sizeof(vst::AEffect); ++i) EXPECT_EQ(bytes[i], 0) << i;
    const std::vector<testhost::Call> own = ownCalls();
    ASSERT_EQ(own.size(), 1u) << "only the version request during construction";
    EXPECT_EQ(own[0].opcode, vst::kHostVersion);
}

TEST_F(Entry, TextsAndNumbers) {
    EXPECT_EQ(text(vst::kEffGetEffectName, 0, 32), "FENO for OXL");
    EXPECT_EQ(text(vst::kEffGetVendorString, 0, 64), "Quendral");
    EXPECT_EQ(text(vst::kEffGetProductString, 0, 64), "FENO for OXL");
    EXPECT_EQ(text(vst::kEffGetProgramName, 0, 24), "Default");
    EXPECT_EQ(text(vst::kEffGetProgramNameIndexed, 0, 24), "Default");
    // The returned texts are not compared. The calls matter for the bound check inside text(): at
    // most 31 characters, and nothing written behind the terminator.
    for (std::int32_t i = 0; i < effect->numParams; ++i) {
        text(vst::kEffGetParamName, i, 31);
        text(vst::kEffGetParamLabel, i, 31);
        text(vst::kEffGetParamDisplay, i, 31);
    }
    char buf[32];
    // With a single program, index 0 is the only valid one; the neighbours on both sides are
    // refused.
    EXPECT_EQ(dispatch(effect, vst::kEffGetProgramNameIndexed, 1, 0, buf), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffGetProgramNameIndexed, -1, 0, buf), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffGetVendorVersion), 10201);
    EXPECT_EQ(dispatch(effect, vst::kEffGetVstVersion), 2400);
    EXPECT_EQ(dispatch(effect, vst::kEffGetPlugCategory), 1);
    EXPECT_EQ(dispatch(effect, vst::kEffGetProgram), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffGetTailSize), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffGetNumMidiInputChannels), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffGetNumMidiOutputChannels), 0);
    // Single precision is accepted and double refused, in line with the null
    // processDoubleReplacing in the record.
    EXPECT_EQ(dispatch(effect, vst::kEffSetProcessPrecision, 0, 0), 1);
    EXPECT_EQ(dispatch(effect, vst::kEffSetProcessPrecision, 0, 1), 0);
    // Opcodes the plug-in has no answer for, including numbers outside the known set on either
    // side, give 0.
    for (int op : {vst::kEffOpen, vst::kEffEditGetRect, vst::kEffEditOpen, vst::kEffSetBypass, vst::kEffOfflineNotify,
                   vst::kEffSetSpeakerArrangement, vst::kEffSetProgramName, 9999, -3})
        EXPECT_EQ(dispatch(effect, op), 0) << op;
}

TEST_F(Entry, CanDo) {
    // By VST convention 1 means yes, -1 no and 0 don't know. The match is case-sensitive:
    // "receiveVstTimeInfo" gives 1, but with a capital R it is an unknown text and gives 0.
    const struct {
        const char* text;
        std::intptr_t answer;
    } cases[] = {{"receiveVstTimeInfo", 1},  {"bypass", -1},           {"offline", -1},
                 {"receiveVstMidiEvent", -1}, {"receiveVstEvents", -1}, {"sendVstEvents", -1},
                 {"sendVstMidiEvent", -1},    {"ReceiveVstTimeInfo", 0}, {"somethingElse", 0}, {"", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(dispatch(effect, vst::kEffCanDo, 0, 0, const_cast<char*>(c.text)), c.answer) << c.text;
    EXPECT_EQ(dispatch(effect, vst::kEffCanDo, 0, 0, nullptr), 0);
}

TEST_F(Entry, PinProperties) {
    vst::PinProperties pin;
    // The non-zero fill exposes fields the plug-in leaves alone: future[47] can read 0 below only
    // if the reserved bytes were cleared to the end.
    std::memset(&pin, 0x77, sizeof pin);
    ASSERT_EQ(dispatch(effect, vst::kEffGetInputProperties, 0, 0, &pin), 1);
    EXPECT_STREQ(pin.label, "In 1");
    EXPECT_STREQ(pin.shortLabel, "In1");
    // Pin 0 answers 3 and pin 1 answers 1, so only the first of the pair carries the bit of value
    // 2.
    EXPECT_EQ(pin.flags, 3);
    EXPECT_EQ(pin.arrangementType, 0);
    EXPECT_EQ(pin.future[47], 0);
    ASSERT_EQ(dispatch(effect, vst::kEffGetInputProperties, 1, 0, &pin), 1);
    EXPECT_STREQ(pin.label, "In 2");
    EXPECT_STREQ(pin.shortLabel, "In2");
    EXPECT_EQ(pin.flags, 1);
    ASSERT_EQ(dispatch(effect, vst::kEffGetOutputProperties, 1, 0, &pin), 1);
    EXPECT_STREQ(pin.label, "Out 2");
    EXPECT_STREQ(pin.shortLabel, "Out2");
    EXPECT_EQ(dispatch(effect, vst::kEffGetInputProperties, 2, 0, &pin), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffGetOutputProperties, -1, 0, &pin), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffGetInputProperties, 0, 0, nullptr), 0);
}

// Blocks of 1, 300 and 1000 frames, separate and in place: audio passes (delayed by the reported
// latency, the chain being off), one time request per block, and the caller's floating-point mode
// (here: flush-to-zero off) is the same after every call.
TEST_F(Entry, ProcessReplacingPassesAudio) {
    const std::vector<float> speech = test::speech("The quick brown fox.", 44100);
    const std::vector<float> tone = test::sine(440.0, 44100.0, 8000, 0.5);
    // Falls back to a sine when too little speech was produced. The two passes use 2 * (1 + 300 +
    // 1000) = 2602 frames, well inside the 8000 required here.
    const std::vector<float>& source = speech.size() >= 8000 ? speech : tone;
    const auto outer = oxl::readFloatMode();
    // The bits are cleared so that a call which switches flush-to-zero on and forgets to restore
    // it is noticed. With them already set, such a leak would look the same as a correct restore.
    oxl::writeFloatMode(outer & ~oxl::flushToZeroBits());
    const auto callers = oxl::floatControlBits(oxl::readFloatMode());
    const std::int32_t delay = effect->initialDelay;
    std::int32_t at = 0;  // frames processed so far: one continuous stream
    for (const bool inPlace : {false, true}) {
        for (const std::int32_t frames : {1, 300, 1000}) {
            std::vector<float> l(source.begin() + at, source.begin() + at + frames);
            std::vector<float> r(l);
            // The right channel is the negated left one, so swapped channels or one channel copied
            // to both would fail.
            for (float& x : r) x = -x;
            // 5.0 lies outside the signal's range, so frames that were never written fail the
            // comparison.
            std::vector<float> ol(static_cast<std::size_t>(frames), 5.0f), orr(ol);
            float* in[2] = {l.data(), r.data()};
            float* out[2] = {inPlace ? l.data() : ol.data(), inPlace ? r.data() : orr.data()};
            const std::size_t timeCalls = host.count(vst::kHostGetTime);
            effect->processReplacing(effect, in, out, frames);
            EXPECT_EQ(oxl::floatControlBits(oxl::readFloatMode()), callers) << frames;
            EXPECT_EQ(host.count(vst::kHostGetTime), timeCalls + 1);
            EXPECT_EQ(ownCalls().back().value, 0x3E00);
            for (std::int32_t i = 0; i < frames; ++i) {
                // The expected sample comes from source, not from l, which the in-place pass
                // overwrites. The position runs on across blocks and passes: the in-place pass
                // starts at frame 1301, and only the first delay frames of the whole stream are
                // silent.
                const std::int32_t from = at + i - delay;
                const float expected = from >= 0 ? source[static_cast<std::size_t>(from)] : 0.0f;
                ASSERT_NEAR(out[0][i], expected, 1e-6) << frames << " in place " << inPlace << " frame " << i;
                ASSERT_NEAR(out[1][i], -expected, 1e-6);
            }
            at += frames;
        }
    }
    // The mode belongs to the thread, so it would carry over into the tests that run after this
    // one.
    oxl::writeFloatMode(outer);
}

// The plug-in needs both outputs: with one of them null the other stays as the base left it (silent).
TEST_F(Entry, NullOutputsCountAsFewerOutputs) {
    // The output is prefilled with 2.0, so a zero proves that it was cleared and not merely
    // skipped.
    std::vector<float> l(64, 0.5f), r(64, 0.5f), o(64, 2.0f);
    float* in[2] = {l.data(), r.data()};
    float* oneOut[2] = {nullptr, o.data()};
    effect->processReplacing(effect, in, oneOut, 64);
    EXPECT_EQ(o[63], 0.0f);
    effect->processReplacing(effect, in, nullptr, 64);
    effect->processReplacing(effect, nullptr, oneOut, 64);
    EXPECT_EQ(o[0], 0.0f);
}

// The read-outs (status, meters, the engine in use) are written by the plug-in's own threads at any
// moment: not the user's state, so the round trip leaves them out.
TEST_F(Entry, ChunkRoundTrip) {
    // The values run from 0.30 to 0.99 and differ between neighbours, so parameters stored in the
    // wrong order would show.
    for (std::int32_t i = 0; i < effect->numParams; ++i)
        if (!oxl::isReadOutHost(i)) effect->setParameter(effect, i, 0.3f + 0.01f * static_cast<float>(i % 70));
    std::vector<float> before;
    // Read back instead of remembered from the loop above, because a parameter may snap to a step;
    // the load has to reproduce what the plug-in actually held.
    for (std::int32_t i = 0; i < effect->numParams; ++i) before.push_back(effect->getParameter(effect, i));
    void* data = nullptr;
    const auto size = dispatch(effect, vst::kEffGetChunk, 0, 0, &data);
    ASSERT_GT(size, 12);
    // Copied at once, because data points into memory owned by the plug-in and more calls follow
    // before the chunk is loaded.
    std::vector<std::uint8_t> saved(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    // Moves the parameters away from the saved values, so that a load which does nothing cannot
    // pass.
    for (std::int32_t i = 0; i < effect->numParams; ++i)
        if (!oxl::isReadOutHost(i)) effect->setParameter(effect, i, 0.0f);
    // The chunk was fetched with index 0 and is loaded with index 1, so the round trip has to hold
    // across the two.
    EXPECT_EQ(dispatch(effect, vst::kEffSetChunk, 1, size, saved.data()), 1);
    for (std::int32_t i = 0; i < effect->numParams; ++i) {
        if (oxl::isReadOutHost(i)) continue;
        EXPECT_EQ(effect->getParameter(effect, i), before[static_cast<std::size_t>(i)]) << i;
    }
}

// 1100 MIDI events in one call: the queue keeps 1024 and the block still runs; a null object pointer
// turns every callback into a no-op answering 0.
TEST_F(Entry, MidiOverflowAndNullObject) {
    std::vector<vst::MidiEvent> events(1100);
    // The list ends in an array of event pointers whose real length is numEvents, so the memory is
    // sized by hand as the header plus 1100 pointers.
    std::vector<unsigned char> listBytes(sizeof(vst::Events) + events.size() * sizeof(void*), 0);
    auto* list = reinterpret_cast<vst::Events*>(listBytes.data());
    list->numEvents = static_cast<std::int32_t>(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        events[i].type = vst::kEventTypeMidi;
        events[i].byteSize = sizeof(vst::MidiEvent);
        events[i].deltaFrames = static_cast<std::int32_t>(i % 64);
        events[i].midiData[0] = static_cast<char>(0x90);
        // The list points into the events vector, which must not be resized while the list is in
        // use.
        list->events[i] = reinterpret_cast<vst::Event*>(&events[i]);
    }
    // The answer is 1 even though 1100 - 1024 = 76 events do not fit.
    EXPECT_EQ(dispatch(effect, vst::kEffProcessEvents, 0, 0, list), 1);
    std::vector<float> l(64, 0.25f), r(64, 0.25f);
    float* io[2] = {l.data(), r.data()};
    effect->processReplacing(effect, io, io, 64);
    EXPECT_EQ(l[63], 0.0f) << "the block ran: its first frames are the chain's latency";

    // Kept so it can be put back at the end: TearDown's close would otherwise be a no-op too, and
    // the plug-in object would never be released.
    void* object = effect->object;
    effect->object = nullptr;
    EXPECT_EQ(dispatch(effect, vst::kEffGetVendorVersion), 0);
    char name[64] = "untouched";
    EXPECT_EQ(dispatch(effect, vst::kEffGetEffectName, 0, 0, name), 0);
    EXPECT_STREQ(name, "untouched");
    // Because this close does nothing, the record can still be used by the calls below.
    EXPECT_EQ(dispatch(effect, vst::kEffClose), 0);
    effect->setParameter(effect, 0, 0.5f);
    EXPECT_EQ(effect->getParameter(effect, 0), 0.0f);
    effect->processReplacing(effect, io, io, 64);
    effect->object = object;
}

}  // namespace
