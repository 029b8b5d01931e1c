// Preset choices: the compressor and room presets and the effects level, applied once a choice has
// settled.
#include "shell/FenoForOxl.h"

namespace oxl {

// The handlers join here with the preset tables; until then a choice changes nothing else.
void FenoForOxl::servicePresetChoices() {}

}  // namespace oxl
