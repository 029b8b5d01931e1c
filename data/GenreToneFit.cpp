#include "design/GenreProfile.h"

namespace qm {

// Rows: styles 0..4. Columns: Low, Body, Mud, Box cut limits dB; Box boost limit dB; Presence, Air cut
// limits dB; dead band dB; minimum air lift dB. "Hip-Hop / Rap" cuts less and keeps a 2 dB dead band
// around its curve, with a small air lift; the other styles follow their curves more closely.
const float genreToneFit[5][kGenreToneFitColumns] = {
    {-3.0f, -1.5f, -3.0f, -3.0f, 0.0f, -2.0f, -1.5f, 2.0f, 1.5f},
    {-8.0f, -3.0f, -8.0f, -6.0f, 2.0f, -5.0f, -4.0f, 0.0f, 0.0f},
    {-8.0f, -3.0f, -8.0f, -6.0f, 2.0f, -5.0f, -4.0f, 0.0f, 0.0f},
    {-8.0f, -3.0f, -8.0f, -6.0f, 2.0f, -5.0f, -4.0f, 0.0f, 0.0f},
    {-8.0f, -3.0f, -8.0f, -6.0f, 2.0f, -5.0f, -4.0f, 0.0f, 0.0f},
};
static_assert(sizeof(genreToneFit) == 5 * 9 * sizeof(float), "five styles of nine limits");

}  // namespace qm
