#pragma once
// The peak hold is a shared primitive (the rack's split-band detector keeps one too); engine modules
// include it from here.
#include "rack/dsp/PeakHold.h"
