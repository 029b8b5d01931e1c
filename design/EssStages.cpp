#include "design/DesignPass.h"

namespace qm {

// Interim: the de-esser and the top band keep their default floats; nothing is rendered.
void designDeEsserStage(PassState&, ChainSettings&) {}
void designTopBand(PassState&, ChainSettings&) {}

}  // namespace qm
