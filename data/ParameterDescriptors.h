#pragma once
// The rack's settings table: one row per float of SuiteSettings, in SuiteSettings order. Each module's
// rows are written down next to the module that reads them; most rows are also host parameters
// (the host list mirrors them with id "s_" + row id). Hosts automate by index and saved states store
// values by id, so neither the order nor the ids may change.
#include <array>
#include <cstdint>
#include <span>

namespace qm {

enum class DescriptorKind : std::uint8_t {
    kContinuous = 0,
    kInteger = 1,
    kSwitch = 2,
    kChoice = 3,
    kStepPattern = 4,  // sixteen steps as a 16-bit mask, 0..65535
};

struct ParameterDescriptor {
    const char* longName;   // host parameter name ("Gate Threshold")
    const char* shortName;  // abbreviated name ("G Thr")
    const char* id;         // lower_snake_case identifier ("gate_thr")
    const char* caption;    // control caption ("Threshold", "GATE")
    const char* unit;  // "dB", "%", "Hz", "ms", "s", ":", ":1", "x", "ct", "st", "Q", "deg", "dBTP", "LUFS", "LU" or ""
    float defaultValue;  // plain value
    float minimum;
    float maximum;
    std::uint8_t kind;                     // DescriptorKind
    std::uint8_t logScale;                 // logarithmic mapping
    std::uint8_t automatable;              // the host may automate it
    std::uint8_t spare;                    // always 0
    std::span<const char* const> choices;  // maximum - minimum + 1 texts for a choice row, else empty

    constexpr DescriptorKind descriptorKind() const noexcept { return static_cast<DescriptorKind>(kind); }
};

inline constexpr int kDescriptorCount = 368;

extern const std::array<ParameterDescriptor, kDescriptorCount> parameterDescriptors;

// Index of the row with this id, or -1. Linear search: for construction and tests, not for audio.
int findDescriptor(const char* id) noexcept;

}  // namespace qm
