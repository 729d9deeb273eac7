#pragma once

#include "visuals/ColorCubeColor.h"

#include <string>

// A colour the gradient picker judges and adjusts: RGB in 0..1 plus its HSL
// form (hue in degrees, saturation and lightness in percent), which is worked
// out only when first needed.
class PaletteColor {
public:
    explicit PaletteColor(const ColorCubeColor& color);

    // The HSV saturation in percent (0 for black); not the HSL one.
    float saturation() const;
    // The HSV value in percent: the largest channel times 100.
    float luminance() const;

    // Scales the HSL lightness by (1 - amount) and recomputes the RGB channels.
    void darken(float amount);
    // The HSL lightness in percent.
    float lightness();
    // "#RRGGBB" in upper case; channels outside 0..1 are held to 0..255.
    std::string hexString() const;

    float red() const { return r; }
    float green() const { return g; }
    float blue() const { return b; }

    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float h = 0.0f;
    float s = 0.0f;
    float l = 0.0f;
    bool hslValid = false;

private:
    void updateHSLfromRGB();
    void updateRGBfromHSL();
};
