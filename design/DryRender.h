#pragma once
// A take through a private real chain, driven the way the plug-in drives its own: for the designer's
// measurements of what the chain as a whole does (its peak, its loudness).
#include <cstdint>
#include <functional>

#include "engine/ChainEngine.h"
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"

namespace qm {

// The effect returns are switched off (the engine has no rack either), so the render holds the dry
// chain only. The engine runs at full quality with the rider's look-ahead, the spectral stage as the
// caller allows. A request given replaces the engine's default one. Each rendered piece's left channel
// (lagging by the chain's latency) goes to `rendered` in order; nothing take-long is kept. Nothing
// without samples. Hands back the render's meters.
ChainMeters renderDryPieces(const ChainSettings& settings, const float* samples, std::int64_t count,
                            const DesignRequest* design, const EqRequest* eq, double rateHz, bool spectral,
                            const std::function<void(const float* left, int frames)>& rendered,
                            bool lowLatency = false);
// The same render (spectral stage as the design mode allows) for its meters only, with the rider's
// look-ahead unless low latency is asked for. Their output peak is the largest magnitude of either
// rendered channel.
ChainMeters renderDryMeters(const ChainSettings& settings, const float* samples, std::int64_t count,
                            const DesignRequest* design, const EqRequest* eq, double rateHz, bool lowLatency = false);

}  // namespace qm
