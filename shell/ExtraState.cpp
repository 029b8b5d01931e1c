// The extra state: writer, reader, the one-step commit, and the layout upgrade of blocks stored by
// older writers.
#include "shell/ExtraState.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "design/LevelEstimates.h"
#include "design/StyleDesign.h"
#include "shell/FenoForOxl.h"

namespace qm {

// ---- layout upgrade ----

void ChainSettings::upgradeLayout(int n, double rate) noexcept {
    using namespace cs;
    ChainSettings& s = *this;
    // A block of n floats holds indexes 0 to n-1, so n above kComp1MakeupHalf means the writer
    // already stored that field, and nothing is derived over it.
    if (n > kComp1MakeupHalf) return;
    // Runs first because the steps below read other fields of the same block. This is the one step
    // that depends on the sample rate.
    if (n <= kDynBand1) s.deriveDynamicBands(rate);

    // Make-up model points: at 2^-0.8 of the make-up for half the designed reduction, and on a
    // power-0.8 law at a high reduction.
    constexpr float kHalfMakeup = 0.57434916f;  // 2^-0.8
    const float gr1 = s[kComp1GrTargetDb], makeup1 = s[kComp1 + 5];
    // The high point is twice the target but at least 10 dB: a target of 3 gives 10, a target of 8
    // gives 16.
    s[kComp1HighGrDb] = std::max(2.0f * gr1, 10.0f);
    s[kComp1MakeupHalf] = kHalfMakeup * makeup1;
    // The 0.5 floor keeps a zero target from dividing by zero. With a target of 4 and a make-up of
    // 3, the high point is 10 and the result is 3 * 2.5^0.8, about 6.24.
    s[kComp1MakeupHigh] = makeup1 * std::pow(s[kComp1HighGrDb] / std::max(gr1, 0.5f), 0.8f);
    const float gr2 = s[kComp2GrTargetDb], makeup2 = s[kComp2 + 6];
    // Same model as for the first compressor, with a floor of 8 dB instead of 10.
    s[kComp2HighGrDb] = std::max(2.0f * gr2, 8.0f);
    s[kComp2MakeupHalf] = kHalfMakeup * makeup2;
    s[kComp2MakeupHigh] = makeup2 * std::pow(s[kComp2HighGrDb] / std::max(gr2, 0.5f), 0.8f);

    // Types are 0..2; a stored value far outside must not overflow the rounding.
    const int type = static_cast<int>(std::lround(std::clamp(s[kSaturation], -1.0f, 3.0f)));
    // The clamp bounds the rounding but does not force a known type: a stored 7 arrives here as 3,
    // not as 2.
    const float satChange = saturationLevelChange(s, type, s[kSaturation + 1], s[kSaturation + 2]);
    // The tone target of a neutral voice (160 Hz corner) on the alternate style curve.
    ToneProfile target;
    defaultToneTarget(2, 0.0f, target);
    constexpr int kBands = 8;
    EqBandSpec bands[kBands], bandsOff[kBands];
    // The two band sets differ in nothing but the on flag, so comparing their curves isolates what
    // the equalizer adds to the level.
    for (int k = 0; k < kBands; ++k) {
        bands[k] = s.eqBand(kBandLowCut + k * kEqBandStride);
        bandsOff[k] = bands[k];
        bandsOff[k].on = 0.0f;
    }
    s[kSatLevelChangeDb] = satChange;
    // Change and reference start equal, so an upgraded block shows no difference between them.
    s[kSatLevelReferenceDb] = satChange;
    s[kSatEqLevelChangeDb] = satChange + curveLevelChange(target, bandsOff, bands, kBands, 0xFFu, true, 48000.0);
    s[kComposerDynChangeDb] = 0.0f;
    s[kComposerEqChangeDb] = 0.0f;
    s[kLoudnessMatchSumDb] = 0.0f;
}

}  // namespace qm

namespace oxl {

// ---- little-endian fields ----

namespace le {
// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}
// Copies the bit pattern rather than converting the number, so getF32 returns exactly the same
// bits.
void putF32(std::vector<std::uint8_t>& out, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putU32(out, bits);
}
// Takes exactly four characters; the string's terminating zero is not written.
void putTag(std::vector<std::uint8_t>& out, const char* fourBytes) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(fourBytes[i]));
}
std::uint32_t getU32(const std::uint8_t* p) noexcept {
    // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 128 or
    // more would shift into the sign bit. The caller must have checked that four bytes remain.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
float getF32(const std::uint8_t* p) noexcept {
    const std::uint32_t bits = getU32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
}  // namespace le

// Infinities fail, exactly 1e12 passes, and an empty range counts as within range.
bool allWithinRange(const float* x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::fabs(x[i]) <= extra::kMaxMagnitude)) return false;  // NaN fails too
    return true;
}

// ---- reader ----

bool ExtraStateReader::at(const char* tag) const noexcept {
    // The length test comes first, so the comparison does not run past the end, nor on null data,
    // whose size the constructor sets to 0.
    return remaining() >= 4 && std::memcmp(data_ + position_, tag, 4) == 0;
}

// On failure neither v nor the position changes.
bool ExtraStateReader::readU32(std::uint32_t& v) noexcept {
    if (remaining() < 4) return false;
    v = le::getU32(data_ + position_);
    position_ += 4;
    return true;
}

bool ExtraStateReader::readI32(std::int32_t& v) noexcept {
    std::uint32_t u;
    if (!readU32(u)) return false;
    v = static_cast<std::int32_t>(u);  // two's complement
    return true;
}

// Accepts every bit pattern, NaN and infinity included; checking the value is left to the caller.
bool ExtraStateReader::readF32(float& v) noexcept {
    std::uint32_t u;
    if (!readU32(u)) return false;
    std::memcpy(&v, &u, 4);
    return true;
}

bool ExtraStateReader::readFloats(std::uint32_t count, float* out, std::size_t capacity) noexcept {
    if (!fits(count)) return false;
    // A null out gives n = 0, which skips the floats without storing them. With a count of 300 and
    // a capacity of 200, 200 floats are copied and the position still moves 1200 bytes.
    const std::size_t n = std::min<std::size_t>(count, out ? capacity : 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = le::getF32(data_ + position_ + 4 * i);
    position_ += 4 * static_cast<std::size_t>(count);
    return true;
}

bool ExtraStateReader::readChainSettings(qm::ChainSettings& block) noexcept {
    if (!fits(blockFloats_)) return false;
    qm::ChainSettings::setDefaults(block);
    // Values land in a local block first, so a damaged one cannot leave block half overwritten.
    qm::ChainSettings stored;
    const std::size_t n = std::min<std::size_t>(blockFloats_, qm::ChainSettings::kCount);
    // Cannot fail after the fits() test above. A block longer than kCount loses its tail here, but
    // the position moves past all of it.
    readFloats(blockFloats_, stored.v, n);
    if (allWithinRange(stored.v, n)) {
        // A shorter block overwrites just its first n fields. The rest keep their defaults until
        // upgradeLayout derives the newer ones.
        std::memcpy(block.v, stored.v, n * sizeof(float));
        if (blockFloats_ < static_cast<std::uint32_t>(qm::ChainSettings::kCount))
            block.upgradeLayout(static_cast<int>(blockFloats_), sampleRateHz_);
        // Derived values can leave the range even when the stored ones were inside it: a reduction
        // target of 8e11 doubles to 1.6e12. The whole block then returns to defaults.
        if (!allWithinRange(block.v, qm::ChainSettings::kCount)) qm::ChainSettings::setDefaults(block);
    }
    // A damaged block still counts as read, because the position is past it and the following
    // fields stay aligned.
    return true;
}

// ---- parsing ----

namespace extra {

bool parse(const std::uint8_t* data, std::size_t size, double sampleRateHz, Parsed& out) noexcept {
    ExtraStateReader r(data, size, sampleRateHz);
    if (r.at(kTag)) {
        out.version1 = false;
    } else if (r.at(kTagVersion1)) {
        out.version1 = true;
    } else {
        return false;
    }
    // at() did not move, so these 12 bytes are the tag, the block length and the mask. The three
    // reads below therefore cannot fail.
    if (r.remaining() < 12) return false;
    std::uint32_t tag, blockFloats, mask;
    r.readU32(tag);
    r.readU32(blockFloats);
    r.readU32(mask);
    if (blockFloats < 1 || blockFloats > kMaxBlockFloats) return false;
    // Must come before the first readChainSettings; the slots and the live block share this
    // length.
    r.setBlockFloats(blockFloats);

    // Slots whose mask bit is clear keep these defaults: a mask of binary 101 reads blocks for
    // slots 0 and 2 and leaves slot 1 at its defaults. Bits from kSlots upward are ignored.
    for (qm::ChainSettings& s : out.slots) qm::ChainSettings::setDefaults(s);
    for (int k = 0; k < kSlots; ++k)
        if ((mask >> k) & 1u)
            if (!r.readChainSettings(out.slots[k])) return false;

    qm::ToneProfile::setDefaults(out.tone);
    qm::ChainSettings::setDefaults(out.live);
    out.styleSlot = -1;
    out.eqPreset = -1;
    out.fxPreset = -1;
    out.intentCode = 0;
    out.hasProfile = false;
    out.profile = qm::LearnedProfile::empty();

    if (!out.version1) {
        std::uint32_t toneFloats;
        if (!r.readU32(toneFloats) || toneFloats > kMaxToneFloats) return false;
        qm::ToneProfile stored;
        const std::size_t n = std::min<std::size_t>(toneFloats, qm::ToneProfile::kCount);
        if (!r.readFloats(toneFloats, stored.v, n)) return false;
        // A damaged tone profile falls back to the defaults without rejecting the record.
        if (allWithinRange(stored.v, n)) std::memcpy(out.tone.v, stored.v, n * sizeof(float));

        std::uint32_t liveFlag;
        if (!r.readU32(liveFlag)) return false;
        if (liveFlag != 0) {
            if (!r.readChainSettings(out.live)) return false;
            if (!r.readI32(out.styleSlot) || !r.readI32(out.eqPreset) || !r.readI32(out.fxPreset) ||
                !r.readI32(out.intentCode))
                return false;
            // The keys describe the live block, so they are dropped with it when it is not valid;
            // setExtraState then substitutes a design slot.
            if (!out.live.valid()) {
                out.styleSlot = out.eqPreset = out.fxPreset = -1;
                out.intentCode = 0;
            }
        }

        // From here on a short or damaged record still commits what came before.
        std::uint32_t profileFloats;
        // The order of the tests matters: the count is used only after it was read, and fits()
        // makes the later readFloats certain to succeed.
        if (r.readU32(profileFloats) && profileFloats != 0 && profileFloats <= kMaxProfileFloats &&
            r.fits(profileFloats)) {
            // Starting from the empty profile gives defined values to the entries a shorter stored
            // profile lacks.
            qm::LearnedProfile stored = qm::LearnedProfile::empty();
            const std::size_t np = std::min<std::size_t>(profileFloats, qm::LearnedProfile::kCount);
            r.readFloats(profileFloats, stored.values.data(), np);
            if (allWithinRange(stored.values.data(), np)) {
                out.profile = stored;
                out.hasProfile = true;
            }
        }
    }

    out.designFactor = 1.0f;
    out.designedFlag = 0.0f;
    // Reached by both versions. When the section is absent or cut short, the two values set above
    // stand.
    if (r.remaining() >= 12 && r.at(kDesignTag)) {
        std::uint32_t tag3;
        float factor, flag;
        r.readU32(tag3);
        r.readF32(factor);
        r.readF32(flag);
        // Tested before clamping because std::clamp lets NaN through. A factor of 0.2 becomes 0.5,
        // and a flag of 0.7 becomes 1.
        if (std::isfinite(factor) && std::isfinite(flag)) {
            out.designFactor = std::clamp(factor, 0.5f, 1.0f);
            out.designedFlag = flag >= 0.5f ? 1.0f : 0.0f;
        }
    }
    return true;
}

}  // namespace extra

// ---- the top class ----

void FenoForOxl::getExtraState(std::vector<std::uint8_t>& out) {
    // Read under the settings lock with the slots but written last, so they belong to the same
    // snapshot although the profile comes between them in the record.
    float designFactor, designedFlag;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        le::putTag(out, extra::kTag);
        le::putU32(out, qm::ChainSettings::kCount);
        std::uint32_t mask = 0;
        // The mask is built once and drives the block loop too, so the header and the blocks that
        // follow agree.
        for (int k = 0; k < extra::kSlots; ++k)
            if (designs_.slots[k].valid()) mask |= 1u << k;
        le::putU32(out, mask);
        auto putBlock = [&out](const float* v, int n) {
            for (int i = 0; i < n; ++i) le::putF32(out, v[i]);
        };
        for (int k = 0; k < extra::kSlots; ++k)
            if ((mask >> k) & 1u) putBlock(designs_.slots[k].v, qm::ChainSettings::kCount);
        le::putU32(out, qm::ToneProfile::kCount);
        putBlock(toneProfile_.v, qm::ToneProfile::kCount);
        const bool live = live_.block.valid();
        le::putU32(out, live ? 1u : 0u);
        if (live) {
            putBlock(live_.block.v, qm::ChainSettings::kCount);
            // The order must match the reads in parse(). A key of -1 is stored as 0xFFFFFFFF, and
            // readI32 turns it back into -1.
            for (const std::int32_t key : {live_.styleSlot, live_.eqPreset, live_.fxPreset, live_.intentCode})
                le::putU32(out, static_cast<std::uint32_t>(key));
        }
        designFactor = designs_.designFactor.load(std::memory_order_acquire);
        designedFlag = designs_.designStateFlag.load(std::memory_order_acquire);
    }
    {
        // Taken after the settings lock is released; neither here nor in setExtraState are the two
        // held together.
        std::lock_guard<std::mutex> lock(profileMutex_);
        // A profile waiting to go into the rack is newer than the last capture.
        const qm::LearnedProfile& p =
            profilePending_.load(std::memory_order_acquire) != 0 ? pendingProfile_ : currentProfile_;
        le::putU32(out, qm::LearnedProfile::kCount);
        for (const float x : p.values) le::putF32(out, x);
    }
    le::putTag(out, extra::kDesignTag);
    le::putF32(out, designFactor);
    le::putF32(out, designedFlag);
}

void FenoForOxl::cancelTakeForStateLoad() noexcept {
    // Restored choices are not the user's edits: each handler sees its counter equal to the baseline.
    for (int s = 0; s < qm::kEditSlots; ++s)
        worker_.editBaselines[static_cast<std::size_t>(s)].store(
            worker_.editCounters[static_cast<std::size_t>(s)].load(std::memory_order_acquire),
            std::memory_order_release);

    recorder_.requestCancel();
    recorder_.lockSpin();
    std::int32_t recording = TakeRecorder::kRecording;
    // Swaps only from recording; an idle or captured state is left as it is.
    recorder_.state.compare_exchange_strong(recording, TakeRecorder::kIdle, std::memory_order_acq_rel);
    recorder_.unlockSpin();
    // A take captured before the load is dropped when the analysis thread compares the counter.
    captureCounter_.fetch_add(1, std::memory_order_acq_rel);
    // The analysis thread may be taking the captured take (2 -> 3) right now: only a swap from 2.
    std::int32_t captured = TakeRecorder::kCaptured;
    recorder_.state.compare_exchange_strong(captured, TakeRecorder::kIdle, std::memory_order_acq_rel);
}

void FenoForOxl::setExtraState(const std::uint8_t* data, std::size_t size) {
    // Comes before parsing, so a record that parse() rejects also ends a running take.
    cancelTakeForStateLoad();

    const double rate = sharedSampleRateHz_.load(std::memory_order_acquire);
    auto parsed = std::make_unique<extra::Parsed>();
    // A rejected record leaves the slots, tone, live block and profile as they were. The 44100
    // stands in while no positive sample rate is known.
    if (!extra::parse(data, size, rate > 0.0 ? rate : 44100.0, *parsed)) return;
    extra::Parsed& p = *parsed;

    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        designs_.generation.fetch_add(1, std::memory_order_acq_rel);  // running design jobs are stale
        worker_.takeReady.store(0, std::memory_order_release);
        for (int k = 0; k < extra::kSlots; ++k) designs_.slots[k] = p.slots[k];
        toneProfile_ = p.tone;
        if (!p.live.valid()) {
            // The composer recomposes from the restored design of the current style.
            const int style = std::clamp(parameterInt(kStyleHost), 0, extra::kSlots - 1);
            // Reads the slot just committed above, so the slots must be copied before this point.
            p.live = designs_.slots[style];
            p.styleSlot = p.eqPreset = p.fxPreset = -1;
            p.intentCode = 0;
        }
        live_.block = p.live;
        forceApply_.store(1, std::memory_order_release);
        liveValid_.store(live_.block.valid() ? 1 : 0, std::memory_order_release);
        live_.styleSlot = p.styleSlot;
        live_.eqPreset = p.eqPreset;
        live_.fxPreset = p.fxPreset;
        live_.intentCode = p.intentCode;
        ++designs_.slotEpoch;
        // Set equal to the epoch just raised, so the restored live block counts as belonging to
        // the restored slots.
        live_.takeGeneration = designs_.slotEpoch;
        designs_.failedMask.store(0, std::memory_order_release);
        designs_.failureMs.store(0, std::memory_order_release);
        worker_.matchRequest.store(0, std::memory_order_release);
        publishReadySlots();
        worker_.dropTakeRequest.store(1, std::memory_order_release);
        designs_.designFactor.store(p.designFactor, std::memory_order_release);
        designs_.designStateFlag.store(p.designedFlag, std::memory_order_release);
        liveCounter_.fetch_add(1, std::memory_order_release);  // last: whoever sees it sees the rest
    }

    if (p.version1) setParameterPlain(kLowLatencyHost, 0.0f);  // an older writer had no low-latency mode

    // Without a usable stored profile, the current and pending profiles stay untouched.
    if (p.hasProfile) {
        std::lock_guard<std::mutex> lock(profileMutex_);
        pendingProfile_ = p.profile;
        // Raised after the profile is in place. From then on getExtraState saves the pending
        // profile, so a save right after a load keeps the restored one.
        profilePending_.store(1, std::memory_order_release);
        restoreRequested_.store(1, std::memory_order_release);
    }
}

}  // namespace oxl
