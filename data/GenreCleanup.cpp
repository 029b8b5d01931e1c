#include "design/GenreProfile.h"

namespace qm {

// Per style 0..4: largest resonance reduction dB, resonance threshold dB, largest noise reduction dB,
// breath level wanted under the voice dB, largest de-room reduction dB.
const float genreCleanup[5][kGenreCleanupColumns] = {
    {4.0f, 4.0f, 6.0f, 12.0f, 6.0f},
    {5.0f, 3.5f, 8.0f, 14.0f, 8.0f},
    {4.5f, 3.5f, 8.0f, 14.0f, 8.0f},
    {4.0f, 4.0f, 8.0f, 16.0f, 7.0f},
    {5.0f, 3.0f, 10.0f, 18.0f, 8.0f},
};
static_assert(sizeof(genreCleanup) == 5 * 5 * sizeof(float), "five styles of five columns");

}  // namespace qm
