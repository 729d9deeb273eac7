#pragma once

#include "visuals/ColorCubeColor.h"
#include "visuals/ColorCubeImage.h"

#include <cstdint>
#include <memory>
#include <vector>

// What an extraction counts, filters and how it orders; bits combine.
enum class ColorCubeFlags : uint32_t {
    None = 0,
    LumaAtMost60 = 1, // pixels with a luma above 0.6 are not counted
    LumaAtLeast40 = 2, // pixels with a luma below 0.4 are not counted
    DistinctMaxima = 4, // maxima closer than 0.1 to an earlier one are dropped
    SortByBrightness = 8, // brightest first
    SortByDarkness = 16, // darkest first, unless SortByBrightness is set
    DropNearWhite = 32, // maxima closer than 0.25 to white are dropped
    DropNearBlack = 64, // maxima closer than 0.25 to black are dropped
};

constexpr ColorCubeFlags operator|(ColorCubeFlags a, ColorCubeFlags b)
{
    return static_cast<ColorCubeFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

constexpr bool HasFlag(ColorCubeFlags flags, ColorCubeFlags flag)
{
    return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(flag)) != 0;
}

// One histogram cell: how many pixels fell into it and the sums of their
// channels (each 0..1).
struct ColorCubeCell {
    uint32_t hitCount = 0;
    double redAcc = 0.0;
    double greenAcc = 0.0;
    double blueAcc = 0.0;
};

// A cell whose count no neighbour exceeds, with its pixels' average colour.
struct ColorCubeLocalMaximum {
    int hitCount = 0;
    int cellIndex = 0;
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
    double brightness = 0.0;
};

using ColorCubeMaxima = std::vector<std::shared_ptr<ColorCubeLocalMaximum>>;
using ColorCubeColors = std::vector<std::shared_ptr<ColorCubeColor>>;
using ColorCubeImagePtr = std::shared_ptr<ColorCubeImage>;

// Finds the dominant colours of an image: counts its pixels in a 30 x 30 x 30
// colour histogram, takes the local maxima of the counts, orders and filters
// them and returns their average colours. A cube keeps no state between calls
// beyond its cell array and serves one caller at a time.
class ColorCube {
public:
    static constexpr int kCellsPerAxis = 30;
    static constexpr int kCellCount = kCellsPerAxis * kCellsPerAxis * kCellsPerAxis;

    ColorCube();
    ~ColorCube();
    ColorCube(const ColorCube&) = delete;
    ColorCube& operator=(const ColorCube&) = delete;

    // count colours for each corner region (a fraction of each side) that
    // yields any, in the order top-left, top-right, bottom-right, bottom-left.
    // Leaves the image's region set to the last corner.
    ColorCubeColors extractQuadrantColorsFromImage(
        const ColorCubeImagePtr& image, ColorCubeFlags flags, int count, float fraction);

    // Appends exactly count colours of the image's region (the first repeated
    // where fewer were found), retrying once without flags; nothing when even
    // that finds none.
    void extractColorsFromRegion(
        ColorCubeColors& output, const ColorCubeImagePtr& image, ColorCubeFlags flags, int count);

    // The colours of the filtered maxima.
    ColorCubeColors extractColorsFromImage(const ColorCubeImagePtr& image, ColorCubeFlags flags);
    // The same, without those within 0.25 of avoid.
    ColorCubeColors extractColorsFromImage(
        const ColorCubeImagePtr& image, ColorCubeFlags flags, const ColorCubeColor& avoid);
    // The same, thinned to at most count distinct colours.
    ColorCubeColors extractColorsFromImage(const ColorCubeImagePtr& image, ColorCubeFlags flags, int count);

    // The sorted maxima without those near black or white when the flags ask.
    ColorCubeMaxima extractAndFilterMaximaFromImage(const ColorCubeImagePtr& image, ColorCubeFlags flags);
    // The local maxima, made distinct and ordered as the flags ask.
    ColorCubeMaxima findAndSortMaximaInImage(const ColorCubeImagePtr& image, ColorCubeFlags flags);
    // Fills the histogram from the image (its region if set) and returns its
    // local maxima, most hits first. None for an image that cannot be read.
    ColorCubeMaxima findLocalMaximaInImage(const ColorCubeImagePtr& image, ColorCubeFlags flags);
    void clearCells();

    // Keeps each maximum that lies at least threshold away from every maximum
    // before it in the input, kept or not.
    ColorCubeMaxima filterDistinctMaxima(const ColorCubeMaxima& maxima, float threshold);
    // Keeps the maxima at least 0.25 away from color.
    ColorCubeMaxima filterMaxima(const ColorCubeMaxima& maxima, const ColorCubeColor& color);
    // Exactly count maxima when there are more, as distinct as raising the
    // distinctness threshold step by step allows; the input when there are fewer.
    ColorCubeMaxima performAdaptiveDistinctFilteringForMaxima(const ColorCubeMaxima& maxima, int count);
    void orderByBrightness(ColorCubeMaxima& maxima);
    void orderByDarkness(ColorCubeMaxima& maxima);
    ColorCubeColors colorsFromMaxima(const ColorCubeMaxima& maxima);

    // Resamples a colour list to n colours, channel by channel, linearly;
    // fewer than two colours give n black ones.
    static ColorCubeColors InterpolateRgb(const ColorCubeColors& colors, int n);

private:
    std::unique_ptr<ColorCubeCell[]> m_cells;
};
