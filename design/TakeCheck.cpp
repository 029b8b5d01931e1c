#include "design/TakeCheck.h"

namespace qm {

// Interim until the ess measurements exist: a take that cannot be judged, so the tone loop runs
// its passes.
TakeCheck checkTake(const TakeAnalysis&, const float*, std::int64_t, int, double) { return TakeCheck{}; }

}  // namespace qm
