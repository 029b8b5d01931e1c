#pragma once
// The 32-bit ARM build is a lighter edition: "Auto" means the light engine, a rebuild prepares the
// engine once, and the design mode is always off. FENO_EDITION_BITS comes from the build's generated
// EditionBits.h (default: from the target) and can be forced on a native build so both editions are
// tested on x86_64.
#include "EditionBits.h"

namespace oxl {
inline constexpr bool kEdition32 = (FENO_EDITION_BITS == 32);
}  // namespace oxl
