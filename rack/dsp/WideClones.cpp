#include "rack/dsp/WideClones.h"

#if defined(QM_WIDE_VECTORS)
namespace qm {

namespace {

bool askProcessor() noexcept {
    __builtin_cpu_init();  // may run before the runtime's own start-up code has looked
    return __builtin_cpu_supports("avx");
}

}  // namespace

const bool wideVectorsReady = askProcessor();

}  // namespace qm
#endif
