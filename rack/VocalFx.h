#pragma once
// Placeholder for the tempo-synced vocal effects (module 10, "vfx_*" .. "bend_*"): passes audio
// through; 20 ms fade. Holds the host transport the shell writes before each block and the settings
// copy the rack fills (read by descriptor index).
#include "rack/PlaceholderModule.h"

namespace qm::suite {

// Written by the shell before each block.
struct VocalFxTransport {
    double positionBeats = 0.0;   // song position in quarter notes
    double barStartBeats = 0.0;   // start of the current bar in quarter notes
    double tempoBpm = 120.0;      // 20..400
    int numerator = 4;            // time signature, each 1..64
    int denominator = 4;
};

class VocalFx : public PlaceholderModule<20000> {
public:
    VocalFxTransport transport;
    SuiteSettings settings;  // rows 109..367 in use

    void prepare(double sampleRateHz) noexcept {
        PlaceholderModule::prepare(sampleRateHz);
        settings = SuiteSettings::defaults();
    }
};

}  // namespace qm::suite
