// The saved state through the entry point: the host chunk's layout, round trips, rejections, older
// and damaged records, the extra state's one-step commit, the take a load cancels, and a seeded
// mutation run of damaged chunks (run under ASan/UBSan in CI).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "design/LevelEstimates.h"
#include "design/StyleDesign.h"
#include "platform/MonotonicClock.h"
#include "shell/ExtraState.h"
#include "support/Signals.h"
#include "support/DefaultSettings.h"
#include "tools/vsthost/ChunkFuzz.h"

namespace {

using Access = oxl::FenoForOxlTestAccess;
using Bytes = std::vector<std::uint8_t>;
using oxl::TakeRecorder;
using testhost::OpenPlugin;
namespace vst = oxl::vst;
namespace cs = qm::cs;

Bytes chunkOf(OpenPlugin& p) {
    void* data = nullptr;
    const auto size = testhost::dispatch(p.effect, vst::kEffGetChunk, 0, 0, &data);
    const auto* b = static_cast<const std::uint8_t*>(data);
    return Bytes(b, b + size);
}
std::intptr_t load(OpenPlugin& p, const void* data, std::size_t size) {
    return testhost::dispatch(p.effect, vst::kEffSetChunk, 0, static_cast<std::intptr_t>(size), const_cast<void*>(data));
}
std::intptr_t load(OpenPlugin& p, const Bytes& c) { return load(p, c.data(), c.size()); }

std::vector<float> values(OpenPlugin& p) {
    std::vector<float> v;
    for (int i = 0; i < p.effect->numParams; ++i) v.push_back(p.effect->getParameter(p.effect, i));
    return v;
}
bool sameBits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

std::int32_t indexOf(OpenPlugin& p, const char* id) { return p.fx->findParameter(id, std::strlen(id)); }

// An extra-state record written field by field.
struct Extra {
    Bytes b;
    Extra& tag(const char* t) {
        oxl::le::putTag(b, t);
        return *this;
    }
    Extra& u32(std::uint32_t v) {
        oxl::le::putU32(b, v);
        return *this;
    }
    Extra& f32(float v) {
        oxl::le::putF32(b, v);
        return *this;
    }
    Extra& floats(const float* v, int n) {
        for (int i = 0; i < n; ++i) f32(v[i]);
        return *this;
    }
    Extra& block(const qm::ChainSettings& s, int n = qm::ChainSettings::kCount) { return floats(s.v, n); }
    // The header of a current record.
    static Extra header(std::uint32_t mask, std::uint32_t blockFloats = qm::ChainSettings::kCount) {
        Extra e;
        e.tag("2POF").u32(blockFloats).u32(mask);
        return e;
    }
};

// A valid style design, marked by its tempo float so slots can be told apart.
qm::ChainSettings design(int style, float mark) {
    qm::ChainSettings s;
    qm::defaultDesign(style, 2, 120.0, 1.0f, s);
    s[cs::kDesignTempoBpm] = mark;
    return s;
}
using test::defaults;
bool sameBlock(const qm::ChainSettings& a, const qm::ChainSettings& b) { return std::memcmp(a.v, b.v, sizeof a.v) == 0; }

qm::ToneProfile tone(float base) {
    qm::ToneProfile t;
    qm::ToneProfile::setDefaults(t);
    t[0] = 1.0f;
    for (int i = qm::ToneProfile::kLevels; i < qm::ToneProfile::kMarks; ++i) t[i] = base - 0.5f * static_cast<float>(i);
    return t;
}
qm::LearnedProfile profile(float level) {
    qm::LearnedProfile l = qm::LearnedProfile::empty();
    l[qm::LearnedProfile::kLevelerLevel] = level;
    l[qm::LearnedProfile::kPitch] = 180.0f;
    return l;
}

// A complete current record: slots 0 and 2, a tone profile, a valid live block with keys, a learned
// profile and the design section.
Extra fullRecord() {
    Extra e = Extra::header(0x5);
    e.block(design(0, 101.0f)).block(design(2, 103.0f));
    const qm::ToneProfile t = tone(-20.0f);
    e.u32(qm::ToneProfile::kCount).floats(t.v, qm::ToneProfile::kCount);
    e.u32(1).block(design(1, 200.0f)).u32(1).u32(7).u32(9).u32(4060301);
    const qm::LearnedProfile l = profile(-17.0f);
    e.u32(qm::LearnedProfile::kCount).floats(l.values.data(), qm::LearnedProfile::kCount);
    e.tag("3TOF").f32(0.8f).f32(1.0f);
    return e;
}

struct State : ::testing::Test {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    void SetUp() override { Access::stopHousekeeping(fx); }

    // This instance's parameter records with `extra` as the extra state.
    Bytes withExtra(const Bytes& extra) {
        Bytes c = chunkOf(p);
        EXPECT_TRUE(chunkfuzz::withExtraState(c, extra));
        return c;
    }
    qm::ChainSettings slot(int k) {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        return fx.designs().slots[k];
    }
    std::int32_t baseline(int s) const { return fx.worker().editBaselines[s].load(); }
    std::int32_t counter(int s) const { return fx.worker().editCounters[s].load(); }
};

// ---- the host chunk ----

TEST_F(State, FreshChunkLayout) {
    const Bytes c = chunkOf(p);
    const std::uint8_t head[] = {0x4F, 0x58, 0x4C, 0x50, 0x02, 0x00, 0x00, 0x00, 0xFA, 0x01, 0x00, 0x00};
    ASSERT_GT(c.size(), sizeof head);
    EXPECT_EQ(0, std::memcmp(c.data(), head, sizeof head));
    ASSERT_EQ(c[12], 6);
    EXPECT_EQ(std::string(c.begin() + 13, c.begin() + 19), "output");
    EXPECT_TRUE(sameBits(oxl::le::getF32(&c[19]), 0.0f));
    EXPECT_TRUE(sameBits(oxl::le::getF32(&c[23]), 0.5f));

    // Walk the records to the extra state, then its fields to the end.
    std::size_t pos = 12;
    for (int r = 0; r < 506; ++r) pos += 1 + c[pos] + 8;
    ASSERT_LE(pos + 4, c.size());
    const std::uint32_t extraSize = oxl::le::getU32(&c[pos]);
    pos += 4;
    ASSERT_EQ(extraSize, c.size() - pos);
    EXPECT_EQ(std::string(c.begin() + static_cast<long>(pos), c.begin() + static_cast<long>(pos) + 4), "2POF");
    EXPECT_EQ(oxl::le::getU32(&c[pos + 4]), 685u);
    EXPECT_EQ(oxl::le::getU32(&c[pos + 8]), 0u);  // no design yet
    pos += 12;
    EXPECT_EQ(oxl::le::getU32(&c[pos]), 112u);
    qm::ToneProfile t;
    qm::ToneProfile::setDefaults(t);
    for (int i = 0; i < 112; ++i) EXPECT_TRUE(sameBits(oxl::le::getF32(&c[pos + 4 + 4 * i]), t[i])) << i;
    pos += 4 + 4 * 112;
    EXPECT_EQ(oxl::le::getU32(&c[pos]), 0u);  // no valid live block
    pos += 4;
    EXPECT_EQ(oxl::le::getU32(&c[pos]), 213u);
    const qm::LearnedProfile empty = qm::LearnedProfile::empty();
    for (int i = 0; i < 213; ++i) EXPECT_TRUE(sameBits(oxl::le::getF32(&c[pos + 4 + 4 * i]), empty[i])) << i;
    pos += 4 + 4 * 213;
    ASSERT_EQ(c.size() - pos, 12u);
    EXPECT_EQ(std::string(c.begin() + static_cast<long>(pos), c.begin() + static_cast<long>(pos) + 4), "3TOF");
    EXPECT_TRUE(sameBits(oxl::le::getF32(&c[pos + 4]), 0.5f));
    EXPECT_TRUE(sameBits(oxl::le::getF32(&c[pos + 8]), 1.0f));
}

TEST_F(State, PresetBeforeAnyTakeAddsTheLiveBlockAndItsKeys) {
    const Bytes before = chunkOf(p);
    p.setPlain(indexOf(p, "eq_preset"), 1.0f);
    Access::pass(fx, oxl::monotonicMs());
    const Bytes c = chunkOf(p);
    ASSERT_EQ(c.size(), before.size() + 2756);

    // Past the parameter records, the extra state's header and the tone profile: the live section.
    std::size_t pos = 12;
    for (int r = 0; r < 506; ++r) pos += 1 + c[pos] + 8;
    pos += 4 + 12 + 4 + 4 * 112;
    ASSERT_LE(pos + 4 + 4 * (qm::ChainSettings::kCount + 4), c.size());
    EXPECT_EQ(oxl::le::getU32(&c[pos]), 1u);
    pos += 4;
    std::lock_guard<std::mutex> lock(fx.settingsMutex());
    const qm::ChainSettings& live = fx.liveBlock().block;
    EXPECT_EQ(live[cs::kEqPreset], 1.0f);
    for (int i = 0; i < qm::ChainSettings::kCount; ++i)
        ASSERT_TRUE(sameBits(oxl::le::getF32(&c[pos + 4 * static_cast<std::size_t>(i)]), live[i])) << "float " << i;
    pos += 4 * qm::ChainSettings::kCount;
    const std::uint32_t keys[] = {0, 1, 0, 4060301};  // style slot, EQ preset, FX preset, intent code
    for (int k = 0; k < 4; ++k) EXPECT_EQ(oxl::le::getU32(&c[pos + 4 * static_cast<std::size_t>(k)]), keys[k]) << k;
}

TEST(StateRoundTrip, EveryParameterBitForBitAndTheSameChunkAfterRunning) {
    OpenPlugin a, b;
    const struct {
        const char* id;
        float plain;
    } edits[] = {
        {"output", -3.3f},      {"style", 3.0f},        {"tone", 77.7f},       {"eq_on", 0.0f},
        {"eq_preset", 17.0f},   {"delaytime", 5.0f},    {"s_gate_ratio", 7.3f}, {"s_gate_rel", 555.0f},
        {"stut_s3", 1.0f},      {"stut_s7", 1.0f},      {"tune_n_e", 1.0f},    {"tune_n_a", 1.0f},
        {"engine", 2.0f},
    };
    for (const auto& e : edits) {
        const std::int32_t i = indexOf(a, e.id);
        ASSERT_GE(i, 0) << e.id;
        a.setPlain(i, e.plain);
    }
    const Bytes saved = chunkOf(a);
    ASSERT_EQ(load(b, saved), 1);
    const std::vector<float> va = values(a), vb = values(b);
    ASSERT_EQ(va.size(), 506u);
    // The read-outs follow each instance's own threads (the engine in use switches after its settle).
    for (std::size_t i = 0; i < va.size(); ++i) {
        if (oxl::isReadOutHost(static_cast<std::int32_t>(i))) continue;
        EXPECT_TRUE(sameBits(va[i], vb[i])) << i << " " << a.fx->parameter(static_cast<int>(i)).id;
    }

    // Half a second of the same (silent) input on both, in real time for the worker threads; then
    // both chunks agree once each instance's threads have caught up (they run at their own pace).
    const auto start = std::chrono::steady_clock::now();
    const std::vector<float> silence(22050, 0.0f);
    a.run(silence, 512);
    b.run(silence, 512);
    std::this_thread::sleep_until(start + testhost::scaledMs(500));
    EXPECT_TRUE(testhost::within(60000, [&] { return chunkOf(a) == chunkOf(b); }));
}

TEST_F(State, RejectedChunksChangeNothing) {
    p.setPlain(oxl::kListenHost, 1.0f);  // a change the baseline has not seen
    const std::vector<float> before = values(p);
    const Bytes chunk = chunkOf(p);
    const std::int32_t listenBaseline = baseline(qm::kEditListen);
    Bytes wrongMagic = chunk;
    wrongMagic[3] = 'Q';

    EXPECT_EQ(load(p, nullptr, 100), 0);
    EXPECT_EQ(load(p, chunk.data(), 11), 0);
    EXPECT_EQ(load(p, wrongMagic), 0);
    EXPECT_EQ(values(p), before);
    EXPECT_EQ(baseline(qm::kEditListen), listenBaseline);
    EXPECT_TRUE(chunkOf(p) == chunk);

    // The header alone is a valid chunk of no records, still a state load.
    const Bytes header(chunk.begin(), chunk.begin() + 8);
    Bytes empty = header;
    empty.insert(empty.end(), {0, 0, 0, 0});
    EXPECT_EQ(load(p, empty), 1);
    EXPECT_EQ(values(p), before);
    EXPECT_EQ(baseline(qm::kEditListen), counter(qm::kEditListen));
}

// A record count no version writes (a corrupt word, up to 4e9) is rejected before any record is read:
// a chunk of millions of records is not walked to its end. A later version's added parameters (several
// times ours) still load, their unknown ids skipped.
TEST_F(State, RecordCountBeyondAnyVersionIsRejectedBeforeAnyRecord) {
    const auto count = static_cast<std::uint32_t>(p.effect->numParams);
    const std::int32_t output = indexOf(p, "output");
    Bytes records;
    const auto record = [&records](const char* id, float plain, float normalized) {
        records.push_back(static_cast<std::uint8_t>(std::strlen(id)));
        records.insert(records.end(), id, id + std::strlen(id));
        oxl::le::putF32(records, plain);
        oxl::le::putF32(records, normalized);
    };
    const auto chunk = [&records](std::uint32_t stated) {
        Bytes c;
        oxl::le::putTag(c, "OXLP");
        oxl::le::putU32(c, 2);
        oxl::le::putU32(c, stated);
        c.insert(c.end(), records.begin(), records.end());
        oxl::le::putU32(c, 0);
        return c;
    };
    // A million records of ids no version has (13 MiB), then "output" at +6 dB.
    for (int r = 0; r < 1000000; ++r) record("unknown", 0.0f, 0.0f);
    record("output", 6.0f, 0.75f);
    const std::vector<float> before = values(p);
    for (const std::uint32_t stated : {0xFFFFFFFFu, 1000001u, 4 * count + 1}) {
        EXPECT_EQ(load(p, chunk(stated)), 0) << stated;
        EXPECT_EQ(values(p), before) << stated;
    }

    // Four times our parameter count: loads, the last record applied.
    records.clear();
    for (std::uint32_t r = 0; r + 1 < 4 * count; ++r) record(r % 2 ? "later_parameter" : "unknown", 1.0f, 1.0f);
    record("output", 6.0f, 0.75f);
    EXPECT_EQ(load(p, chunk(4 * count)), 1);
    EXPECT_EQ(p.effect->getParameter(p.effect, output), 0.75f);
}

// The id lookup against a plain scan (the first parameter with the id wins): every id, and each cut
// short and lengthened by a byte.
TEST_F(State, IdLookupMatchesAPlainScan) {
    const auto scan = [&](const std::string& id) {
        for (std::int32_t i = 0; i < p.effect->numParams; ++i)
            if (fx.parameter(i).id == id) return i;
        return -1;
    };
    for (std::int32_t i = 0; i < p.effect->numParams; ++i) {
        const std::string& id = fx.parameter(i).id;
        for (const std::string& probe : {id, id.substr(0, id.size() - 1), id + "x", std::string()})
            EXPECT_EQ(fx.findParameter(probe.data(), probe.size()), scan(probe)) << '"' << probe << '"';
    }
}

// Version-1 records: id and plain value only.
Bytes versionOneChunk(std::initializer_list<std::pair<const char*, float>> records) {
    Bytes c;
    oxl::le::putTag(c, "OXLP");
    oxl::le::putU32(c, 1);
    oxl::le::putU32(c, static_cast<std::uint32_t>(records.size()));
    for (const auto& [id, plain] : records) {
        c.push_back(static_cast<std::uint8_t>(std::strlen(id)));
        c.insert(c.end(), id, id + std::strlen(id));
        oxl::le::putF32(c, plain);
    }
    return c;
}

TEST_F(State, VersionOneRecordsUnknownIdsAndAbsentParameters) {
    const std::int32_t tone = indexOf(p, "tone");
    p.setPlain(tone, 120.0f);
    const float toneBefore = p.effect->getParameter(p.effect, tone);
    const Bytes c = versionOneChunk({{"output", -6.0f}, {"no_such_parameter", 3.0f}, {"style", 2.0f}});
    ASSERT_EQ(load(p, c), 1);
    EXPECT_EQ(p.effect->getParameter(p.effect, 0), 0.25f);
    EXPECT_EQ(fx.parameterInt(oxl::kStyleHost), 2);
    EXPECT_EQ(p.effect->getParameter(p.effect, tone), toneBefore);
}

TEST_F(State, NormalisedValueThatDisagreesWithThePlainOneLoses) {
    Bytes c = chunkOf(p);
    // "output" (first record): plain +6 dB, stored normalised 0.5 (0 dB).
    const float plain = 6.0f;
    std::memcpy(&c[19], &plain, 4);
    ASSERT_EQ(load(p, c), 1);
    EXPECT_EQ(p.effect->getParameter(p.effect, 0), 0.75f);
}

TEST_F(State, RecordListCutInsideTheFifthRecordAppliesTheFirstFourOnly) {
    OpenPlugin other;
    for (int i : {0, 4, 5, 6, 7}) other.setPlain(i, other.fx->parameter(i).minimum);
    Bytes c = chunkOf(other);
    std::size_t fifth = 12;
    for (int r = 0; r < 4; ++r) fifth += 1 + c[fifth] + 8;
    c.resize(fifth + 3);  // inside the fifth record's id

    p.setPlain(oxl::kListenHost, 1.0f);
    const std::vector<float> before = values(p);
    const std::int32_t listenBaseline = baseline(qm::kEditListen);
    const std::uint32_t live = Access::liveCounter(fx);
    EXPECT_EQ(load(p, c), 0);
    const std::vector<float> after = values(p), theirs = values(other);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(after[static_cast<std::size_t>(i)], theirs[static_cast<std::size_t>(i)]) << i;
    for (std::size_t i = 4; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
    // Nothing after the bad record: no extra state, no baseline refresh.
    EXPECT_EQ(baseline(qm::kEditListen), listenBaseline);
    EXPECT_EQ(Access::liveCounter(fx), live);
}

TEST_F(State, ExtraStateLengthBeyondTheChunkIsIgnored) {
    for (const std::uint32_t stated : {0xFFFFFFFFu, 0xFFFFFFF0u, 0x80000000u}) {
        Bytes c = withExtra(fullRecord().b);
        const std::size_t at = c.size() - fullRecord().b.size() - 4;
        for (int k = 0; k < 4; ++k) c[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(stated >> (8 * k));
        const std::uint32_t live = Access::liveCounter(fx);
        EXPECT_EQ(load(p, c), 1) << stated;
        EXPECT_EQ(Access::liveCounter(fx), live) << stated;
        EXPECT_FALSE(slot(0).valid()) << stated;
    }
}

// ---- the extra state ----

TEST_F(State, FullRecordIsCommittedInOneStep) {
    auto& w = fx.worker();
    w.takeReady.store(1);
    w.matchRequest.store(1);
    fx.designs().failedMask.store(0x3);
    fx.designs().failureMs.store(777);
    const std::int32_t generation = fx.designs().generation.load();
    const std::int32_t epoch = fx.designs().slotEpoch;
    const std::uint32_t live = Access::liveCounter(fx);

    ASSERT_EQ(load(p, withExtra(fullRecord().b)), 1);

    EXPECT_TRUE(sameBlock(slot(0), design(0, 101.0f)));
    EXPECT_TRUE(sameBlock(slot(1), defaults()));
    EXPECT_TRUE(sameBlock(slot(2), design(2, 103.0f)));
    EXPECT_EQ(fx.designs().readyMask.load(), 0x5u);
    EXPECT_EQ(0, std::memcmp(fx.toneProfile().v, tone(-20.0f).v, sizeof(qm::ToneProfile)));
    const oxl::LiveBlock& l = fx.liveBlock();
    EXPECT_TRUE(sameBlock(l.block, design(1, 200.0f)));
    EXPECT_EQ(l.styleSlot, 1);
    EXPECT_EQ(l.eqPreset, 7);
    EXPECT_EQ(l.fxPreset, 9);
    EXPECT_EQ(l.intentCode, 4060301);
    EXPECT_TRUE(Access::liveValid(fx));
    EXPECT_TRUE(Access::forceApply(fx));
    EXPECT_EQ(Access::liveCounter(fx), live + 1);
    EXPECT_EQ(fx.designs().generation.load(), generation + 1);
    EXPECT_EQ(fx.designs().slotEpoch, epoch + 1);
    EXPECT_EQ(l.takeGeneration, epoch + 1);
    EXPECT_EQ(w.takeReady.load(), 0);
    EXPECT_EQ(w.matchRequest.load(), 0);
    EXPECT_EQ(w.dropTakeRequest.load(), 1);
    EXPECT_EQ(fx.designs().failedMask.load(), 0u);
    EXPECT_EQ(fx.designs().failureMs.load(), 0);
    EXPECT_EQ(fx.designs().designFactor.load(), 0.8f);
    EXPECT_EQ(fx.designs().designStateFlag.load(), 1.0f);
    EXPECT_EQ(Access::profilePending(fx).load(), 1);
    EXPECT_EQ(Access::restoreRequested(fx).load(), 1);
    EXPECT_TRUE(Access::pendingProfile(fx).values == profile(-17.0f).values);

    // Saved again, the record comes back byte for byte (the pending profile is the newest).
    const Bytes c = chunkOf(p);
    const Bytes record = fullRecord().b;
    ASSERT_GE(c.size(), record.size());
    EXPECT_TRUE(Bytes(c.end() - static_cast<long>(record.size()), c.end()) == record);
}

TEST_F(State, SlotHoldingAHugeValueIsRestoredAsDefaults) {
    qm::ChainSettings damaged = design(2, 103.0f);
    damaged[cs::kReverb + 1] = 2e12f;
    Extra e = Extra::header(0x7);
    e.block(design(0, 101.0f)).block(design(1, 102.0f)).block(damaged);
    e.u32(0).u32(0);  // no tone floats, no live block
    ASSERT_EQ(load(p, withExtra(e.b)), 1);
    EXPECT_TRUE(sameBlock(slot(0), design(0, 101.0f)));
    EXPECT_TRUE(sameBlock(slot(1), design(1, 102.0f)));
    EXPECT_TRUE(sameBlock(slot(2), defaults()));
    EXPECT_EQ(fx.designs().readyMask.load(), 0x3u);
}

TEST_F(State, ShortRecords) {
    // First a full state, then records cut at different places.
    ASSERT_EQ(load(p, withExtra(fullRecord().b)), 1);
    const Bytes full = fullRecord().b;
    const std::size_t slotsEnd = 12 + 2 * 2740;
    const std::size_t liveStart = slotsEnd + 4 + 4 * 112 + 4;
    const std::size_t profileStart = liveStart + 2740 + 16;

    // Inside the live block: nothing of the extra state is committed, the load still counts.
    {
        Extra other = Extra::header(0x2);
        other.block(design(1, 150.0f)).u32(0).u32(1);
        Bytes cut = other.b;
        cut.insert(cut.end(), full.begin() + static_cast<long>(liveStart), full.begin() + static_cast<long>(liveStart + 1000));
        const std::uint32_t live = Access::liveCounter(fx);
        p.setPlain(oxl::kListenHost, 1.0f);
        ASSERT_EQ(load(p, withExtra(cut)), 1);
        EXPECT_TRUE(sameBlock(slot(0), design(0, 101.0f)));
        EXPECT_TRUE(sameBlock(slot(1), defaults()));
        EXPECT_EQ(Access::liveCounter(fx), live);
        EXPECT_EQ(baseline(qm::kEditListen), counter(qm::kEditListen));
    }
    // Inside the learned profile: everything before it, no profile, design floats 1 and 0.
    {
        Access::profilePending(fx).store(0);
        Access::restoreRequested(fx).store(0);
        Bytes cut(full.begin(), full.begin() + static_cast<long>(profileStart + 4 + 100));
        cut[12 + 2740 + static_cast<std::size_t>(cs::kDesignTempoBpm) * 4] ^= 0x01;  // slot 2 differs a little
        ASSERT_EQ(load(p, withExtra(cut)), 1);
        EXPECT_FALSE(sameBlock(slot(2), design(2, 103.0f)));
        EXPECT_TRUE(slot(2).valid());
        EXPECT_TRUE(sameBlock(fx.liveBlock().block, design(1, 200.0f)));
        EXPECT_EQ(Access::profilePending(fx).load(), 0);
        EXPECT_EQ(fx.designs().designFactor.load(), 1.0f);
        EXPECT_EQ(fx.designs().designStateFlag.load(), 0.0f);
    }
}

TEST_F(State, InvalidLiveBlockTakesTheRestoredDesignOfTheStyle) {
    p.setPlain(oxl::kStyleHost, 2.0f);
    Extra e = Extra::header(0x4);
    e.block(design(2, 103.0f)).u32(0);
    e.u32(1).block(defaults()).u32(2).u32(7).u32(9).u32(123);
    ASSERT_EQ(load(p, withExtra(e.b)), 1);
    const oxl::LiveBlock& l = fx.liveBlock();
    EXPECT_TRUE(sameBlock(l.block, design(2, 103.0f)));
    EXPECT_EQ(l.styleSlot, -1);
    EXPECT_EQ(l.eqPreset, -1);
    EXPECT_EQ(l.fxPreset, -1);
    EXPECT_EQ(l.intentCode, 0);
    EXPECT_TRUE(Access::liveValid(fx));

    // With no design for the style the live block stays invalid, and so does its flag.
    p.setPlain(oxl::kStyleHost, 4.0f);
    ASSERT_EQ(load(p, withExtra(e.b)), 1);
    EXPECT_FALSE(fx.liveBlock().block.valid());
    EXPECT_FALSE(Access::liveValid(fx));
}

TEST_F(State, BlocksOfOlderLayoutsAreCompleted) {
    const qm::ChainSettings stored = design(1, 120.0f);
    for (const int n : {300, 200}) {
        Extra e = Extra::header(0x1, static_cast<std::uint32_t>(n));
        e.block(stored, n).u32(0).u32(0);
        ASSERT_EQ(load(p, withExtra(e.b)), 1) << n;
        const qm::ChainSettings s = slot(0);
        const qm::ChainSettings d = defaults();
        for (int i = 0; i < n && i < cs::kDynBand1; ++i) EXPECT_EQ(s[i], stored[i]) << n << " float " << i;
        for (int i = 324; i < qm::ChainSettings::kCount; ++i) EXPECT_EQ(s[i], d[i]) << n << " float " << i;
        if (n == 300) {
            for (int i = cs::kDynBand1; i < n; ++i) EXPECT_EQ(s[i], stored[i]) << "float " << i;
            for (int i = n; i < cs::kComp1MakeupHalf; ++i) EXPECT_EQ(s[i], d[i]) << "float " << i;
        } else {
            // Floats 221-311 derived again from the stored EQ and de-esser.
            qm::ChainSettings derived = d;
            std::memcpy(derived.v, stored.v, sizeof(float) * static_cast<std::size_t>(n));
            derived.deriveDynamicBands(fx.sampleRate());
            for (int i = cs::kDynBand1; i < cs::kComp1MakeupHalf; ++i) EXPECT_EQ(s[i], derived[i]) << "float " << i;
        }
        // Make-up points of the model: 2^-0.8 of the make-up at half the reduction, a power-0.8 law above.
        const float gr1 = s[cs::kComp1GrTargetDb], m1 = s[cs::kComp1 + 5];
        EXPECT_FLOAT_EQ(s[cs::kComp1HighGrDb], std::max(2.0f * gr1, 10.0f));
        EXPECT_FLOAT_EQ(s[cs::kComp1MakeupHalf], 0.57434916f * m1);
        EXPECT_FLOAT_EQ(s[cs::kComp1MakeupHigh], m1 * std::pow(s[cs::kComp1HighGrDb] / std::max(gr1, 0.5f), 0.8f));
        const float gr2 = s[cs::kComp2GrTargetDb], m2 = s[cs::kComp2 + 6];
        EXPECT_FLOAT_EQ(s[cs::kComp2HighGrDb], std::max(2.0f * gr2, 8.0f));
        EXPECT_FLOAT_EQ(s[cs::kComp2MakeupHalf], 0.57434916f * m2);
        EXPECT_FLOAT_EQ(s[cs::kComp2MakeupHigh], m2 * std::pow(s[cs::kComp2HighGrDb] / std::max(gr2, 0.5f), 0.8f));
        // Level terms: the saturation over the stored histogram, and the designed EQ on the neutral voice
        // target (160 Hz corner, the alternate curve).
        const float saturation = qm::saturationLevelChange(s, static_cast<int>(std::lround(s[cs::kSaturation])),
                                                           s[cs::kSaturation + 1], s[cs::kSaturation + 2]);
        EXPECT_NE(saturation, 0.0f) << n;
        EXPECT_EQ(s[cs::kSatLevelChangeDb], saturation) << n;
        EXPECT_EQ(s[cs::kSatLevelReferenceDb], saturation) << n;
        qm::ToneProfile target;
        qm::defaultToneTarget(2, 0.0f, target);
        qm::EqBandSpec bands[8], off[8];
        for (int k = 0; k < 8; ++k) {
            bands[k] = off[k] = s.eqBand(cs::kBandLowCut + k * cs::kEqBandStride);
            off[k].on = 0.0f;
        }
        const float eq = qm::curveLevelChange(target, off, bands, 8, 0xFFu, true, 48000.0);
        EXPECT_LT(eq, 0.0f) << n;  // the designed low cut takes some of the voice
        EXPECT_EQ(s[cs::kSatEqLevelChangeDb], saturation + eq) << n;
        for (int i : {cs::kComposerDynChangeDb, cs::kComposerEqChangeDb, cs::kLoudnessMatchSumDb}) EXPECT_EQ(s[i], 0.0f);
    }
    // A block longer than ours: the first 685 floats count, the rest is skipped.
    Extra e = Extra::header(0x3, 700);
    e.block(design(0, 1.0f));
    for (int i = 0; i < 15; ++i) e.f32(5e20f);
    e.block(design(3, 2.0f));
    for (int i = 0; i < 15; ++i) e.f32(5e20f);
    e.u32(0).u32(0);
    ASSERT_EQ(load(p, withExtra(e.b)), 1);
    EXPECT_TRUE(sameBlock(slot(0), design(0, 1.0f)));
    EXPECT_TRUE(sameBlock(slot(1), design(3, 2.0f)));
}

TEST_F(State, VersionOneRecordRestoresTheSlotsAndSwitchesLowLatencyOff) {
    ASSERT_GE(fx.plainValue(oxl::kLowLatencyHost), 0.5f);
    Extra e;
    e.tag("1POF").u32(685).u32(0x2).block(design(1, 102.0f)).tag("3TOF").f32(0.6f).f32(0.0f);
    ASSERT_EQ(load(p, withExtra(e.b)), 1);
    EXPECT_TRUE(sameBlock(slot(1), design(1, 102.0f)));
    qm::ToneProfile t;
    qm::ToneProfile::setDefaults(t);
    EXPECT_EQ(0, std::memcmp(fx.toneProfile().v, t.v, sizeof t));
    EXPECT_LT(fx.plainValue(oxl::kLowLatencyHost), 0.5f);
    EXPECT_EQ(fx.designs().designFactor.load(), 0.6f);
    EXPECT_EQ(fx.designs().designStateFlag.load(), 0.0f);
    EXPECT_EQ(Access::profilePending(fx).load(), 0);
}

TEST_F(State, LearnedProfileOfOtherLengths) {
    const qm::LearnedProfile stored = profile(-12.0f);
    for (const int n : {300, 100}) {
        Extra e = Extra::header(0);
        e.u32(0).u32(0).u32(static_cast<std::uint32_t>(n));
        for (int i = 0; i < n; ++i) e.f32(i < 213 ? stored[i] : 9e13f);  // the surplus is not read
        e.tag("3TOF").f32(0.5f).f32(1.0f);
        ASSERT_EQ(load(p, withExtra(e.b)), 1) << n;
        const qm::LearnedProfile& got = Access::pendingProfile(fx);
        const qm::LearnedProfile empty = qm::LearnedProfile::empty();
        for (int i = 0; i < 213; ++i) EXPECT_EQ(got[i], i < n ? stored[i] : empty[i]) << n << " float " << i;
        EXPECT_EQ(fx.designs().designFactor.load(), 0.5f) << n;  // the design section follows the surplus
    }
}

TEST_F(State, DesignSectionIsClampedOrDefaulted) {
    const struct {
        float factor, flag, wantFactor, wantFlag;
    } cases[] = {
        {0.2f, 0.7f, 0.5f, 1.0f}, {3.0f, 0.2f, 1.0f, 0.0f}, {NAN, 1.0f, 1.0f, 0.0f}, {0.7f, INFINITY, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        Extra e = Extra::header(0);
        e.u32(0).u32(0).u32(0).tag("3TOF").f32(c.factor).f32(c.flag);
        ASSERT_EQ(load(p, withExtra(e.b)), 1);
        EXPECT_EQ(fx.designs().designFactor.load(), c.wantFactor) << c.factor << " " << c.flag;
        EXPECT_EQ(fx.designs().designStateFlag.load(), c.wantFlag) << c.factor << " " << c.flag;
    }
}

// ---- the take and the buttons across a load ----

TEST_F(State, EveryLoadCancelsTheTakeAndRefreshesTheBaselines) {
    const Bytes header = [&] {
        Bytes h = chunkOf(p);
        h.resize(8);
        h.insert(h.end(), {0, 0, 0, 0});
        return h;
    }();
    Bytes foreign = withExtra({'X', 'Y', 'Z', 'W', 1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes* loads[] = {&header, &foreign};
    TakeRecorder& rec = fx.recorder();
    for (const Bytes* c : loads) {
        // A recording take is cancelled, a captured one made idle, one the analysis holds left alone.
        for (const std::int32_t state : {TakeRecorder::kRecording, TakeRecorder::kCaptured, TakeRecorder::kTaken}) {
            rec.state.store(state);
            rec.cancelRequested.store(0);
            p.setPlain(indexOf(p, "fx_level"), 2.0f);
            p.setPlain(oxl::kListenHost, 1.0f);
            const std::int32_t captures = Access::captureCount(fx);
            const std::uint32_t live = Access::liveCounter(fx);
            ASSERT_EQ(load(p, *c), 1);
            if (state == TakeRecorder::kTaken) {
                EXPECT_EQ(rec.currentState(), TakeRecorder::kTaken);
            } else {
                // Idle; or, for a captured take, taken by the analysis thread just before the load, which
                // then drops it because the capture counter moved.
                EXPECT_TRUE(rec.currentState() == TakeRecorder::kIdle ||
                            (state == TakeRecorder::kCaptured && rec.currentState() == TakeRecorder::kTaken))
                    << state;
            }
            EXPECT_EQ(rec.cancelRequested.load(), 1);
            EXPECT_EQ(Access::captureCount(fx), captures + 1);
            for (int s = 0; s < qm::kEditSlots; ++s) EXPECT_EQ(baseline(s), counter(s)) << s;
            EXPECT_EQ(Access::liveCounter(fx), live);  // nothing else committed
        }
    }
    rec.state.store(TakeRecorder::kIdle);
}

TEST_F(State, ListenSavedOnIsReleasedOnceAndStartsNoTake) {
    // "listen" is the second record: length byte, id, plain, normalised.
    Bytes saved = chunkOf(p);
    const std::size_t listenAt = 12 + 1 + 6 + 8;
    ASSERT_EQ(std::string(saved.begin() + listenAt + 1, saved.begin() + listenAt + 7), "listen");
    for (const std::size_t at : {listenAt + 7, listenAt + 11}) {
        saved.erase(saved.begin() + static_cast<long>(at), saved.begin() + static_cast<long>(at) + 4);
        Bytes one;
        oxl::le::putF32(one, 1.0f);
        saved.insert(saved.begin() + static_cast<long>(at), one.begin(), one.end());
    }
    for (const bool withExtraState : {true, false}) {
        Bytes c = saved;
        if (!withExtraState) {
            ASSERT_TRUE(chunkfuzz::withExtraState(c, {}));
        }
        p.host.clear();
        ASSERT_EQ(load(p, c), 1);
        ASSERT_GE(fx.plainValue(oxl::kListenHost), 0.5f);
        const std::int64_t t = oxl::monotonicMs();
        for (int ms = 0; ms <= 400; ms += 40) Access::pass(fx, t + ms);
        EXPECT_LT(fx.plainValue(oxl::kListenHost), 0.5f) << withExtraState;
        EXPECT_EQ(p.automations(oxl::kListenHost), 1u) << withExtraState;
        EXPECT_EQ(fx.recorder().currentState(), TakeRecorder::kIdle) << withExtraState;
        EXPECT_EQ(fx.worker().capturing.load(), 0) << withExtraState;
    }
}

// ---- damaged chunks ----

// Every mutant must leave the plug-in whole: values in range, a chunk it can read back, the commit
// rules kept. Seeded; the case number is printed on failure.
TEST(StateFuzz, MutatedChunksLeaveThePluginWhole) {
    OpenPlugin p;
    Access::stopHousekeeping(*p.fx);  // its read-outs ("status") would change the chunk between two reads
    Bytes seedChunk = chunkOf(p);
    ASSERT_TRUE(chunkfuzz::withExtraState(seedChunk, chunkfuzz::richExtraState()));
    ASSERT_EQ(load(p, seedChunk), 1);
    const Bytes rich = chunkOf(p);
    const chunkfuzz::Layout layout = chunkfuzz::findFields(rich);
    ASSERT_TRUE(layout.ok);

    constexpr std::uint64_t kSeed = 0x5EED0C4Bu;
    chunkfuzz::Rng rng(kSeed);
    const int kCases = 2500;
    int accepted = 0, committed = 0, withProfile = 0;
    // What a load committed reaches the audio thread at the next block (engine reset, the live block
    // applied with force, the learned profile given to the rack): one block after every case.
    p.setRate(48000.0f);
    const std::vector<float> x = test::sine(440.0, 48000.0, 64, 0.5);
    for (int n = 0; n < kCases; ++n) {
        Bytes c = rich;
        chunkfuzz::mutate(c, layout, rng);
        const std::uint32_t live = Access::liveCounter(*p.fx);
        Access::profilePending(*p.fx).store(0);
        const bool loaded = load(p, c) == 1;
        accepted += loaded ? 1 : 0;
        committed += Access::liveCounter(*p.fx) != live ? 1 : 0;
        withProfile += Access::profilePending(*p.fx).load() != 0 ? 1 : 0;
        if (loaded) {
            std::vector<float> l(x), r(x);
            float* io[2] = {l.data(), r.data()};
            p.effect->processReplacing(p.effect, io, io, 64);
            for (std::size_t i = 0; i < l.size(); ++i)
                ASSERT_TRUE(std::fabs(l[i]) <= 4.0f && std::fabs(r[i]) <= 4.0f) << "seed " << kSeed << " case " << n;
        }
        const std::vector<float> v = values(p);
        bool inRange = true;
        for (const float x : v) inRange = inRange && x >= 0.0f && x <= 1.0f;
        ASSERT_TRUE(inRange) << "seed " << kSeed << " case " << n;
        {
            std::lock_guard<std::mutex> lock(p.fx->settingsMutex());
            const oxl::LiveBlock& l = p.fx->liveBlock();
            ASSERT_EQ(Access::liveValid(*p.fx), l.block.valid()) << "seed " << kSeed << " case " << n;
            ASSERT_TRUE(oxl::allWithinRange(l.block.v, qm::ChainSettings::kCount)) << "case " << n;
            for (const auto& s : p.fx->designs().slots)
                ASSERT_TRUE(oxl::allWithinRange(s.v, qm::ChainSettings::kCount)) << "case " << n;
            ASSERT_TRUE(oxl::allWithinRange(p.fx->toneProfile().v, qm::ToneProfile::kCount)) << "case " << n;
            const float factor = p.fx->designs().designFactor.load();
            ASSERT_TRUE(factor >= 0.5f && factor <= 1.0f) << "case " << n;
        }
        // What it holds now reads back as itself.
        if (n % 16 == 0) {
            const Bytes again = chunkOf(p);
            ASSERT_EQ(load(p, again), 1) << "case " << n;
            ASSERT_TRUE(chunkOf(p) == again) << "case " << n;
        }
    }
    // The mutants reach every stage: rejected chunks, committed records, restored profiles.
    std::printf("%d cases: %d accepted, %d committed, %d with a learned profile\n", kCases, accepted, committed,
                withProfile);
    EXPECT_GT(accepted, kCases / 4);
    EXPECT_LT(accepted, kCases);
    EXPECT_GT(committed, kCases / 10);
    EXPECT_GT(withProfile, kCases / 20);
}

}  // namespace
