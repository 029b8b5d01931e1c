#pragma once
// The plug-in object. For now it carries the identity the host sees, a few front-panel parameters and
// a pass-through process; the engine, the rack, the full parameter list, the worker threads and the
// state fill in the marked places.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/ParameterLayout.h"
#include "shell/Plugin.h"

namespace oxl {

class FenoForOxl final : public Plugin {
public:
    FenoForOxl();
    ~FenoForOxl() override;

    // ---- oxl::Plugin ----
    void prepare(double sampleRate, std::int32_t maxBlockSize) override;
    void reset() override;
    void process(const ProcessContext& context) override;
    void parameterChanged(std::int32_t index, float plain) override;
    void getExtraState(std::vector<std::uint8_t>& out) override;
    void setExtraState(const std::uint8_t* data, std::size_t size) override;
    bool formatParameter(std::int32_t index, std::string& text, float plain) override;

    // ---- host parameter maps (filled by buildParameters, read-only afterwards) ----
    // Host index of each descriptor row (-1: not exposed), then step 1 of each step lane, the two
    // preset lists and the first tune-note switch (see ParameterLayout.h).
    const std::array<std::int32_t, kDescriptorToHostSize>& descriptorToHost() const noexcept { return descriptorToHost_; }
    // Descriptor row of each host parameter, -1 for those that mirror none.
    const std::vector<std::int32_t>& hostToDescriptor() const noexcept { return hostToDescriptor_; }
    // EqFieldKind of host parameters 26..67.
    const std::array<std::int32_t, kEqParameterCount>& eqFieldKinds() const noexcept { return eqFieldKinds_; }
    std::int32_t engineIndex() const noexcept { return engineIndex_; }
    std::int32_t engineNowIndex() const noexcept { return engineNowIndex_; }
    std::int32_t fxLevelIndex() const noexcept { return fxLevelIndex_; }

private:
    // The 506 host parameters in their fixed order, and the maps above (shell/ParameterList.cpp).
    void buildParameters();

    std::array<std::int32_t, kDescriptorToHostSize> descriptorToHost_{};
    std::vector<std::int32_t> hostToDescriptor_;
    std::array<std::int32_t, kEqParameterCount> eqFieldKinds_{};
    std::int32_t engineIndex_ = -1;
    std::int32_t engineNowIndex_ = -1;
    std::int32_t fxLevelIndex_ = -1;
};

}  // namespace oxl
