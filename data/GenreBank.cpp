#include "design/GenreProfile.h"

namespace qm {

namespace {

// Every style shares the spreads and depths; the first and last styles hold their esses 1 dB lower.
constexpr GenreBankTargets bankRow(float essOffsetDb) {
    GenreBankTargets r{{8.0f, 7.2f, 7.2f, 8.0f, 8.5f, 9.0f, 99.0f, 99.0f},
                       {2.0f, 2.0f, 2.0f, 2.0f, 1.5f, 0.0f, 0.0f, 0.0f},
                       {-19.8f, -14.7f, -12.8f, -9.6f, -9.4f, -12.1f, -16.2f, -21.0f},
                       {0.0f, 0.0f, 4.0f, 5.0f, 6.0f, 8.0f, 10.0f, 10.0f},
                       {0.0f, 0.0f, 3.0f, 4.0f, 4.5f, 5.5f, 7.0f, 7.0f}};
    for (float& c : r.essTargetDb) c += essOffsetDb;
    return r;
}

}  // namespace

// Rows: styles 0..4 ("Hip-Hop / Rap" first).
const GenreBankTargets genreBankTargets[5] = {bankRow(-1.0f), bankRow(0.0f), bankRow(0.0f), bankRow(0.0f),
                                              bankRow(-1.0f)};

}  // namespace qm
