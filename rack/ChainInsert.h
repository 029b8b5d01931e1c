#pragma once
// The insert interface through which the vocal chain engine drives the effects rack around its own
// stages. The engine holds a pointer (null while there is no rack) and calls, per piece of at most
// 256 frames: latency, isActive, reset (when the rack path becomes active and audible), analyzeInput,
// its own chain, then either setEffectsLevel / processBeforeRoom / its returns / processFromRoom /
// processLimiter, or observe. The virtual order below is fixed.
#include "rack/dsp/StereoBlock.h"

namespace qm {

class SafetyLimiter;

class ChainInsert {
public:
    virtual ~ChainInsert() = default;

    // Whether the engine must run the rack's processing path (a module is on or still fading).
    virtual bool isActive() = 0;
    // Input detectors on the block entering the chain; the samples are not changed.
    virtual void analyzeInput(const float* left, const float* right, int frames) = 0;
    // Every module's detectors only, while the rack path is not running; samples unchanged.
    virtual void observe(const float* left, const float* right, int frames) = 0;
    // Room send level 0..1 (the rack clamps), given before every processBeforeRoom.
    virtual void setEffectsLevel(float level) = 0;
    // Frames the rack delays its signal by; the engine clamps it and delays its dry path to match.
    virtual int latency() = 0;
    virtual void processBeforeRoom(StereoBlock block, int frames) = 0;
    virtual void processFromRoom(StereoBlock block, int frames) = 0;
    // True when the rack's limiter produced the limited output (it then runs `safety` on its parallel
    // path itself); false when the engine must run its own safety limiter on the block.
    virtual bool processLimiter(StereoBlock block, int frames, SafetyLimiter& safety) = 0;
    virtual void reset() = 0;
};

}  // namespace qm
