// oxl::Plugin and the VST glue driven through the effect record, with a recording test plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "TestHost.h"
#include "platform/FloatMode.h"
#include "shell/VstEntry.h"
#include "support/AllocCounter.h"

namespace {

namespace vst = oxl::vst;
using testhost::dispatch;

// Owned by the fixture and filled by the plug-in through a reference, so it must outlive the
// plug-in. TearDown closes the effect while this record still exists.
struct Recorded {
    std::vector<std::string> lifecycle;  // "prepare R B", "reset", "process N"
    std::vector<oxl::MidiEvent> events;
    // Copied with its pointers, which refer to the buffers of a block that has ended. After run()
    // returns, read only the plain values.
    oxl::ProcessContext context;
    // Holds output channel 0 as process() found it on entry: the input when processing in place,
    // zeros when the glue cleared a separate buffer.
    std::vector<float> firstInputSeenInOutput;
    std::vector<std::pair<int, float>> changes;
    // Starts at -1, a value the product below cannot give, so a test can tell that process() ran.
    float productInProcess = -1.0f;
};

// Registers one parameter of each kind used by the tests: 0 continuous, 1 choice, 2 switch, 3
// integer. Tests rely on these positions and use 4 as the first invalid index, so a new parameter
// would change what they check.
class RecordingPlugin final : public oxl::Plugin {
public:
    explicit RecordingPlugin(Recorded& r) : r_(r) {
        effectName_ = "Recording test plug-in with a long name over 32";
        vendorName_ = "Test";
        uniqueId_ = 0x54657374;
        version_ = 7;
        oxl::HostParameter gain;
        gain.id = "gain";
        gain.name = "A parameter name that is far longer than thirty-one characters, and than sixty-three";
        gain.label = "dB";
        // A span of 24 dB with default 3 puts the default at (3 + 12) / 24 = 0.625 on the host's 0
        // to 1 scale.
        gain.minimum = -12.0f;
        gain.maximum = 12.0f;
        gain.defaultValue = 3.0f;
        gain.decimals = 1;
        addParameter(gain);
        // Five choices have indices 0 to 4, so they lie 0.25 apart on the host's scale and "Rock"
        // is plain value 2.
        addParameter(oxl::makeChoiceParameter("style", "Style", {"Hip-Hop", "Pop/R&B", "Rock", "Acoustic", "Spoken"}, 0));
        oxl::HostParameter sw;
        sw.kind = oxl::HostParameter::kSwitch;
        sw.id = "sw";
        sw.name = "Switch";
        addParameter(sw);
        oxl::HostParameter steps;
        steps.kind = oxl::HostParameter::kInteger;
        steps.id = "steps";
        steps.name = "Steps";
        // Fractional limits on purpose, so that the parameter properties test can show how they
        // are turned into integers.
        steps.minimum = -2.7f;
        steps.maximum = 9.9f;
        addParameter(steps);
        // More room than the 1024 events the queue keeps, so storing a full block's events does
        // not grow the vector.
        r_.events.reserve(2048);
        r_.lifecycle.reserve(64);
        r_.changes.reserve(64);
    }
    // Reaches the base class's program list for the tests. A program may hold fewer values than
    // there are parameters.
    void addProgram(std::string name, std::vector<float> values) { programs_.push_back({std::move(name), std::move(values)}); }
    void setOwnText(bool on) { ownText_ = on; }

    void prepare(double rate, std::int32_t block) override {
        r_.lifecycle.push_back("prepare " + std::to_string(static_cast<int>(rate)) + " " + std::to_string(block));
    }
    void reset() override { r_.lifecycle.push_back("reset"); }
    void process(const oxl::ProcessContext& c) override {
        // Logged without a frame count, so tests compare with the bare word.
        r_.lifecycle.emplace_back("process");
        r_.context = c;
        r_.events.assign(c.events, c.events + c.eventCount);
        // Both the array and its first channel may be null, as when a host passes no outputs; the
        // earlier recording is then left as it was.
        if (c.outputs && c.outputs[0]) r_.firstInputSeenInOutput.assign(c.outputs[0], c.outputs[0] + c.frames);
        // The smallest normal float times 0.25 is subnormal, so the result is 0 only when
        // flush-to-zero is active. The volatile operands keep the compiler from working out the
        // product in advance, outside the floating-point mode under test.
        volatile float tiny = std::numeric_limits<float>::min();
        volatile float quarter = 0.25f;
        r_.productInProcess = tiny * quarter;
    }
    void parameterChanged(std::int32_t index, float plain) override { r_.changes.emplace_back(index, plain); }
    // Answers for parameter 0 alone, and only once switched on. Returning false for the rest sends
    // the caller to the record's own text.
    bool formatParameter(std::int32_t index, std::string& text, float plain) override {
        if (!ownText_ || index != 0) return false;
        text = "own " + std::to_string(static_cast<int>(plain));
        return true;
    }

private:
    Recorded& r_;
    bool ownText_ = false;
};

// A quiet variant for the allocation check: process does nothing observable.
class SilentPlugin final : public oxl::Plugin {
public:
    // Does nothing, so any allocation counted around a block comes from the base class or the
    // glue.
    void process(const oxl::ProcessContext&) override {}
};

// Drives the plug-in as a host would, through the effect record, and looks at the result through
// the recording. The plug-in pointer is kept for settings and queries that have no host call.
struct Fixture : ::testing::Test {
    testhost::Host host;
    Recorded rec;
    // Not owning: the unique_ptr is handed to bindEffect, so this pointer must not be used after
    // the effect has been closed.
    RecordingPlugin* plugin = nullptr;
    vst::AEffect* effect = nullptr;

    void SetUp() override {
        auto p = std::make_unique<RecordingPlugin>(rec);
        // The raw pointer has to be taken before the move, which empties p.
        plugin = p.get();
        effect = oxl::bindEffect(std::move(p), testhost::Host::callback);
        ASSERT_NE(effect, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp fails, hence the null check.
        if (effect) dispatch(effect, vst::kEffClose);
    }
    // Outputs start at 9, a value that neither the inputs nor silence contain, so untouched
    // samples can be recognised. The buffers live only for this call.
    void run(std::int32_t frames) {
        std::vector<float> l(static_cast<std::size_t>(frames), 0.5f), r(static_cast<std::size_t>(frames), -0.5f);
        std::vector<float> ol(static_cast<std::size_t>(frames), 9.0f), orr(static_cast<std::size_t>(frames), 9.0f);
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        effect->processReplacing(effect, in, out, frames);
    }
};

// Builds an event list in raw bytes, as its length is known only at run time. The list points into
// storage and bytes, so the object must stay alive and uncopied while the list is in use.
struct MidiList {
    std::vector<vst::MidiEvent> storage;
    std::vector<unsigned char> bytes;
    vst::Events* list = nullptr;
    explicit MidiList(const std::vector<std::pair<int, unsigned char>>& events, bool withJunk = false) {
        // Sized once up front; growing it later would move the events and leave the list's
        // pointers dangling.
        storage.resize(events.size());
        const std::size_t n = events.size() + (withJunk ? 2 : 0);
        // Adds room for n pointers beyond the struct itself, which is enough whatever number of
        // entries the struct already declares.
        bytes.assign(sizeof(vst::Events) + n * sizeof(void*), 0);
        list = reinterpret_cast<vst::Events*>(bytes.data());
        list->numEvents = static_cast<std::int32_t>(n);
        std::size_t k = 0;
        // Junk entries are included in numEvents, so the receiver has to step over a null pointer
        // at the front and a foreign event type at the end.
        if (withJunk) list->events[k++] = nullptr;
        for (std::size_t i = 0; i < events.size(); ++i) {
            storage[i].type = vst::kEventTypeMidi;
            storage[i].byteSize = sizeof(vst::MidiEvent);
            storage[i].deltaFrames = events[i].first;
            storage[i].midiData[0] = static_cast<char>(events[i].second);
            // The first data byte carries the original position, limited to the 7 bits a MIDI data
            // byte may use.
            storage[i].midiData[1] = static_cast<char>(i & 0x7F);
            list->events[k++] = reinterpret_cast<vst::Event*>(&storage[i]);
        }
        if (withJunk) {
            // Static because the list still points to it after the constructor has returned.
            static vst::Event sysex{6, 32, 0, 0, {}};  // not MIDI: skipped
            list->events[k++] = &sysex;
        }
    }
};

TEST_F(Fixture, LazyPrepareUsesStoredBlockSizeThenRaisesIt) {
    // The first block prepares with the stored size of 128 although 300 frames arrive. The larger
    // size is remembered afterwards, without a second prepare.
    run(300);
    ASSERT_GE(rec.lifecycle.size(), 2u);
    EXPECT_EQ(rec.lifecycle[0], "prepare 44100 128");
    EXPECT_EQ(rec.lifecycle[1], "process");
    EXPECT_EQ(plugin->maxBlockSize(), 300);
    run(64);
    EXPECT_EQ(rec.lifecycle.back(), "process");
    EXPECT_EQ(rec.lifecycle.size(), 3u) << "no second prepare without a rate or size change";

    // A new rate only takes effect at the next block or switch-on, where prepare is called with
    // the size raised to 300 earlier.
    dispatch(effect, vst::kEffSetSampleRate, 0, 0, nullptr, 48000.0f);
    run(64);
    EXPECT_EQ(rec.lifecycle[3], "prepare 48000 300");
    // An explicit size replaces the raised one even though it is smaller. Switching on then
    // prepares first and resets second, so entries 5 and 6 must come in that order.
    dispatch(effect, vst::kEffSetBlockSize, 0, 256);
    dispatch(effect, vst::kEffMainsChanged, 0, 1);
    EXPECT_EQ(rec.lifecycle[5], "prepare 48000 256");
    EXPECT_EQ(rec.lifecycle[6], "reset");
    dispatch(effect, vst::kEffMainsChanged, 0, 1);  // prepared: reset only
    EXPECT_EQ(rec.lifecycle.back(), "reset");
    EXPECT_EQ(rec.lifecycle.size(), 8u);
    dispatch(effect, vst::kEffMainsChanged, 0, 0);  // off: nothing
    EXPECT_EQ(rec.lifecycle.size(), 8u);
}

TEST_F(Fixture, MidiQueueSortsStablyClampsAndDrops) {
    // Ten list entries in all, two of them junk. Equal offsets must keep their arrival order: the
    // two at 5 stay 0x90 then 0x80, and the three at 1 stay 0xC0, 0xF2, 0xF1.
    MidiList a({{5, 0x90}, {2, 0x90}, {5, 0x80}, {900, 0xB0}, {-7, 0xF8}, {1, 0xC0}, {1, 0xF2}, {1, 0xF1}},
               true);
    EXPECT_EQ(dispatch(effect, vst::kEffProcessEvents, 0, 0, a.list), 1);
    // The block length sets the upper clamp: with 512 frames, offset 900 becomes 511, and -7
    // becomes 0.
    run(512);
    ASSERT_EQ(rec.events.size(), 8u);
    const int deltas[] = {0, 1, 1, 1, 2, 5, 5, 511};
    const int status[] = {0xF8, 0xC0, 0xF2, 0xF1, 0x90, 0x90, 0x80, 0xB0};
    // Lengths follow the MIDI status byte: one byte for 0xF8, two for 0xC0 and 0xF1, three for the
    // others here.
    const int sizes[] = {1, 2, 3, 2, 3, 3, 3, 3};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(rec.events[i].deltaFrames, deltas[i]) << i;
        EXPECT_EQ(rec.events[i].data[0], status[i]) << i;
        EXPECT_EQ(rec.events[i].size, sizes[i]) << i;
    }
    run(16);
    EXPECT_TRUE(rec.events.empty()) << "events live for exactly one block";

    std::vector<std::pair<int, unsigned char>> many;
    // 1100 events against a queue of 1024, so the last 76 are dropped rather than making the queue
    // grow.
    for (int i = 0; i < 1100; ++i) many.emplace_back(i % 7, 0x90);
    MidiList b(many);
    dispatch(effect, vst::kEffProcessEvents, 0, 0, b.list);
    EXPECT_EQ(plugin->queuedEventCount(), 1024);
    // A null list is accepted and leaves the queue alone, as the full 1024 events in the next
    // block show.
    EXPECT_EQ(dispatch(effect, vst::kEffProcessEvents, 0, 0, nullptr), 1);
    run(64);
    EXPECT_EQ(rec.events.size(), 1024u);
}

TEST_F(Fixture, TransportDefaultsAndPartialTimeInfo) {
    // The test host gives no time info yet, so the block must run with the defaults of 120 BPM and
    // 4/4.
    run(32);
    EXPECT_EQ(rec.context.hasTimeInfo, 0);
    EXPECT_EQ(rec.context.tempo, 120.0);
    EXPECT_EQ(rec.context.timeSigNumerator, 4);
    EXPECT_EQ(rec.context.timeSigDenominator, 4);
    ASSERT_EQ(host.count(vst::kHostGetTime), 1u);
    // A reference into the host's call log, so it must be read before the next block adds calls
    // and may move the log's storage.
    const testhost::Call& call = host.calls.back();
    EXPECT_EQ(call.index, 0);
    EXPECT_EQ(call.value, 0x3E00);
    EXPECT_EQ(call.ptr, nullptr);

    host.answerTime = true;
    host.time = vst::TimeInfo{};
    // Only the tempo is flagged as valid. Position and 7/8 are filled in but must be ignored,
    // leaving 0 and 4/4, while the sample position is taken without a flag.
    host.time.flags = vst::kTimeTempoValid;
    host.time.tempo = 97.0;
    host.time.ppqPos = 33.0;
    host.time.samplePos = 4410.0;
    host.time.timeSigNumerator = 7;
    host.time.timeSigDenominator = 8;
    run(32);
    EXPECT_EQ(rec.context.hasTimeInfo, 1);
    EXPECT_EQ(rec.context.tempoValid, 1);
    EXPECT_EQ(rec.context.tempo, 97.0);
    EXPECT_EQ(rec.context.ppqValid, 0);
    EXPECT_EQ(rec.context.ppqPosition, 0.0);
    EXPECT_EQ(rec.context.samplePosition, 4410.0);
    EXPECT_EQ(rec.context.timeSigNumerator, 4);

    // The flags are now turned round. With the tempo flag gone the context returns to 120, not to
    // the 97 of the block before, so no transport value is carried over.
    host.time.flags = vst::kTimePlaying | vst::kTimeRecording | vst::kTimeCycleActive | vst::kTimePpqValid |
                      vst::kTimeBarsValid | vst::kTimeCyclePosValid | vst::kTimeSigValid;
    host.time.barStartPos = 32.0;
    host.time.cycleStartPos = 8.0;
    host.time.cycleEndPos = 16.0;
    run(32);
    EXPECT_EQ(rec.context.playing, 1);
    EXPECT_EQ(rec.context.recording, 1);
    EXPECT_EQ(rec.context.cycleActive, 1);
    EXPECT_EQ(rec.context.tempo, 120.0) << "tempo not valid";
    EXPECT_EQ(rec.context.ppqPosition, 33.0);
    EXPECT_EQ(rec.context.barStartPosition, 32.0);
    EXPECT_EQ(rec.context.cycleStart, 8.0);
    EXPECT_EQ(rec.context.cycleEnd, 16.0);
    EXPECT_EQ(rec.context.timeSigNumerator, 7);
    EXPECT_EQ(rec.context.timeSigDenominator, 8);
}

TEST_F(Fixture, OutputsClearedUnlessInPlaceAndNullChannelsSkipped) {
    std::vector<float> l(64, 0.25f), r(64, -0.25f), o(64, 7.0f);
    float* in[2] = {l.data(), r.data()};
    // Same buffers as the inputs. Clearing them here would wipe out the signal before process()
    // could read it, so the glue has to compare pointers first.
    float* inPlace[2] = {l.data(), r.data()};
    effect->processReplacing(effect, in, inPlace, 64);
    EXPECT_EQ(rec.firstInputSeenInOutput, std::vector<float>(64, 0.25f)) << "in-place input kept";

    float* separate[2] = {o.data(), nullptr};  // null channel 1 counts as a missing output
    effect->processReplacing(effect, in, separate, 64);
    EXPECT_EQ(rec.firstInputSeenInOutput, std::vector<float>(64, 0.0f)) << "separate output silenced";

    // These two calls have no value check of their own; the test is that they return normally.
    effect->processReplacing(effect, nullptr, separate, 64);  // null inputs: no inputs
    effect->processReplacing(effect, in, nullptr, 64);        // null outputs: nothing written
    const std::size_t before = rec.lifecycle.size();
    effect->processReplacing(effect, in, inPlace, 0);  // no frames: no call
    EXPECT_EQ(rec.lifecycle.size(), before);
}

TEST_F(Fixture, FlushToZeroInsideBlockCallersModeAfter) {
    const auto outer = oxl::readFloatMode();
    // Flush-to-zero is switched off beforehand, so a product of 0 can only come from the mode set
    // inside the block.
    oxl::writeFloatMode(outer & ~oxl::flushToZeroBits());
    // Only the control bits are compared, because ordinary arithmetic in the block may change the
    // status flags of the same register.
    const auto callers = oxl::floatControlBits(oxl::readFloatMode());
    run(16);
    const auto after = oxl::floatControlBits(oxl::readFloatMode());
    // Restored before the checks, so that later code in this thread runs in the mode it had before
    // the test.
    oxl::writeFloatMode(outer);
    EXPECT_EQ(rec.productInProcess, 0.0f) << "subnormal product inside process";
    EXPECT_EQ(after, callers);
}

TEST_F(Fixture, ReloadFlagResetsBeforeNextBlock) {
    plugin->addProgram("First", {6.0f, 3.0f, 1.0f});
    // One value for four parameters: selecting this program must report exactly one change and
    // leave the other parameters alone.
    plugin->addProgram("Second", {-6.0f});
    // Gets the lazy prepare out of the way, so that the cleared log shows only what the program
    // change causes.
    run(16);
    rec.lifecycle.clear();
    rec.changes.clear();
    // The values change at once, before any block runs, while the reset waits for the next block
    // and comes ahead of its process call.
    dispatch(effect, vst::kEffSetProgram, 0, 1);
    EXPECT_EQ(dispatch(effect, vst::kEffGetProgram), 1);
    ASSERT_EQ(rec.changes.size(), 1u);
    EXPECT_FLOAT_EQ(rec.changes[0].second, -6.0f);
    run(16);
    ASSERT_EQ(rec.lifecycle.size(), 2u);
    EXPECT_EQ(rec.lifecycle[0], "reset");
    EXPECT_EQ(rec.lifecycle[1], "process");

    dispatch(effect, vst::kEffSetProgram, 0, 5);  // outside the list: nothing
    EXPECT_EQ(dispatch(effect, vst::kEffGetProgram), 1);
    char name[64];
    dispatch(effect, vst::kEffGetProgramName, 0, 0, name);
    EXPECT_STREQ(name, "Second");
    EXPECT_EQ(dispatch(effect, vst::kEffGetProgramNameIndexed, 0, 0, name), 1);
    EXPECT_STREQ(name, "First");
    EXPECT_EQ(dispatch(effect, vst::kEffGetProgramNameIndexed, 2, 0, name), 0);
}

TEST_F(Fixture, BoundedTextsNeverPassTheirBound) {
    char buf[96];
    // A fill character makes any write past the bound visible.
    std::memset(buf, '#', sizeof buf);
    dispatch(effect, vst::kEffGetParamName, 0, 0, buf);
    // 31 characters and a terminator at position 31, so position 32 must still hold the fill.
    EXPECT_EQ(std::strlen(buf), 31u);
    EXPECT_EQ(std::string(buf), std::string("A parameter name that is far longer").substr(0, 31));
    EXPECT_EQ(buf[32], '#');

    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(dispatch(effect, vst::kEffGetEffectName, 0, 0, buf), 1);
    // The effect name has a bound one larger than parameter names: 32 characters, with the
    // terminator at position 32.
    EXPECT_EQ(std::strlen(buf), 32u);
    EXPECT_EQ(buf[33], '#');
    EXPECT_EQ(dispatch(effect, vst::kEffGetEffectName, 0, 0, nullptr), 1);

    // Indices -1 and 4 lie just outside the four parameters. Like the null buffer, they must leave
    // the text untouched.
    for (int op : {vst::kEffGetParamName, vst::kEffGetParamLabel, vst::kEffGetParamDisplay}) {
        std::memset(buf, '#', sizeof buf);
        dispatch(effect, op, -1, 0, buf);
        dispatch(effect, op, 4, 0, buf);
        dispatch(effect, op, 0, 0, nullptr);
        EXPECT_EQ(buf[0], '#') << op;
    }
}

TEST_F(Fixture, ParameterDisplayAsksTheOverrideFirst) {
    char buf[64];
    // The default of 3 with one decimal, formatted by the record because the override is still
    // off.
    dispatch(effect, vst::kEffGetParamDisplay, 0, 0, buf);
    EXPECT_STREQ(buf, "3.0");
    plugin->setOwnText(true);
    dispatch(effect, vst::kEffGetParamDisplay, 0, 0, buf);
    EXPECT_STREQ(buf, "own 3");
    // The override declines index 1, so the choice text appears even while own texts are switched
    // on.
    dispatch(effect, vst::kEffGetParamDisplay, 1, 0, buf);
    EXPECT_STREQ(buf, "Hip-Hop");
    dispatch(effect, vst::kEffGetParamLabel, 0, 0, buf);
    EXPECT_STREQ(buf, "dB");
}

TEST_F(Fixture, StringToParameter) {
    EXPECT_EQ(dispatch(effect, vst::kEffString2Parameter, 1, 0, const_cast<char*>("Rock")), 1);
    EXPECT_EQ(plugin->plainValue(1), 2.0f);
    EXPECT_EQ(dispatch(effect, vst::kEffString2Parameter, 1, 0, const_cast<char*>("Hip-Hop")), 1);
    EXPECT_EQ(plugin->plainValue(1), 0.0f);
    // Leaves the choice at 2 rather than the default 0, so that a failed match which wrongly
    // resets the value would be noticed.
    dispatch(effect, vst::kEffString2Parameter, 1, 0, const_cast<char*>("Rock"));
    EXPECT_EQ(dispatch(effect, vst::kEffString2Parameter, 1, 0, const_cast<char*>("rock")), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffString2Parameter, 1, 0, const_cast<char*>("Rock ")), 0);
    EXPECT_EQ(plugin->plainValue(1), 2.0f) << "no match changes nothing";

    // Leading blanks and a trailing unit are accepted for numeric parameters, unlike for choices,
    // where the text must match exactly.
    EXPECT_EQ(dispatch(effect, vst::kEffString2Parameter, 0, 0, const_cast<char*>("  12.5dB")), 0 + 1);
    EXPECT_FLOAT_EQ(plugin->plainValue(0), 12.0f) << "clamped to the range";
    EXPECT_EQ(dispatch(effect, vst::kEffString2Parameter, 0, 0, const_cast<char*>("-6.5 dB")), 1);
    EXPECT_FLOAT_EQ(plugin->plainValue(0), -6.5f);
    EXPECT_EQ(dispatch(effect, vst::kEffString2Parameter, 0, 0, const_cast<char*>("loud")), 0);
    EXPECT_FLOAT_EQ(plugin->plainValue(0), -6.5f);
    EXPECT_EQ(dispatch(effect, vst::kEffString2Parameter, 0, 0, nullptr), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffString2Parameter, 9, 0, const_cast<char*>("1")), 0);
    // "nan" parses, but a non-finite plain value takes the parameter's default.
    EXPECT_EQ(dispatch(effect, vst::kEffString2Parameter, 0, 0, const_cast<char*>("nan")), 1);
    EXPECT_FLOAT_EQ(plugin->plainValue(0), 3.0f);
}

TEST_F(Fixture, SetAndGetParameter) {
    rec.changes.clear();
    // 0.75 of the 24 dB span from -12 gives -12 + 18 = 6 dB, the plain value reported to the
    // plug-in.
    effect->setParameter(effect, 0, 0.75f);
    EXPECT_EQ(effect->getParameter(effect, 0), 0.75f);
    ASSERT_EQ(rec.changes.size(), 1u);
    EXPECT_FLOAT_EQ(rec.changes[0].second, 6.0f);
    effect->setParameter(effect, 0, 1.5f);
    EXPECT_EQ(effect->getParameter(effect, 0), 1.0f);
    effect->setParameter(effect, 0, -2.0f);
    EXPECT_EQ(effect->getParameter(effect, 0), 0.0f);
    // Finite values outside 0 to 1 are clamped to the nearer end, but NaN and both infinities fall
    // back to the default instead.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        effect->setParameter(effect, 0, bad);
        EXPECT_FLOAT_EQ(effect->getParameter(effect, 0), 0.625f) << "default 3 dB of -12..12";
        EXPECT_FLOAT_EQ(rec.changes.back().second, 3.0f);
    }
    // The change count is taken here because invalid indices must not reach parameterChanged at
    // all.
    const std::size_t n = rec.changes.size();
    effect->setParameter(effect, -1, 0.5f);
    effect->setParameter(effect, 4, 0.5f);
    EXPECT_EQ(rec.changes.size(), n);
    EXPECT_EQ(effect->getParameter(effect, 4), 0.0f);
    EXPECT_EQ(effect->getParameter(effect, -1), 0.0f);
    EXPECT_EQ(host.count(vst::kHostAutomate), 0u) << "the host is not called back";
}

TEST_F(Fixture, ParameterPropertiesAndAutomation) {
    vst::ParameterProperties props;
    // Filled with a non-zero pattern so that the zero in categoryLabel, a field this parameter
    // does not set, proves that the record is cleared first.
    std::memset(&props, 0x5A, sizeof props);
    ASSERT_EQ(dispatch(effect, vst::kEffGetParameterProperties, 1, 0, &props), 1);
    EXPECT_EQ(props.flags, 0x0A);
    // A choice is reported as an integer from 0 to the number of choices less one, here 4.
    EXPECT_EQ(props.minInteger, 0);
    EXPECT_EQ(props.maxInteger, 4);
    EXPECT_EQ(props.stepInteger, 1);
    EXPECT_EQ(props.largeStepInteger, 1);
    EXPECT_STREQ(props.label, "Style");
    EXPECT_EQ(props.categoryLabel[0], 0) << "record zeroed";

    ASSERT_EQ(dispatch(effect, vst::kEffGetParameterProperties, 3, 0, &props), 1);
    EXPECT_EQ(props.minInteger, -2) << "truncated towards zero";
    EXPECT_EQ(props.maxInteger, 9);
    ASSERT_EQ(dispatch(effect, vst::kEffGetParameterProperties, 2, 0, &props), 1);
    EXPECT_EQ(props.flags, 0x01);
    ASSERT_EQ(dispatch(effect, vst::kEffGetParameterProperties, 0, 0, &props), 1);
    EXPECT_EQ(props.flags, 0);
    // The same long name is cut at two bounds: 7 characters for the short label and 63 for the
    // full one.
    EXPECT_STREQ(props.shortLabel, "A param");
    EXPECT_EQ(std::strlen(props.label), 63u);
    EXPECT_EQ(dispatch(effect, vst::kEffGetParameterProperties, 4, 0, &props), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffGetParameterProperties, 0, 0, nullptr), 0);

    EXPECT_EQ(dispatch(effect, vst::kEffCanBeAutomated, 0), 1);
    EXPECT_EQ(dispatch(effect, vst::kEffCanBeAutomated, 9), 0);
}

TEST_F(Fixture, ChunkRoundTripAndRejects) {
    effect->setParameter(effect, 0, 0.25f);
    effect->setParameter(effect, 1, 0.75f);
    void* data = nullptr;
    const auto size = dispatch(effect, vst::kEffGetChunk, 0, 0, &data);
    ASSERT_GT(size, 12);
    ASSERT_NE(data, nullptr);
    // Copied into a buffer of the test's own, which can be cut and altered and does not depend on
    // the plug-in's memory staying as it is.
    std::vector<std::uint8_t> saved(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    EXPECT_EQ(std::memcmp(saved.data(), "OXLP", 4), 0);
    EXPECT_EQ(saved[4], 2);
    EXPECT_EQ(saved[8], 4);
    EXPECT_EQ(dispatch(effect, vst::kEffGetChunk, 0, 0, nullptr), 0);

    // Moves both values away from the saved ones, so that a chunk load which did nothing would
    // fail the checks below.
    effect->setParameter(effect, 0, 1.0f);
    effect->setParameter(effect, 1, 0.0f);
    run(8);
    // Cleared after a block, so the first new entry must be the reset that follows loading a
    // chunk.
    rec.lifecycle.clear();
    EXPECT_EQ(dispatch(effect, vst::kEffSetChunk, 0, static_cast<std::intptr_t>(saved.size()), saved.data()), 1);
    EXPECT_EQ(effect->getParameter(effect, 0), 0.25f);
    EXPECT_EQ(effect->getParameter(effect, 1), 0.75f);
    run(8);
    ASSERT_FALSE(rec.lifecycle.empty());
    EXPECT_EQ(rec.lifecycle[0], "reset");

    // One byte less than the 12-byte header, and then a null pointer with a plausible size: both
    // must be refused.
    EXPECT_EQ(dispatch(effect, vst::kEffSetChunk, 0, 11, saved.data()), 0);
    EXPECT_EQ(dispatch(effect, vst::kEffSetChunk, 0, 100, nullptr), 0);
    std::vector<std::uint8_t> bad = saved;
    bad[0] = 'X';
    EXPECT_EQ(dispatch(effect, vst::kEffSetChunk, 0, static_cast<std::intptr_t>(bad.size()), bad.data()), 0);
    // Truncated inside the second record: the first applies, the answer is 0.
    effect->setParameter(effect, 0, 1.0f);
    // The header of 12 bytes plus 13 for the "gain" record make 25. Passing 28 bytes stops inside
    // the next record. Records take effect as they are read, so a failed load is not rolled back
    // and parameter 0 returns to 0.25.
    const std::size_t firstRecord = 12 + 1 + 4 + 4 + 4;
    EXPECT_EQ(dispatch(effect, vst::kEffSetChunk, 0, static_cast<std::intptr_t>(firstRecord + 3), saved.data()), 0);
    EXPECT_EQ(effect->getParameter(effect, 0), 0.25f);
}

// Construction that throws (here: a worker thread that cannot start) must not unwind into the host.
class ThrowingPlugin final : public oxl::Plugin {
public:
    // A constructor that throws does not get its destructor run, but the base class and the
    // members already built are destroyed, so the buffer is still released.
    ThrowingPlugin() : buffer_(1 << 16) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread constructor failed"); }
    void process(const oxl::ProcessContext&) override {}

private:
    std::vector<float> buffer_;  // built before the throw; the leak check sees it released
};

TEST(PluginBase, EntryCatchesConstructionFailure) {
    testhost::Host host;
    // The factory is passed in rather than a finished plug-in, so that construction happens inside
    // createEffect, where the exception can be caught and turned into a null effect.
    EXPECT_EQ(oxl::createEffect(testhost::Host::callback, [] { return std::unique_ptr<oxl::Plugin>(std::make_unique<ThrowingPlugin>()); }),
              nullptr);
    EXPECT_EQ(host.count(vst::kHostVersion), 1u);
    host.versionAnswer = 0;
    bool built = false;
    // The factory lambda has no captures, so it reaches the flag through a static pointer, which
    // can be named without one.
    static bool* builtFlag = &built;
    EXPECT_EQ(oxl::createEffect(testhost::Host::callback, [] {
                  *builtFlag = true;
                  return std::unique_ptr<oxl::Plugin>(std::make_unique<SilentPlugin>());
              }),
              nullptr);
    EXPECT_FALSE(built) << "a version-0 host gets nothing built";
}

TEST(PluginBase, BlockCallDoesNotAllocate) {
    testhost::Host host;
    host.answerTime = true;
    // With time info answered, the counted blocks also go through the code that reads the host's
    // transport.
    host.time.flags = vst::kTimeTempoValid;
    host.time.tempo = 100.0;
    vst::AEffect* effect = oxl::bindEffect(std::make_unique<SilentPlugin>(), testhost::Host::callback);
    ASSERT_NE(effect, nullptr);
    std::vector<float> l(256, 0.1f), r(256, 0.1f), ol(256), orr(256);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    effect->processReplacing(effect, in, out, 256);  // lazy prepare may allocate
    // Queued before counting starts, with offsets out of order, so the first counted block has
    // events to sort and deliver.
    MidiList events({{3, 0x90}, {1, 0x80}});
    dispatch(effect, vst::kEffProcessEvents, 0, 0, events.list);
    {
        // The counter's scope covers the block calls but not closing the effect, which is free to
        // touch the heap.
        test::AllocCounter allocs;
        for (int i = 0; i < 8; ++i) effect->processReplacing(effect, in, out, 256);
        EXPECT_EQ(allocs.count(), 0u);
    }
    // There is no fixture here to close the effect, so the test does it itself.
    dispatch(effect, vst::kEffClose);
}

}  // namespace
