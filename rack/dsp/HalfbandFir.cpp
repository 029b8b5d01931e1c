#include "rack/dsp/HalfbandFir.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <type_traits>

namespace qm {

namespace {
constexpr double kBeta = 8.0;  // Kaiser beta 8: A = 8 / 0.1102 + 8.7 = 81 dB stopband

// Zeroth-order modified Bessel function by its power series, 1 + sum_k ((x/2)^k / k!)^2, cut at
// `terms` terms (39 are plenty for x <= 8: the last term is below 1e-40 of the sum).
double besselI0(double x, int terms) noexcept {
    double sum = 1.0, t = 1.0;
    const double h = 0.5 * x;
    for (int k = 1; k <= terms; ++k) {
        const double r = h / k;
        t *= r * r;
        sum += t;
    }
    return sum;
}

// Windowed ideal half-band h[i] = sin(pi (i-c)/2) / (pi (i-c)) (0.5 at the centre), normalised to unit
// DC gain. The left half is computed and mirrored, so the taps are exactly symmetric (linear phase).
void kaiserHalfband(int n, double beta, int terms, double* h) noexcept {
    const int centre = (n - 1) / 2;
    const double i0Beta = besselI0(beta, terms);
    for (int i = 0; i <= centre; ++i) {
        const double d = i - centre;
        const double ideal = d == 0.0 ? 0.5 : std::sin(std::numbers::pi * d * 0.5) / (std::numbers::pi * d);
        const double r = 2.0 * i / (n - 1) - 1.0;
        const double arg = 1.0 - r * r;
        h[i] = h[n - 1 - i] = ideal * besselI0(beta * std::sqrt(arg > 0.0 ? arg : 0.0), terms) / i0Beta;
    }
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += h[i];
    for (int i = 0; i < n; ++i) h[i] /= sum;
}
}  // namespace

void designHalfbandFir(double (&table)[32]) noexcept {
    double h[63];
    kaiserHalfband(63, kBeta, 39, h);
    for (int j = 0; j < 32; ++j) table[j] = h[2 * j];
}

void designHalfbandFir25(double (&table)[13], double beta) noexcept {
    double h[25];
    kaiserHalfband(25, beta, 49, h);
    for (int j = 0; j < 12; ++j) table[j] = h[2 * j + 1];
    table[12] = h[12];
}

void designHalfbandFir17(double (&table)[9], double beta) noexcept {
    double h[17];
    kaiserHalfband(17, beta, 49, h);
    for (int j = 0; j < 8; ++j) table[j] = h[2 * j + 1];
    table[8] = h[8];
}

// Never destroyed (no destructor), so the workers of an instance a host never closed can still read
// it while the process exits.
static_assert(std::is_trivially_destructible_v<HalfbandTables>);

const HalfbandTables& halfbandTables() noexcept {
    static const HalfbandTables tables = [] {
        HalfbandTables t{};
        designHalfbandFir(t.c63);
        designHalfbandFir25(t.c25, kBeta);
        designHalfbandFir17(t.c17, kBeta);
        std::copy(std::begin(t.c63), std::end(t.c63), t.f63);
        std::copy(std::begin(t.c25), std::end(t.c25), t.f25);
        std::copy(std::begin(t.c17), std::end(t.c17), t.f17);
        return t;
    }();
    return tables;
}

}  // namespace qm
