#pragma once
// The plug-in object. For now it carries the identity the host sees, a few front-panel parameters and
// a pass-through process; the engine, the rack, the full parameter list, the worker threads and the
// state fill in the marked places.
#include <cstdint>
#include <string>
#include <vector>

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

private:
    // Host parameter list (front panel first; the full list replaces this).
    void buildParameters();
};

}  // namespace oxl
