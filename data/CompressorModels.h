#pragma once
// The eight compressor characters shared by the rack's compressor, the multiband dynamics and the
// compressor presets. Index = the "comp_model" / "mb_model" choice; readers clamp it to 0..7.
#include <array>
#include <cstdint>

namespace qm {

struct CompressorModel {
    const char* name;             // the choice text
    std::uint8_t rmsDetector;     // 1: RMS detector, 0: peak detector (detector choice "Model")
    float rmsMs;                  // RMS averaging time
    float kneeDb;                 // added to the user's knee
    // Slow share s = clamp(slowShareBase + slowSharePerAutoRelease x auto release % / 100, 0, 0.9): the
    // part of the slow envelope below which the reduction cannot fall (a program-dependent release).
    float slowShareBase;
    float slowSharePerAutoRelease;
    float slowAttackMs;           // rise time of the slow envelope
    float slowReleaseFactor;      // slow fall time = max(slowReleaseMinMs, release ms x factor)
    float slowReleaseMinMs;
    float evenColour;             // colour polynomial: even x y^2 + odd x y^3
    float oddColour;
    float crestDb;                // level allowance of the make-up estimate for this detector
    float minAttackMs;            // shortest attack; a shorter setting is raised to it
};
// A name, one byte (padded to four) and eleven floats.
static_assert(sizeof(CompressorModel) == sizeof(const char*) + 4 + 11 * sizeof(float));

inline constexpr int kCompressorModelCount = 8;

//  name            rms  rmsMs knee  sBase sPerAR sAttMs sRelF sRelMin even   odd    crest minAtt
inline constexpr std::array<CompressorModel, kCompressorModelCount> compressorModels = {{
    {"Clean VCA",    0,  5.0f,  0.0f, 0.0f,  0.7f,  250.0f, 6.0f, 500.0f,  0.0f,  -0.16f, 3.5f,  0.02f},
    {"FET 76",       0,  5.0f,  3.0f, 0.3f,  0.5f,  120.0f, 5.0f, 400.0f,  0.06f, -0.7f,  3.5f,  0.02f},
    {"Opto 2A",      1,  8.0f, 10.0f, 0.5f,  0.3f,  200.0f, 1.0f, 2500.0f, 0.28f, -0.12f, 0.0f,  1.0f},
    {"Tube Opto 1B", 1,  8.0f,  6.0f, 0.25f, 0.5f,  250.0f, 6.0f, 800.0f,  0.2f,  -0.1f,  0.0f,  0.5f},
    {"VCA 160",      1, 12.0f,  0.0f, 0.0f,  0.6f,  200.0f, 5.0f, 400.0f,  0.04f, -0.3f,  -0.5f, 0.1f},
    {"Bus Glue",     0,  5.0f,  4.0f, 0.0f,  0.8f,  300.0f, 8.0f, 1200.0f, 0.0f,  -0.2f,  3.5f,  0.05f},
    {"Vari-Mu",      1, 10.0f,  0.0f, 0.4f,  0.4f,  400.0f, 6.0f, 1500.0f, 0.36f, -0.16f, 0.0f,  0.2f},
    {"Distress",     0,  5.0f,  0.0f, 0.15f, 0.6f,  150.0f, 5.0f, 400.0f,  0.2f,  -0.44f, 3.5f,  0.03f},
}};

// The models whose curve differs from a plain knee (see the rack compressor's curve set-up).
inline constexpr int kModelFet76 = 1;
inline constexpr int kModelVariMu = 6;
inline constexpr int kModelDistress = 7;

// Row for a model index; out-of-range indices are clamped to 0..7.
constexpr const CompressorModel& compressorModel(int index) noexcept {
    return compressorModels[static_cast<std::size_t>(index < 0 ? 0 : (index > 7 ? 7 : index))];
}

}  // namespace qm
