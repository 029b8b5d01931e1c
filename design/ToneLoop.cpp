#include "design/ToneLoop.h"

#include "design/DesignPass.h"

namespace qm {

// Interim: one pass, no residual, no probe render.
ChainSettings runToneLoop(const TakeAnalysis& analysis, const float* samples, std::int64_t count, int style,
                          int, const DesignIntents* intents, double rateHz, double tempoBpm, DesignContext& context) {
    std::vector<float> rendered;
    return designPass(analysis, samples, count, style, nullptr, rendered, intents, rateHz, tempoBpm, 0.0f, context);
}

float toneResidual(const TakeAnalysis&, const std::vector<float>&, int, ChainSettings&, float* bandMisses, const float*,
                   double) {
    if (bandMisses)
        for (int i = 0; i < 24; ++i) bandMisses[i] = 0.0f;
    return 0.0f;
}

float renderDryPeak(const ChainSettings&, const float*, std::int64_t, const DesignRequest*, const EqRequest*, double) {
    return -180.0f;
}

float probeDryPeak(const ChainSettings& settings, const float* samples, std::int64_t count, const ProbeRequest& record,
                   double rateHz) {
    return renderDryPeak(settings, samples, count, &record.design, &record.eq, rateHz);
}

}  // namespace qm
