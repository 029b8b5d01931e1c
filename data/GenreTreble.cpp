#include "design/GenreProfile.h"

namespace qm {

// Rows: styles 0..4 ("Hip-Hop / Rap" first; the other four share one row). Columns as in the header:
// T0-T3 Low, Body, Mud, Presence boost limits dB; T4 presence search ceiling Hz; T5 Air boost limit
// dB; T6 air search floor Hz; T7 esses against the voice band dB; T8 lowest de-esser detector Hz;
// T9 lowest de-esser split Hz; T10 Low search ceiling Hz (0: none); T11 treble boost floor dB.
const GenreTreble genreTreble[kGenreTrebleRows] = {
    {{0.0f, 2.5f, 0.0f, 3.0f, 5000.0f, 4.0f, 10000.0f, -8.0f, 5000.0f, 4500.0f, 160.0f, 4.0f}},
    {{1.5f, 4.5f, 1.5f, 6.0f, 6000.0f, 7.0f, 8000.0f, -7.0f, 0.0f, 3000.0f, 0.0f, 3.0f}},
    {{1.5f, 4.5f, 1.5f, 6.0f, 6000.0f, 7.0f, 8000.0f, -7.0f, 0.0f, 3000.0f, 0.0f, 3.0f}},
    {{1.5f, 4.5f, 1.5f, 6.0f, 6000.0f, 7.0f, 8000.0f, -7.0f, 0.0f, 3000.0f, 0.0f, 3.0f}},
    {{1.5f, 4.5f, 1.5f, 6.0f, 6000.0f, 7.0f, 8000.0f, -7.0f, 0.0f, 3000.0f, 0.0f, 3.0f}},
};
static_assert(sizeof(genreTreble) == sizeof(float) * GenreTreble::kColumns * kGenreTrebleRows,
              "five style rows of twelve columns");

}  // namespace qm
