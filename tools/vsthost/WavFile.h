#pragma once
// Minimal RIFF/WAVE reader and writer: PCM 16/24/32-bit and IEEE float 32-bit, plain or extensible
// format chunks, any channel count. Samples are de-interleaved floats.
#include <cstdint>
#include <string>
#include <vector>

namespace vsthost {

struct Audio {
    int sampleRate = 44100;
    std::vector<std::vector<float>> channels;
    std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// Answers false with a message in `error` when the file cannot be read or is not a supported WAV.
bool readWav(const std::string& path, Audio& audio, std::string& error);
// Writes 32-bit float (pcm16 false) or 16-bit PCM with clipping and rounding (pcm16 true).
bool writeWav(const std::string& path, const Audio& audio, bool pcm16, std::string& error);

}  // namespace vsthost
