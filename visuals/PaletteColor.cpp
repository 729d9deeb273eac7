/*
 * Converts a colour between RGB and HSL so that it can be measured, darkened and printed. The
 * first darken or lightness call works out the HSL fields from RGB and sets hslValid; darken then
 * scales the stored lightness and rebuilds RGB from it. Code that writes r, g or b directly after
 * that must clear hslValid, or the next darken starts from the old colour.
 */
#include "visuals/PaletteColor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace {

int ChannelByte(float channel)
{
    const float scaled = 255.0f * channel;
    // The comparisons are false for NaN, which therefore lands on 0.
    if (!(scaled > 0.0f)) {
        return 0;
    }
    if (scaled >= 255.0f) {
        return 255;
    }
    // Truncates instead of rounding: a channel of 0.5 scales to 127.5 and prints as 7F.
    return static_cast<int>(scaled);
}

float HueToChannel(float p, float q, float t)
{
    // The callers shift a hue of 0..1 by at most a third, so one wrap brings t back into range.
    if (t < 0.0f) {
        t += 1.0f;
    } else if (t > 1.0f) {
        t -= 1.0f;
    }
    if (t < 1.0f / 6.0f) {
        return p + (q - p) * 6.0f * t;
    }
    if (t < 1.0f / 2.0f) {
        return q;
    }
    if (t < 2.0f / 3.0f) {
        return p + (q - p) * (2.0f / 3.0f - t) * 6.0f;
    }
    return p;
}

} // namespace

PaletteColor::PaletteColor(const ColorCubeColor& color)
    : r(color.r)
    , g(color.g)
    , b(color.b)
{
}

float PaletteColor::saturation() const
{
    const float max = std::max({r, g, b});
    const float min = std::min({r, g, b});
    // Black would otherwise divide zero by zero and give NaN.
    if (max == 0.0f) {
        return 0.0f;
    }
    return (max - min) / max * 100.0f;
}

float PaletteColor::luminance() const
{
    return std::max({r * 100.0f, g * 100.0f, b * 100.0f});
}

void PaletteColor::darken(float amount)
{
    if (!hslValid) {
        updateHSLfromRGB();
    }
    l *= 1.0f - amount;
    updateRGBfromHSL();
}

float PaletteColor::lightness()
{
    if (!hslValid) {
        updateHSLfromRGB();
    }
    return l;
}

std::string PaletteColor::hexString() const
{
    return fmt::format("#{:06X}", (ChannelByte(r) << 16) | (ChannelByte(g) << 8) | ChannelByte(b));
}

void PaletteColor::updateHSLfromRGB()
{
    const float max = std::max({r, g, b});
    const float min = std::min({r, g, b});
    const float lum = (max + min) / 2.0f;
    float hue = 0.0f;
    float sat = 0.0f;
    if (max != min) {
        const float d = max - min;
        sat = static_cast<double>(lum) > 0.5 ? d / (2.0f - max - min) : d / (max + min);
        if (r >= max) {
            // Adding 6 keeps the hue from going negative: (1, 0, 0.5) gives -0.5 + 6 = 5.5, which
            // ends as 330 degrees.
            hue = (g - b) / d + (b > g ? 6.0f : 0.0f);
        } else if (g >= max) {
            hue = 2.0f + (b - r) / d;
        } else {
            hue = 4.0f + (r - g) / d;
        }
        hue /= 6.0f;
    }
    h = hue * 360.0f;
    s = sat * 100.0f;
    l = lum * 100.0f;
    hslValid = true;
}

void PaletteColor::updateRGBfromHSL()
{
    const float hue = h / 360.0f;
    const float sat = s / 100.0f;
    const float lum = l / 100.0f;
    if (sat <= 0.0f) {
        r = g = b = lum;
        return;
    }
    if (lum <= 0.0f) {
        r = g = b = 0.0f;
        return;
    }
    const float q = lum < 0.5f ? lum * (1.0f + sat) : lum + sat - lum * sat;
    const float p = 2.0f * lum - q;
    r = HueToChannel(p, q, hue + 1.0f / 3.0f);
    g = HueToChannel(p, q, hue);
    b = HueToChannel(p, q, hue - 1.0f / 3.0f);
}
