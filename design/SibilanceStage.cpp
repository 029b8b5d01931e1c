#include "design/DesignPass.h"

namespace qm {

// Interim: the sibilance bank keeps its default floats; nothing is rendered.
void designSibilanceStage(PassState&, ChainSettings&) {}

}  // namespace qm
