#pragma once
// Fixed layout of the host parameter list (506 entries). Hosts automate by index, so every block
// starts at a fixed index:
//   0-25 front panel, status and meters; 26-67 user EQ; 68-378 one per exposed descriptor ("s_" + id);
//   379-490 step switches (seven lanes of 16); 491-502 tune-note switches; 503 "engine";
//   504 "engine_now"; 505 "fx_level".
#include <cstdint>

#include "data/ParameterDescriptors.h"

namespace oxl {

inline constexpr int kFrontPanelCount = 26;
inline constexpr int kFirstEqHost = 26;
inline constexpr int kEqParameterCount = 42;  // two cut bands x 3 fields + six bands x 6 fields
inline constexpr int kFirstDescriptorHost = 68;
inline constexpr int kExposedDescriptorCount = 311;
inline constexpr int kFirstStepHost = 379;
inline constexpr int kStepLaneCount = 7;
inline constexpr int kStepsPerLane = 16;
inline constexpr int kFirstTuneNoteHost = 491;
inline constexpr int kTuneNoteCount = 12;
inline constexpr int kEngineHost = 503;
inline constexpr int kEngineNowHost = 504;
inline constexpr int kFxLevelHost = 505;
inline constexpr int kHostParameterCount = 506;

// Descriptor rows whose host parameters are preset lists rather than numbers.
inline constexpr int kCompPresetDescriptor = 37;   // "comp_preset"
inline constexpr int kRoomPresetDescriptor = 171;  // "room_preset"

// descriptorToHost: one entry per descriptor, then the extra entries below.
inline constexpr int kStepLaneMapEntry = 368;  // 368..374: step 1 of each lane, in lane order
inline constexpr int kCompPresetMapEntry = 375;
inline constexpr int kRoomPresetMapEntry = 376;
inline constexpr int kFirstTuneNoteMapEntry = 377;
inline constexpr int kDescriptorToHostSize = 378;

// Field of a user-EQ parameter (eqFieldKinds holds one per EQ host parameter, in host order).
enum class EqFieldKind : std::int32_t { kOn = 0, kType = 1, kFreq = 2, kGain = 3, kQ = 4, kDyn = 5 };

static_assert(kFirstEqHost + kEqParameterCount == kFirstDescriptorHost);
static_assert(kFirstDescriptorHost + kExposedDescriptorCount == kFirstStepHost);
static_assert(kFirstStepHost + kStepLaneCount * kStepsPerLane == kFirstTuneNoteHost);
static_assert(kFirstTuneNoteHost + kTuneNoteCount == kEngineHost);
static_assert(kFxLevelHost + 1 == kHostParameterCount);

// Descriptor rows that get no host parameter: the "master_" rows (156-170), the "ctx_" rows
// (304-318), "out_level" (319), the "order_" rows (347-363), "tracking" (364, follows "low_latency"),
// "tune_notes" (366, built from the tune-note switches) and the step patterns (built from the step
// switches). Their SuiteSettings entries hold the row default or are derived.
inline bool isDescriptorExposed(int d) noexcept {
    if (d < 0 || d >= qm::kDescriptorCount) return false;
    if ((d >= 156 && d <= 170) || (d >= 304 && d <= 319) || (d >= 347 && d <= 364) || d == 366) return false;
    return qm::parameterDescriptors[static_cast<std::size_t>(d)].descriptorKind() != qm::DescriptorKind::kStepPattern;
}

}  // namespace oxl
