#pragma once

#include <cstdint>

// An RGB colour with float channels from 0 to 1, as the colour extractors and
// the visualiser's palette pass it around.
class ColorCubeColor {
public:
    ColorCubeColor() = default;
    ColorCubeColor(float red, float green, float blue);
    // From 0xRRGGBB; bits above the low 24 are ignored.
    explicit ColorCubeColor(int rgb);

    // 0xRRGGBB, each channel truncated from channel × 255. A channel outside
    // 0..1 (or NaN) is held to 0..255 so that it never spills into its
    // neighbours.
    int color() const;

    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
};
