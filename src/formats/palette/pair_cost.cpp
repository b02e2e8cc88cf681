// Pair cost: sqrt((6.2 dL*)^2 + da*^2 + db*^2), times a factor between 0.5 and 2
// that favours pairs whose pixels carry opposite bit values. Each value held in
// a float is rounded to single there; the rest is done in double.
#include "formats/palette/pair_cost.h"
#include "formats/palette/tables.h"

#include <cmath>

namespace nimbrook
{

float pair_cost(int32_t i, int32_t j)
{
    const uint16_t *ci = palette_colour[i];
    const uint16_t *cj = palette_colour[j];

    // 105.70161290322581 = 655.35 / 6.2: one unit of L* weighs 6.2 units of a* or b*.
    const float dl = static_cast<float>(
        (static_cast<double>(static_cast<float>(lab_l(cj))) - static_cast<float>(lab_l(ci))) /
        105.70161290322581);
    float s2 = static_cast<float>(static_cast<double>(dl) * dl);
    const float da = static_cast<float>(
        (static_cast<double>(static_cast<float>(lab_a(cj))) - static_cast<float>(lab_a(ci))) /
        256.0);
    s2 = static_cast<float>(static_cast<double>(da) * da + s2);
    const float db = static_cast<float>(
        (static_cast<double>(static_cast<float>(lab_b(cj))) - static_cast<float>(lab_b(ci))) /
        256.0);
    s2 = static_cast<float>(static_cast<double>(db) * db + s2);
    const float dist = static_cast<float>(std::sqrt(static_cast<double>(s2)));

    const float ni = static_cast<float>(carried_bits(i));
    const float nj = static_cast<float>(carried_bits(j));
    const float t = static_cast<float>(static_cast<double>(ni) * nj);
    if (t <= 0.0f) return dist;

    // The exponent is 1 at t = 49: a lean counts for less on fewer bits, more on more.
    const float e =
        t <= 1.0f ? 1.0f : static_cast<float>(std::log(49.0) / std::log(static_cast<double>(t)));
    const float di = static_cast<float>(colour_stat[i].zeros - colour_stat[i].ones);
    const float dj = static_cast<float>(colour_stat[j].zeros - colour_stat[j].ones);
    const float r = static_cast<float>(static_cast<double>(di) * dj / t);
    const double s = r > 0.0f ? std::pow(static_cast<double>(r), static_cast<double>(e))
                              : -std::pow(-static_cast<double>(r), static_cast<double>(e));
    const float q = static_cast<float>(s / 3.0);
    const double factor = (1.0 + q) / (1.0 - q);
    return static_cast<float>(dist * factor);
}

} // namespace nimbrook
