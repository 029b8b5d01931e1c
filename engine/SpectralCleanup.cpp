#include "engine/SpectralCleanup.h"

#include <algorithm>

namespace qm {

SpectralCleanup::SpectralCleanup() noexcept { ChainSettings::setDefaults(settings); }

void SpectralCleanup::prepare(int channels, double rateHz) {
    channels_ = channels < 2 ? 1 : 2;
    rateHz_ = rateHz;
    // One frame of about 43 ms at any rate: 2048 up to 50 kHz, 4096 up to 100 kHz, else 8192.
    fftSize_ = rateHz <= 50000.0 ? 2048 : (rateHz <= 100000.0 ? 4096 : 8192);
    for (int c = 0; c < channels_; ++c) rings_[c].resize(fftSize_ + 8);
    reset();
    update();
}

void SpectralCleanup::reset() noexcept {
    for (DelayRing& r : rings_) r.clear();
    clearReadouts();
}

void SpectralCleanup::clearReadouts() noexcept {
    for (float& r : readouts) r = 0.0f;
    flag = 0;
    clickCount = 0;
}

void SpectralCleanup::update() noexcept {
    auto amount = [](float a) { return std::clamp(a, 0.0f, 1.5f); };
    const float res = amount(resonanceAmount) * settings[cs::kResonanceDepthDb];
    const float noise = amount(noiseAmount) * settings[cs::kNoiseDepthDb];
    const float roomDepth = amount(roomAmount) * settings[cs::kRoomDepthDb];
    const float roomWeight = std::clamp(settings[cs::kRoomRatio] * amount(roomAmount), 0.0f, 1.0f);
    const float breath = amount(breathAmount) * settings[cs::kBreathDepthDb];
    const float click = amount(breathAmount) * settings[cs::kDeClickDepthDb];
    const bool roomActive = roomWeight > 0.001f && roomDepth > 0.05f;
    active_ = res > 0.05f || noise > 0.05f || roomActive || breath > 0.05f || click > 0.05f;
}

void SpectralCleanup::process(float* const* channels, int frames) noexcept {
    for (int c = 0; c < channels_; ++c) {
        if (c == 1 && channels[1] == channels[0]) break;
        delayInPlace(rings_[c], channels[c], frames, fftSize_);
    }
}

}  // namespace qm
