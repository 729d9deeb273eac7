/*
 * Converts colours between float channels and a packed integer, with red in the high byte and blue
 * in the low one.
 */
#include "visuals/ColorCubeColor.h"

#include <cmath>

namespace {

int ChannelByte(float channel)
{
    const double scaled = static_cast<double>(channel) * 255.0;
    // The comparisons are false for NaN, which therefore lands on 0.
    if (!(scaled > 0.0)) {
        return 0;
    }
    if (scaled >= 255.0) {
        return 255;
    }
    return static_cast<int>(std::trunc(scaled));
}

} // namespace

ColorCubeColor::ColorCubeColor(float red, float green, float blue)
    : r(red)
    , g(green)
    , b(blue)
{
}

ColorCubeColor::ColorCubeColor(int rgb)
    : r(static_cast<float>((rgb >> 16) & 255) / 255.0f)
    , g(static_cast<float>((rgb >> 8) & 255) / 255.0f)
    , b(static_cast<float>(rgb & 255) / 255.0f)
{
}

int ColorCubeColor::color() const
{
    return (ChannelByte(r) << 16) | (ChannelByte(g) << 8) | ChannelByte(b);
}
