// The live settings composer: builds the live chain block from the chosen style's design, the EQ
// and FX presets and the front panel, and publishes it for the audio thread.
#include "shell/FenoForOxl.h"

namespace oxl {

// Composition joins here with the preset tables and the suite settings; until then the live block
// keeps its defaults and is never published.
void FenoForOxl::composeLiveSettings() {}

}  // namespace oxl
