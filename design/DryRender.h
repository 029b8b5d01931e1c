#pragma once
// A take through a private real chain, driven the way the plug-in drives its own: for the designer's
// measurements of what the chain as a whole does (its peak, its loudness).
#include <cstdint>
#include <vector>

#include "engine/ChainEngine.h"
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"

namespace qm {

struct DryRender {
    std::vector<float> left, right;  // the processed take, lagging by the chain's latency
    ChainMeters meters;              // over the whole render
};

// The effect returns are switched off (the engine has no rack either), so the render holds the dry
// chain only. The engine runs at full quality with the rider's look-ahead, the spectral stage as the
// design mode allows. A request given replaces the engine's default one. Nothing without samples.
DryRender renderDry(const ChainSettings& settings, const float* samples, std::int64_t count,
                    const DesignRequest* design, const EqRequest* eq, double rateHz);
// The same with the spectral stage allowed or not by the caller, for a render outside a design job.
DryRender renderDry(const ChainSettings& settings, const float* samples, std::int64_t count,
                    const DesignRequest* design, const EqRequest* eq, double rateHz, bool spectral);
// The same render (spectral stage as the design mode allows) for its meters only: the processed take
// itself is not kept. Their output peak is the largest magnitude of either rendered channel.
ChainMeters renderDryMeters(const ChainSettings& settings, const float* samples, std::int64_t count,
                            const DesignRequest* design, const EqRequest* eq, double rateHz);

}  // namespace qm
