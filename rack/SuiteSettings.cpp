/*
 * Copies descriptor defaults into the flat settings array and turns its mic rows into inputs for
 * the mic curve code. Both members gather those rows through one helper, so curve and detector
 * offset rest on the same values.
 */
#include "rack/SuiteSettings.h"

#include "data/ParameterDescriptors.h"
#include "rack/dsp/MicCurve.h"

namespace qm {

namespace {

MicStageSettings micStage(const SuiteSettings& s) noexcept {
    using namespace suite_index;
    MicStageSettings m;
    m.gainDb = s[kMicGain];
    m.lowCutHz = s[kMicHpf];
    m.proximityDb = s[kMicProx];
    m.mudDb = s[kMicMud];
    m.presenceDb = s[kMicPres];
    m.airDb = s[kMicAir];
    // Stepped rows hold whole values, so this agrees with on(), though exactly 0.5 would differ.
    m.autoCut = s[kMicAutocut] >= 0.5f;
    return m;
}

}  // namespace

SuiteSettings descriptorDefaults(int first, int last) noexcept {
    SuiteSettings s{};
    // Both ends are included: 249 to 253 fills five rows. Nothing checks the bounds, so keep them
    // within 0 to kCount - 1.
    for (int i = first; i <= last; ++i) s[i] = parameterDescriptors[static_cast<std::size_t>(i)].defaultValue;
    return s;
}

SuiteSettings SuiteSettings::defaults() noexcept {
    SuiteSettings s;
    for (int i = 0; i < kCount; ++i) s[i] = parameterDescriptors[static_cast<std::size_t>(i)].defaultValue;
    return s;
}

double SuiteSettings::micCurveDb(double sampleRate, double frequencyHz, double autoLowCutHz) const noexcept {
    // Unqualified, the name would find this member instead of the free function.
    return qm::micCurveDb(micStage(*this), sampleRate, frequencyHz, autoLowCutHz);
}

float SuiteSettings::detectorOffsetDb(const InputStats& stats, double sampleRate,
                                      double autoLowCutHz) const noexcept {
    using namespace suite_index;
    DetectorOffsetInputs in;
    // The switches go along as inputs; neither is tested here.
    in.suiteOn = on(kSuiteOn);
    in.micOn = on(kMicOn);
    in.sidechainHpfHz = (*this)[kCompSchp];
    in.emphasisDb = (*this)[kCompScemph];
    in.activeSeconds = stats.activeSeconds;
    for (int b = 0; b < 6; ++b) in.bandLevelsDb[b] = stats.bandLevelDb[b];
    return qm::detectorOffsetDb(micStage(*this), in, sampleRate, autoLowCutHz);
}

}  // namespace qm
