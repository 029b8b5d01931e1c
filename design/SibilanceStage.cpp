#include "design/BankDesign.h"
#include "design/DesignCache.h"
#include "design/DesignPass.h"

namespace qm {

// The sibilance bank fitted after the de-esser. The vowel and ess windows come from the take as it
// entered the pass, so no earlier stage can move them; the working take leaves through the bank.
void designSibilanceStage(PassState& pass, ChainSettings& block) {
    TakeDesignCache* kept = pass.context.takeCache;
    if (kept && !kept->voiceBandHeld) {
        kept->voiceBand = traceVoiceBand(pass.analysis, pass.samples, pass.count, pass.rate);
        kept->voiceBandHeld = true;
    }
    const BankWindows windows =
        kept ? kept->voiceBand : traceVoiceBand(pass.analysis, pass.samples, pass.count, pass.rate);
    BankBandSpec bands[cs::kSibilanceBankBands];
    for (int j = 0; j < cs::kSibilanceBankBands; ++j)
        bands[j] = block.bankBand(cs::kSibilanceBank + cs::kBankBandStride * j);

    float vowelCutDb = 0.0f, essCutDb = 0.0f;
    designBank(pass.analysis, pass.work, pass.blockSize, bands, cs::kSibilanceBankBands, kSibilanceBankDetector,
               bankTargetsRow(pass.style), pass.rate, vowelCutDb, essCutDb, windows);

    for (int j = 0; j < cs::kSibilanceBankBands; ++j)
        block.setBankBand(cs::kSibilanceBank + cs::kBankBandStride * j, bands[j]);
    block[cs::kBankWorking + 1] = essCutDb;
    block[cs::kBankWorking + 2] = vowelCutDb;
}

}  // namespace qm
