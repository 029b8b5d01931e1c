#include "design/DesignPass.h"

namespace qm {

// Interim: the front end renders nothing yet.
void designFrontEnd(PassState&, ChainSettings&) {}

}  // namespace qm
