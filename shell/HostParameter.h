#pragma once
// One host-visible parameter: its kind, texts, range and mapping between the host's normalised
// 0..1 value and the plain value in the parameter's own unit. Every reader of a parameter value goes
// through toPlain/toNormalized so the host, the chunk and the DSP agree on what a value means.
#include <cstdint>
#include <string>
#include <vector>

namespace oxl {

struct HostParameter {
    enum Kind : std::int32_t { kContinuous = 0, kInteger = 1, kSwitch = 2, kChoice = 3 };

    std::int32_t kind = kContinuous;
    std::string id;     // stable identifier stored in the chunk
    std::string name;   // display name
    std::string label;  // unit label ("dB", "%", ... or empty)
    float minimum = 0.0f;
    float maximum = 1.0f;
    float defaultValue = 0.0f;  // plain value
    float skew = 1.0f;          // continuous: normalised = t^skew; 1 is linear
    bool logScale = false;      // continuous: geometric mapping when both limits are above 0
    std::uint32_t decimals = 2; // decimals of defaultText for a continuous value
    bool automatable = true;
    std::vector<std::string> choices;

    float toPlain(float normalized) const noexcept;
    float toNormalized(float plain) const noexcept;
    std::string defaultText(float plain) const;
};

// A choice parameter: range 0..n-1, default index, automatable; clear `automatable` afterwards for
// read-outs.
HostParameter makeChoiceParameter(std::string id, std::string name, std::vector<std::string> choices,
                                  int defaultIndex);

}  // namespace oxl
