#include "design/DesignPass.h"

namespace qm {

// Interim: the output gain keeps its default.
void landOutput(PassState&, ChainSettings&) {}

}  // namespace qm
