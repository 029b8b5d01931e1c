// Parameter change tracking of the top class: which writes count, the per-slot stamps, the settle
// rules, and writes from inside the plug-in with their host messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "ThreadCount.h"
#include "analysis/AnalysisThread.h"
#include "platform/Edition.h"
#include "platform/MonotonicClock.h"
#include "shell/FenoForOxl.h"
#include "platform/Settle.h"

namespace {

using oxl::FenoForOxl;
using oxl::SettledChange;
namespace vst = oxl::vst;

// One call to the host callback as it arrived. The thread id is kept so that a test can tell a
// message sent by the plug-in's analysis thread from one sent by its own.
struct Message {
    std::int32_t opcode;
    std::int32_t index;
    float value;
    std::thread::id thread;
};
// Guards the list below: the analysis thread can report to the host while the test thread is
// emptying the list.
std::mutex messagesMutex;
std::vector<Message> messages;

// Stands in for the host. It answers 0 to every opcode and keeps just the fields the tests
// compare; the integer value and the pointer argument are dropped.
std::intptr_t recordingHost(vst::AEffect*, std::int32_t opcode, std::int32_t index, std::intptr_t, void*, float opt) {
    std::lock_guard<std::mutex> lock(messagesMutex);
    messages.push_back({opcode, index, opt, std::this_thread::get_id()});
    return 0;
}
// Swaps the list out under the lock, so each call returns only what arrived since the previous one
// and no message is seen twice. The tests rely on this to check one step at a time.
std::vector<Message> takeMessages() {
    std::lock_guard<std::mutex> lock(messagesMutex);
    std::vector<Message> m;
    m.swap(messages);
    return m;
}

// A fresh plug-in per test with the recorder as its host. Only the housekeeping loop is stopped;
// the analysis thread keeps running, and the find-key and design-mode tests depend on that.
struct Tracking : ::testing::Test {
    std::unique_ptr<FenoForOxl> plugin = std::make_unique<FenoForOxl>();
    vst::AEffect record{};
    void SetUp() override {
        // These cases drive the tracking steps themselves; the housekeeping loop's passes would race
        // them (and speak to the host).
        oxl::FenoForOxlTestAccess::stopHousekeeping(*plugin);
        // The list is global and outlives a test, so anything left by an earlier one is dropped
        // before this plug-in can add its own.
        takeMessages();
        plugin->attachHost(&record, recordingHost);
    }
    std::int32_t hostIndex(const char* id) const { return plugin->findParameter(id, std::strlen(id)); }
    std::int32_t slotCount(int slot) const { return plugin->worker().editCounters[slot].load(); }
};

// Each write is judged by the difference from a snapshot taken just before it, so the rows don't
// depend on their order or on the counters' starting values.
TEST_F(Tracking, WritesMoveTheCountersOfTheirKind) {
    struct Case {
        const char* id;
        std::uint32_t edits, eqEdits;
        int slot;  // -1: none
    };
    const Case cases[] = {
        {"meter_in", 0, 0, -1}, {"meter_out", 0, 0, -1}, {"meter_gr", 0, 0, -1}, {"status", 0, 0, -1},
        {"heard", 0, 0, -1},    {"engine_now", 0, 0, -1}, {"tone", 1, 0, -1},    {"listen", 1, 0, qm::kEditListen},
        {"find_key", 1, 0, qm::kEditFindKey}, {"fx_level", 1, 0, qm::kEditFxLevel},
    };
    for (const Case& c : cases) {
        const std::int32_t index = hostIndex(c.id);
        ASSERT_GE(index, 0) << c.id;
        const std::uint32_t edits = plugin->editCount(), eqEdits = plugin->eqEditCount();
        std::int32_t slots[qm::kEditSlots];
        // All slots are copied, not just the expected one, so that a write which also moves a
        // foreign slot fails the check below.
        for (int s = 0; s < qm::kEditSlots; ++s) slots[s] = slotCount(s);
        // Read ahead of the write, so a stamp made by that write can't be earlier; an older stamp
        // would mean the slot was counted but not stamped.
        const std::int64_t before = oxl::monotonicMs();
        plugin->setParameterNormalized(index, 0.3f);
        EXPECT_EQ(plugin->editCount() - edits, c.edits) << c.id;
        EXPECT_EQ(plugin->eqEditCount() - eqEdits, c.eqEdits) << c.id;
        for (int s = 0; s < qm::kEditSlots; ++s) EXPECT_EQ(slotCount(s) - slots[s], s == c.slot ? 1 : 0) << c.id << " slot " << s;
        // Rows with slot -1 have no stamp, and -1 must not be used as an array index.
        if (c.slot >= 0) {
            EXPECT_GE(plugin->worker().editStampsMs[c.slot].load(), before) << c.id;
        }
    }
    // Every user EQ parameter moves both counters; the preset choices have their own slots.
    for (std::int32_t i = oxl::kFirstEqHost; i < oxl::kFirstEqHost + oxl::kEqParameterCount; ++i) {
        const std::uint32_t edits = plugin->editCount(), eqEdits = plugin->eqEditCount();
        plugin->setParameterNormalized(i, 0.7f);
        EXPECT_EQ(plugin->editCount() - edits, 1u) << i;
        EXPECT_EQ(plugin->eqEditCount() - eqEdits, 1u) << i;
    }
    // The map gives the host index for a descriptor entry. It is checked for a negative result
    // before anything is written through it.
    const std::int32_t comp = plugin->descriptorToHost()[oxl::kCompPresetMapEntry];
    const std::int32_t room = plugin->descriptorToHost()[oxl::kRoomPresetMapEntry];
    ASSERT_GE(comp, 0);
    ASSERT_GE(room, 0);
    plugin->setParameterNormalized(comp, 0.5f);
    plugin->setParameterNormalized(room, 0.5f);
    // Absolute counts this time: 1 also shows that none of the writes above, the EQ parameters
    // included, touched the preset slots.
    EXPECT_EQ(slotCount(qm::kEditCompPreset), 1);
    EXPECT_EQ(slotCount(qm::kEditRoomPreset), 1);
}

// Storing the value and announcing the change are called separately here, both with NaN. Together
// they must leave the default in place and add exactly one edit, so a bad value from the host
// still counts as a write.
TEST_F(Tracking, ANonFiniteValueRestoresTheDefaultAndStillCounts) {
    const std::int32_t tone = hostIndex("tone");
    const std::uint32_t edits = plugin->editCount();
    plugin->storeNormalized(tone, std::numeric_limits<float>::quiet_NaN());
    plugin->parameterChanged(tone, std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(plugin->plainValue(tone), plugin->parameter(tone).defaultValue);
    EXPECT_EQ(plugin->editCount() - edits, 1u);
}

TEST_F(Tracking, SetParameterAndNotifySkipsNearlyEqualValuesAndTellsTheHostOtherwise) {
    const std::int32_t heard = hostIndex("heard");
    // The stored value is about 3e-7 away from the 0.5 requested next, close enough to be taken as
    // equal. The later 0.51 is 0.01 away and goes through.
    plugin->storeNormalized(heard, plugin->parameter(heard).toNormalized(0.5000003f));
    plugin->setParameterAndNotify(heard, 0.5f);
    EXPECT_TRUE(takeMessages().empty());
    plugin->setParameterAndNotify(heard, 0.51f);
    const std::vector<Message> m = takeMessages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].opcode, vst::kHostAutomate);
    EXPECT_EQ(m[0].index, heard);
    // The host is told the normalized value, although the caller passed a plain one.
    EXPECT_FLOAT_EQ(m[0].value, plugin->normalizedValue(heard));
    EXPECT_NEAR(plugin->plainValue(heard), 0.51f, 1e-6f);
    // Out-of-range and invalid indices: nothing.
    plugin->setParameterAndNotify(-1, 1.0f);
    // The count itself is the first index past the end, the nearest invalid one above the range.
    plugin->setParameterAndNotify(plugin->parameterCount(), 1.0f);
    EXPECT_TRUE(takeMessages().empty());
}

TEST_F(Tracking, ReleaseButtonTurnsAPressedSwitchOffOnce) {
    const std::int32_t listen = oxl::kListenHost;
    plugin->setParameterPlain(listen, 1.0f);
    // Taken after the press, so the difference below belongs to the release alone.
    const std::int32_t count = slotCount(qm::kEditListen);
    plugin->releaseButton(listen);
    EXPECT_EQ(plugin->plainValue(listen), 0.0f);
    EXPECT_EQ(slotCount(qm::kEditListen), count + 1);
    // One message for press and release together: setting the plain value doesn't speak to the
    // host, releasing the button does.
    EXPECT_EQ(takeMessages().size(), 1u);
    // The switch is already off, so this second release must neither count nor send; otherwise
    // repeated releases would look like new edits.
    plugin->releaseButton(listen);
    EXPECT_EQ(slotCount(qm::kEditListen), count + 1);
    EXPECT_TRUE(takeMessages().empty());
}

TEST_F(Tracking, WithoutAHostValuesAndCountersStillMove) {
    // Replaces the recorder attached in SetUp with no callback at all. The write below must then
    // skip the message but still store and count.
    plugin->attachHost(nullptr, nullptr);
    const std::uint32_t edits = plugin->editCount();
    plugin->setParameterAndNotify(hostIndex("tone"), 80.0f);
    EXPECT_EQ(plugin->editCount() - edits, 1u);
    EXPECT_EQ(plugin->parameterInt(hostIndex("tone")), 80);
    EXPECT_TRUE(takeMessages().empty());
}

TEST_F(Tracking, ParameterIntRoundsHalvesAwayFromZero) {
    const std::int32_t tone = hostIndex("tone");  // 0..150 %
    // 42.5 tells the rounding rules apart: away from zero gives 43, while truncation or rounding
    // to the nearest even number would give 42.
    plugin->setParameterPlain(tone, 42.5f);
    EXPECT_EQ(plugin->parameterInt(tone), 43);
    plugin->setParameterPlain(tone, 42.49f);
    EXPECT_EQ(plugin->parameterInt(tone), 42);
}

TEST_F(Tracking, AButtonChangeSettlesAfter150MsAndALoadedOneIsNotTheUsers) {
    qm::AnalysisWorkerState& w = plugin->worker();
    // Read before the press, so the press shows up as a counter the caller hasn't handled yet.
    std::int32_t lastSeen = w.editCounters[qm::kEditListen].load();
    plugin->setParameterPlain(oxl::kListenHost, 1.0f);
    const std::int64_t stamp = w.editStampsMs[qm::kEditListen].load();
    const auto& c = w.editCounters[qm::kEditListen];
    const auto& s = w.editStampsMs[qm::kEditListen];
    const auto& b = w.editBaselines[qm::kEditListen];
    // The time is passed in, so the edge is tested exactly and without sleeping: 149 ms after the
    // stamp is still pending, 150 ms is settled.
    EXPECT_EQ(oxl::takeSettledChange(c, s, b, lastSeen, stamp + 149), SettledChange::kPending);
    EXPECT_EQ(oxl::takeSettledChange(c, s, b, lastSeen, stamp + 150), SettledChange::kUser);
    // The call before reported the change and brought lastSeen up to date, so the same press isn't
    // reported twice.
    EXPECT_EQ(oxl::takeSettledChange(c, s, b, lastSeen, stamp + 400), SettledChange::kNone);
    // A state load sets the baseline to the counter: the loaded press does not fire the handler.
    plugin->setParameterPlain(oxl::kListenHost, 0.0f);
    w.editBaselines[qm::kEditListen].store(c.load());
    // The stamp is read again because the second write renewed it; the copy taken after the first
    // press is out of date.
    EXPECT_EQ(oxl::takeSettledChange(c, s, b, lastSeen, s.load() + 150), SettledChange::kLoaded);
}

TEST(Settle, EngineChoiceAndIntentsWaitForTheirSettleTimes) {
    // 250 ms for the engine choice; going back within the wait cancels it.
    std::int64_t stamp = 0;
    // The caller owns the stamp and the pending value, and they carry the wait from one call to
    // the next. The arguments after them are the wanted value, the one in use, the time now and
    // the settle time.
    std::int32_t pending = 0;
    EXPECT_FALSE(oxl::settleWanted(stamp, pending, 1, 0, 1000, oxl::kEngineChoiceSettleMs));
    // Wanted equals in use, which drops the wait begun at 1000. Without that, the call at 1300
    // would already be past 1250 and return true; instead it starts a new wait that ends at 1300 +
    // 250 = 1550.
    EXPECT_FALSE(oxl::settleWanted(stamp, pending, 0, 0, 1200, oxl::kEngineChoiceSettleMs));
    EXPECT_FALSE(oxl::settleWanted(stamp, pending, 1, 0, 1300, oxl::kEngineChoiceSettleMs));
    EXPECT_FALSE(oxl::settleWanted(stamp, pending, 1, 0, 1549, oxl::kEngineChoiceSettleMs));
    EXPECT_TRUE(oxl::settleWanted(stamp, pending, 1, 0, 1550, oxl::kEngineChoiceSettleMs));
    // A different wanted value restarts the wait (three engine choices map to two states, but the
    // rule is general).
    EXPECT_FALSE(oxl::settleWanted(stamp, pending, 2, 0, 2000, oxl::kEngineChoiceSettleMs));
    // Going from 2 back to 1 starts over at 2200, so the wait ends at 2450 and not at 2250, where
    // the wait for 2 would have ended.
    EXPECT_FALSE(oxl::settleWanted(stamp, pending, 1, 0, 2200, oxl::kEngineChoiceSettleMs));
    EXPECT_FALSE(oxl::settleWanted(stamp, pending, 1, 0, 2449, oxl::kEngineChoiceSettleMs));
    EXPECT_TRUE(oxl::settleWanted(stamp, pending, 1, 0, 2450, oxl::kEngineChoiceSettleMs));

    // 600 ms for the design intents: every change of the key restarts the rest.
    oxl::RestingKey key;
    EXPECT_FALSE(key.rested(7, 5000, oxl::kIntentSettleMs));
    // The key changes from 7 to 8 here, so the rest is counted from 5500 and is complete at 6100,
    // not at 5600.
    EXPECT_FALSE(key.rested(8, 5500, oxl::kIntentSettleMs));
    EXPECT_FALSE(key.rested(8, 6099, oxl::kIntentSettleMs));
    EXPECT_TRUE(key.rested(8, 6100, oxl::kIntentSettleMs));
    // A rested key stays rested for as long as it doesn't change; the answer isn't used up by the
    // first true.
    EXPECT_TRUE(key.rested(8, 9000, oxl::kIntentSettleMs));
}

// A choice is noticed only when trackEngineMode is called, so each write is followed by a call
// with a made-up time. The switch back at 10200 cancels the first wait, and the one begun at 10300
// ends at 10550.
TEST_F(Tracking, EngineChoiceRaisesARebuildOnlyAfter250Ms) {
    const std::int32_t engine = plugin->engineIndex();
    ASSERT_GE(engine, 0);
    // The engine built at construction is full ("Auto"), light in the 32-bit edition, where only
    // "Full" asks for the other one.
    const float other = oxl::kEdition32 ? 1.0f : 2.0f;  // "Full" : "Light"
    const float inUse = oxl::kEdition32 ? 2.0f : 1.0f;
    plugin->setParameterPlain(engine, other);
    plugin->trackEngineMode(10000);
    plugin->setParameterPlain(engine, inUse);  // back within 200 ms
    plugin->trackEngineMode(10200);
    plugin->setParameterPlain(engine, other);
    plugin->trackEngineMode(10300);
    plugin->trackEngineMode(10549);
    EXPECT_FALSE(plugin->rebuildWanted());
    plugin->trackEngineMode(10550);
    EXPECT_TRUE(plugin->rebuildWanted());
}

// The analysis thread applies the design-mode rule itself every 60 ms poll; these run on real time.
struct DesignMode : Tracking {
    void SetUp() override {
        Tracking::SetUp();
        // The analysis thread is running and works on the same designs, so the slot is filled and
        // published under the settings lock.
        std::lock_guard<std::mutex> lock(plugin->settingsMutex());
        plugin->designs().slots[2][qm::cs::kValid] = 1.0f;
        plugin->publishReadySlots();
        plugin->worker().takeReady.store(1);
    }
    // Takes the lock afresh for each look and lets it go again, so that polling leaves the
    // analysis thread room to clear the slot.
    bool slotValid() {
        std::lock_guard<std::mutex> lock(plugin->settingsMutex());
        return plugin->designs().slots[2].valid();
    }
};

TEST_F(DesignMode, AModeChangeClearsTheDesignsOnlyAfterItHeldFor1500Ms) {
    ASSERT_FALSE(plugin->designModeWanted());               // "low_latency" starts on
    plugin->setParameterPlain(oxl::kLowLatencyHost, 0.0f);  // full design wanted from now
    EXPECT_EQ(plugin->designModeWanted(), !oxl::kEdition32);
    // Read while the 1500 ms hold is still running, so it is the number from before the clearing,
    // which must raise it by exactly one.
    const std::int32_t generation = plugin->designs().generation.load();
    const auto start = std::chrono::steady_clock::now();
    if (oxl::kEdition32) {
        // The 32-bit edition designs in one mode only: nothing to throw away.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        EXPECT_TRUE(slotValid());
        EXPECT_EQ(plugin->designs().generation.load(), generation);
        return;
    }
    // Waited for, however long the idle-policy thread waits for a core; never before the 1500 ms.
    ASSERT_TRUE(testhost::within(20000, [&] { return !slotValid(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(plugin->designs().readyMask.load(), 0u);
    EXPECT_EQ(plugin->designs().generation.load(), generation + 1);
}

TEST_F(DesignMode, AModeFlippedBackWithin1500MsKeepsTheDesigns) {
    // Started before the first write, so the elapsed time is never underestimated. The limit of
    // 1400 ms below leaves 100 ms to spare before the change could take effect.
    const auto start = std::chrono::steady_clock::now();
    plugin->setParameterPlain(oxl::kLowLatencyHost, 0.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    plugin->setParameterPlain(oxl::kLowLatencyHost, 1.0f);
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1400))
        GTEST_SKIP() << "this thread was held past the 1500 ms before it could flip the mode back";
    // Longer than a full 1500 ms hold, so a wait that the flip back had failed to cancel would
    // have cleared the slot by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    EXPECT_TRUE(slotValid());
    EXPECT_EQ(plugin->designs().readyMask.load(), 1u << 2);
}

TEST_F(Tracking, FindKeyIsReleasedByTheAnalysisThreadAfterItSettles) {
    // Taken before the press, so the measured wait can't come out shorter than the real one and
    // the 150 ms lower bound holds even on a busy machine.
    const auto start = std::chrono::steady_clock::now();
    plugin->setParameterPlain(oxl::kFindKeyHost, 1.0f);
    const auto deadline = start + std::chrono::seconds(20);  // generous: the thread runs when a core is free
    while (plugin->plainValue(oxl::kFindKeyHost) >= 0.5f && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(plugin->plainValue(oxl::kFindKeyHost), 0.5f);
    EXPECT_GE(waited, std::chrono::milliseconds(150)) << "released before the press settled";
    // The host hears of the release just after its value is stored: waited for.
    std::vector<Message> m;
    const auto told = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops at the first batch that isn't empty. Taking messages removes them, so a later one
    // would still be caught by the final check.
    while (m.empty() && std::chrono::steady_clock::now() < told) {
        m = takeMessages();
        if (m.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].index, oxl::kFindKeyHost);
    EXPECT_NE(m[0].thread, std::this_thread::get_id()) << "sent from the analysis thread";
    // The release is not taken for a new press: no second message.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A release moves the edit counter just as a press does, so the analysis thread has to
    // recognise its own. The 300 ms pause is twice the settle time, enough for a mistaken second
    // reaction to show.
    EXPECT_TRUE(takeMessages().empty());
}

// When a constructor throws, the object's destructor doesn't run, so the housekeeping thread
// already started has to be joined during unwinding. Destroying a std::thread that is still
// joinable would end the process.
TEST(TopClass, AnAnalysisThreadThatCannotStartUnwindsWithTheHousekeepingThreadJoined) {
    const int before = testhost::baselineThreads();
    qm::setAnalysisStartFailure(true);
    try {
        FenoForOxl plugin;
        // Records the failure without leaving the test, so the process-wide start failure is still
        // switched off below.
        ADD_FAILURE() << "construction succeeded";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("thread constructor failed"), std::string::npos) << error.what();
    }
    qm::setAnalysisStartFailure(false);
    // Waits for the count to fall back instead of reading it once, since the system may take a
    // moment to drop a finished thread from its count.
    EXPECT_TRUE(testhost::threadCountReaches(before, std::chrono::seconds(10)))
        << testhost::threadCount() - before << " threads more than before";
}

}  // namespace

namespace {

TEST(TopClass, ThePinDecisionIsTakenOncePerProcess) {
    // The decision belongs to the process, not to an instance, so an earlier test may already have
    // made it; it is cleared to force a fresh one.
    FenoForOxl::setPinDecisionForTest(FenoForOxl::kPinUndecided);
    const int first = FenoForOxl::decidePin();
    EXPECT_TRUE(first == FenoForOxl::kPinnable || first == FenoForOxl::kNotPinnable) << first;
    EXPECT_EQ(FenoForOxl::pinDecision(), first);
    // A stored decision is answered without asking the loader again.
    const int other = first == FenoForOxl::kPinnable ? FenoForOxl::kNotPinnable : FenoForOxl::kPinnable;
    // Stores the opposite of what was just worked out. If decidePin looked again it would return
    // the first answer, so getting this one back proves the stored value is used.
    FenoForOxl::setPinDecisionForTest(other);
    EXPECT_EQ(FenoForOxl::decidePin(), other);
    // Clears the planted answer so that later tests in this process don't inherit it.
    FenoForOxl::setPinDecisionForTest(FenoForOxl::kPinUndecided);
}

}  // namespace
