// sRGB (D65, four-decimal matrices) to CIE 1976 L*a*b* and back, on one
// palette entry in place. X, Y and Z are not divided by a reference white.
//
// The rounding is part of the result: every operation is done in double, and
// each value held in a float below is rounded to single exactly there. Keeping
// fY in double, for instance, turns scaled L* of pure blue from 21169 into 21170.
#include "formats/palette/colour.h"

#include <cmath>

namespace nimbrook
{

// Rows X, Y, Z; columns red, green, blue.
static const float rgb_to_xyz[3][3] = {
    {0.4124f, 0.3576f, 0.1805f},
    {0.2126f, 0.7152f, 0.0722f},
    {0.0193f, 0.1192f, 0.9505f},
};

// Rows red, green, blue; columns X, Y, Z.
static const float xyz_to_rgb[3][3] = {
    {3.2410f, -1.5374f, -0.4986f},
    {-0.9692f, 1.8760f, 0.0416f},
    {0.0556f, -0.2040f, 1.0570f},
};

static const double one_third = 0.3333333333333333;
static const double sixteen_116 = 0.13793103448275862;

// sRGB decoding of v / 255; the linear segment ends between 10 and 11.
static float linearise(uint32_t v)
{
    if (v <= 10) return static_cast<float>(v / 3294.6);
    return static_cast<float>(std::pow((v + 14.025) / 269.025, 2.4));
}

static float lab_f(float t)
{
    if (t > 0.008856) return static_cast<float>(std::pow(t, one_third));
    return static_cast<float>(7.787 * t + sixteen_116);
}

static float lab_f_inverse(float f)
{
    if (f > 0.206893) {
        const double ff = static_cast<double>(f);
        return static_cast<float>(ff * ff * ff);
    }
    return static_cast<float>((f - sixteen_116) / 7.787);
}

// A row of a matrix applied to v, summed in single from the last column to the first.
static float row_times(const float (&row)[3], const float (&v)[3])
{
    float sum = 0.0f;
    for (int32_t k = 2; k >= 0; --k)
        sum = static_cast<float>(static_cast<double>(sum) +
                                 static_cast<double>(row[k]) * static_cast<double>(v[k]));
    return sum;
}

// sRGB encoding of a linear value, rounded (both branches include the 0.5).
static int32_t encode(float u)
{
    double w;
    if (u <= 0.00304)
        w = 3294.6 * u + 0.5;
    else
        w = 269.025 * std::pow(u, 0.4166666666666667) - 13.525;
    return static_cast<int32_t>(w);
}

// Truncation toward zero into a signed 16-bit channel.
static uint16_t to_signed_channel(double v)
{
    return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int32_t>(v)));
}

void rgb_to_lab(uint16_t *colour)
{
    const float linear[3] = {linearise(colour[0]), linearise(colour[1]), linearise(colour[2])};
    const float fx = lab_f(row_times(rgb_to_xyz[0], linear));
    const float fy = lab_f(row_times(rgb_to_xyz[1], linear));
    const float fz = lab_f(row_times(rgb_to_xyz[2], linear));
    // 76020.6 = 655.35 * 116; 10485.1 = 655.35 * 16 - 0.5 rounds to nearest.
    colour[0] = static_cast<uint16_t>(static_cast<int32_t>(76020.6 * fy - 10485.1));
    colour[1] = to_signed_channel(128000.0 * (static_cast<double>(fx) - fy) + 0.5);
    colour[2] = to_signed_channel(51200.0 * (static_cast<double>(fy) - fz) + 0.5);
}

void lab_to_rgb(uint16_t *colour)
{
    const uint32_t l = colour[0];
    const int32_t a = static_cast<int16_t>(colour[1]);
    const int32_t b = static_cast<int16_t>(colour[2]);
    const float fy = static_cast<float>((l + 10485.6) / 76020.6);
    const float fx = static_cast<float>(a / 128000.0 + fy);
    const float fz = static_cast<float>(fy - b / 51200.0);
    const float xyz[3] = {lab_f_inverse(fx), lab_f_inverse(fy), lab_f_inverse(fz)};
    for (int32_t k = 0; k < 3; ++k)
        colour[k] = static_cast<uint16_t>(encode(row_times(xyz_to_rgb[k], xyz)));
}

} // namespace nimbrook
