#pragma once

#include "visuals/ColorCube.h"
#include "visuals/PaletteColor.h"

#include <string>
#include <vector>

// Picks the four corner colours of a circular gradient behind an image: for
// each corner a colour that is neither dull nor too bright, darkened where it
// is too close to its partner or too light. Made for one call.
class ColorProcessor {
public:
    // Four "#RRGGBB" texts (top-left, top-right, bottom-right, bottom-left), or
    // none when the image yields no colour.
    std::vector<std::string> pickBestCircularGradientColors(
        const ColorCubeImagePtr& image, ColorCubeFlags flags);

    // The colours of the first of a fixed sequence of saturation and luminance
    // windows that keeps any; the first colour when none does.
    std::vector<PaletteColor> dropBoringColorsInStages(const std::vector<PaletteColor>& colors);

    // The colours inside the windows, in their order.
    std::vector<PaletteColor> dropBoringColors(
        const std::vector<PaletteColor>& colors, int satMin, int satMax, int lumMin, int lumMax);

    // Saturation and luminance inside the inclusive windows, and not both so
    // high that their sum passes 190.
    bool colorInRange(const PaletteColor& color, int satMin, int satMax, int lumMin, int lumMax);

    // The mean absolute channel difference in percent.
    float percentageDifferent(const PaletteColor& a, const PaletteColor& b);

private:
    ColorCube m_cube;
};
