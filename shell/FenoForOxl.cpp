#include "shell/FenoForOxl.h"

#include <cstring>

namespace oxl {

namespace {
// 'FeOx', first character in the most significant byte.
constexpr std::int32_t kUniqueId = ('F' << 24) | ('e' << 16) | ('O' << 8) | 'x';
constexpr std::int32_t kVersion = 10201;
static_assert(kUniqueId == 0x46654F78);
}  // namespace

FenoForOxl::FenoForOxl() {
    effectName_ = "FENO for OXL";
    vendorName_ = "Quendral";
    uniqueId_ = kUniqueId;
    version_ = kVersion;
    isSynth_ = 0;
    numInputs_ = 2;
    numOutputs_ = 2;
    midiInput_ = 0;
    midiOutput_ = 0;
    initialDelay_ = 0;
    tailSize_ = 0;
    buildParameters();
    prepare(44100.0, 512);
}

FenoForOxl::~FenoForOxl() = default;

void FenoForOxl::prepare(double, std::int32_t) {}

void FenoForOxl::reset() {}

void FenoForOxl::process(const ProcessContext& c) {
    // Pass-through. The base has silenced every output that is not also an input; copy the matching
    // input where both channel pointers exist.
    if (!c.outputs || !c.inputs) return;
    const std::int32_t channels = c.numOutputs < c.numInputs ? c.numOutputs : c.numInputs;
    for (std::int32_t ch = 0; ch < channels; ++ch) {
        float* out = c.outputs[ch];
        const float* in = c.inputs[ch];
        if (out && in && out != in) std::memmove(out, in, sizeof(float) * static_cast<std::size_t>(c.frames));
    }
}

void FenoForOxl::parameterChanged(std::int32_t, float) {}

void FenoForOxl::getExtraState(std::vector<std::uint8_t>&) {}

void FenoForOxl::setExtraState(const std::uint8_t*, std::size_t) {}

}  // namespace oxl
