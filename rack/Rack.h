#pragma once
// The user's effects rack: eighteen modules, the input gate, the input analysers and the voice pitch
// tracker, driven by the vocal chain engine through qm::ChainInsert for every piece of at most 256
// frames. The engine's chain sits between analyzeInput and processBeforeRoom; the engine mixes its
// own returns in between processBeforeRoom and processFromRoom; the rack's limiter is paired with
// the engine's safety limiter in processLimiter.
//
// Not thread-safe and lock-free: one thread at a time (audio thread; prepare under the engine mutex
// on the rebuilding thread). Nothing allocates after prepare.
#include <array>
#include <cstdint>

#include "rack/BottomControl.h"
#include "rack/ChainInsert.h"
#include "rack/Chorus.h"
#include "rack/DeEsser.h"
#include "rack/Doubler.h"
#include "rack/HissReducer.h"
#include "rack/InputBandAnalyzer.h"
#include "rack/LearnedProfile.h"
#include "rack/Leveler.h"
#include "rack/MicEq.h"
#include "rack/ModelCompressor.h"
#include "rack/MultibandDynamics.h"
#include "rack/NoiseGate.h"
#include "rack/PeakLimiter.h"
#include "rack/PitchCorrector.h"
#include "rack/PitchHistogram.h"
#include "rack/RackMeters.h"
#include "rack/RoomReverb.h"
#include "rack/SaturateModule.h"
#include "rack/Smoother.h"
#include "rack/Softener.h"
#include "rack/SuiteSettings.h"
#include "rack/TonalBalance.h"
#include "rack/VocalFx.h"
#include "rack/VoicePitchTracker.h"
#include "rack/Widener.h"

namespace qm::suite {

// Module ids: the values of the module order and of runModule.
enum ModuleId : int {
    kHissReducerId = 1,
    kMicEqId = 2,
    kCompressorId = 3,
    kSmootherId = 4,
    kSoftenerId = 5,
    kDoublerId = 6,
    kChorusId = 7,
    kWidenerId = 8,
    kRoomId = 9,  // the room mark: where processBeforeRoom stops
    kVocalFxId = 10,
    kLimiterId = 11,  // processLimiter only, never in the order
    kPitchCorrectorId = 12,
    kMultibandId = 13,
    kDeEsserId = 14,
    kLevelerId = 15,
    kSaturateId = 16,
    kTonalBalanceId = 17,
    kBottomControlId = 18,
};

inline constexpr int kOrderPlaces = 17;
inline constexpr int kMaxRackFrames = 256;  // the engine's piece size
using ModuleOrder = std::array<int, kOrderPlaces>;
inline constexpr ModuleOrder kDefaultModuleOrder = {1, 12, 15, 2, 14, 3, 13, 4, 17, 18, 5, 16, 6, 7, 8, 9, 10};
inline constexpr int kSaturateLatencyFrames = 39;  // the saturator's dry-path delay

// Test hook: the ids the rack ran, in order (the room reverb as 9), up to 64 per trace.
struct ModuleRunTrace {
    int ids[64] = {};
    int count = 0;
    void note(int id) noexcept {
        if (count < 64) ids[count++] = id;
    }
};

class Rack final : public ChainInsert {
public:
    Rack() = default;
    ~Rack() override = default;
    Rack(const Rack&) = delete;
    Rack& operator=(const Rack&) = delete;

    // Lifecycle (allocates). chainLatency: the engine chain's latency in frames, which the gate and the
    // hiss reducer bridge; limiterLookAhead: the engine safety limiter's look-ahead, which the rack's
    // limiter matches; latencyHeadroom: how far the chain latency may later grow without a prepare
    // (setChainLatency). Re-applies the stored settings once settings were applied.
    void prepare(int chainLatency, int limiterLookAhead, double sampleRateHz, int latencyHeadroom = 0);
    // The engine's chain latency changed without a prepare: the gate's and the hiss reducer's curves
    // follow it (up to the prepared latency plus its headroom). Real-time safe.
    void setChainLatency(int frames) noexcept;
    // Settings: module order, each module's switch through its ramp, each module's settings.
    void applySettings(const SuiteSettings& settings) noexcept;

    // qm::ChainInsert
    bool isActive() override;
    void analyzeInput(const float* left, const float* right, int frames) override;
    void observe(const float* left, const float* right, int frames) override;
    void setEffectsLevel(float level) override;
    int latency() override;
    void processBeforeRoom(StereoBlock block, int frames) override;
    void processFromRoom(StereoBlock block, int frames) override;
    bool processLimiter(StereoBlock block, int frames, SafetyLimiter& safety) override;
    void reset() override;

    // Runs one module's processing on the block; 9, 11 and unknown ids do nothing.
    void runModule(int id, StereoBlock block, int frames) noexcept;

    // Learned profile.
    void captureProfile(LearnedProfile& out) const noexcept;
    void restoreProfile(const LearnedProfile& in) noexcept;
    // Freezes the learned statistics of the compressor, limiter, multiband, de-esser, leveler,
    // saturate, tonal balance and bottom control.
    void setLearningHold(bool hold) noexcept;
    // The state of the engine's chain the statistics belong to; a change empties the compressor's
    // level statistics.
    void noteChainState(bool chainOn) noexcept;

    // Largest reductions since the last collection; sets them back to 0.
    void collectMeters(RackMeters& out) noexcept;

    // The two modules the shell writes directly: the vocal effects' host transport (before each block)
    // and the tonal balance's sixteen-band style target (which also clears its reference flag).
    VocalFxTransport& vocalFxTransport() noexcept { return vocalFx_.transport; }
    void setStyleTarget(const float (&targetDb)[TonalBalance::kBands]) noexcept;

    // Read-outs.
    double sampleRate() const noexcept { return sampleRateHz_; }
    const ModuleOrder& moduleOrder() const noexcept { return order_; }
    float effectsLevel() const noexcept { return effectsLevel_; }
    bool roomActive() const noexcept { return roomActive_; }
    bool anyModuleOn() const noexcept { return anyModuleOn_; }
    const float* roomInput(int channel) const noexcept { return roomInput_[channel]; }

    // Records every module run into `trace` while set (null: off). No allocation.
    void setRunTrace(ModuleRunTrace* trace) noexcept { trace_ = trace; }

    // The modules, for the shell's read-outs and for tests.
    NoiseGate& gate() noexcept { return gate_; }
    HissReducer& hissReducer() noexcept { return hiss_; }
    MicEq& micEq() noexcept { return micEq_; }
    ModelCompressor& compressor() noexcept { return compressor_; }
    Smoother& smoother() noexcept { return smoother_; }
    Softener& softener() noexcept { return softener_; }
    Doubler& doubler() noexcept { return doubler_; }
    Chorus& chorus() noexcept { return chorus_; }
    Widener& widener() noexcept { return widener_; }
    RoomReverb& roomReverb() noexcept { return room_; }
    VocalFx& vocalFx() noexcept { return vocalFx_; }
    PeakLimiter& limiter() noexcept { return limiter_; }
    PitchCorrector& pitchCorrector() noexcept { return pitchCorrector_; }
    MultibandDynamics& multiband() noexcept { return multiband_; }
    DeEsser& deEsser() noexcept { return deEsser_; }
    Leveler& leveler() noexcept { return leveler_; }
    SaturateModule& saturate() noexcept { return saturate_; }
    TonalBalance& tonalBalance() noexcept { return tonalBalance_; }
    BottomControl& bottomControl() noexcept { return bottom_; }
    PitchHistogram& pitchHistogram() noexcept { return pitchHistogram_; }
    const InputStats& inputStats() const noexcept { return inputAnalyzer_.stats(); }

private:
    static ModuleOrder validatedOrder(const SuiteSettings& settings) noexcept;
    void refreshDetectorOffset() noexcept;
    void trackVoicePitch(const float* left, const float* right, int frames) noexcept;
    void handOverPitch(float pitchHz) noexcept;

    double sampleRateHz_ = 48000.0;
    SuiteSettings settings_;
    bool settingsApplied_ = false;
    bool anyModuleOn_ = false;
    bool roomActive_ = false;
    bool chainOn_ = false;
    bool chainStateKnown_ = false;
    bool tuneOn_ = false;
    bool saturateOn_ = false;
    ModuleOrder order_ = kDefaultModuleOrder;
    float effectsLevel_ = 1.0f;
    float previousEffectsLevel_ = 1.0f;
    int detectorOffsetFrames_ = 0;
    // What the compressor's detector offset was last computed from (settings, input statistics, rate,
    // low cut): about seven filter designs and forty responses are skipped while none of it changed.
    std::array<float, 20> detectorOffsetKey_{};
    bool detectorOffsetKeyValid_ = false;

    InputBandAnalyzer inputAnalyzer_;
    NoiseGate gate_;

    HissReducer hiss_;
    MicEq micEq_;
    ModelCompressor compressor_;
    Smoother smoother_;
    Softener softener_;
    Doubler doubler_;
    Chorus chorus_;
    Widener widener_;
    RoomReverb room_;
    VocalFx vocalFx_;
    PeakLimiter limiter_;
    PitchCorrector pitchCorrector_;
    MultibandDynamics multiband_;
    DeEsser deEsser_;
    Leveler leveler_;
    SaturateModule saturate_;
    TonalBalance tonalBalance_;
    BottomControl bottom_;

    VoicePitchTracker pitchTracker_;
    PitchHistogram pitchHistogram_;

    // Kept for the learned profile only (floats 162..179), no consumer in the rack.
    float reserved_[17] = {};
    std::int64_t reservedCount_ = 0;

    float roomInput_[2][kMaxRackFrames] = {};
    ModuleRunTrace* trace_ = nullptr;
};

}  // namespace qm::suite
