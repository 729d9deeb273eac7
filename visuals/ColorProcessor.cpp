/*
 * Picks one colour per image corner for a circular gradient and returns the four as hex strings,
 * or nothing when no colour was found. Each corner supplies a run of five candidates, which pass
 * through progressively different saturation and luminance limits until one is accepted. Corners
 * that look too alike are then separated by darkening one of them, and light results are darkened
 * last.
 */
#include "visuals/ColorProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr int kColorsPerCorner = 5;
constexpr int kCorners = 4;
constexpr float kCornerFraction = 0.4f;
// Fills the corners that yielded no colour.
constexpr int kPaddingGrey = 0xDDDDDD;
constexpr float kPartnerDifference = 15.0f;
constexpr float kPartnerDarkening = 0.7f;
constexpr float kMaxLightness = 50.0f;
constexpr float kLightDarkening = 0.1f;

struct Stage {
    size_t first; // the colours filtered: first..last-1 of the run
    size_t last;
    int satMin;
    int satMax;
    int lumMin;
    int lumMax;
};

constexpr size_t kToEnd = SIZE_MAX;

// Tried from top to bottom, and the first stage that keeps a colour wins. The leading colour is
// judged alone, then the second, before the rest of the run gets a chance.
constexpr Stage kStages[] = {
    {0, 1, 25, 100, 25, 100},
    {1, 2, 15, 100, 25, 100},
    {0, 1, 2, 40, 30, 95},
    {1, 2, 2, 40, 60, 95},
    {1, kToEnd, 30, 100, 25, 100},
    {1, kToEnd, 15, 100, 25, 100},
    {0, kToEnd, 5, 90, 5, 90},
};

} // namespace

std::vector<std::string> ColorProcessor::pickBestCircularGradientColors(
    const ColorCubeImagePtr& image, ColorCubeFlags flags)
{
    const ColorCubeColors found
        = m_cube.extractQuadrantColorsFromImage(image, flags, kColorsPerCorner, kCornerFraction);
    if (found.empty()) {
        return {};
    }
    std::vector<PaletteColor> colors;
    for (const auto& c : found) {
        // Judged as the 8-bit colour the host will show.
        colors.emplace_back(ColorCubeColor(c->color()));
    }
    // Brings the list to 20 entries, so the fixed slices of five below stay within it.
    while (colors.size() < static_cast<size_t>(kCorners * kColorsPerCorner)) {
        colors.emplace_back(ColorCubeColor(kPaddingGrey));
    }

    std::vector<PaletteColor> chosen;
    for (int corner = 0; corner < kCorners; ++corner) {
        const auto begin = colors.begin() + corner * kColorsPerCorner;
        // Taking the front is valid because a non-empty run yields at least its own first colour
        // when every stage rejects it.
        chosen.push_back(dropBoringColorsInStages({begin, begin + kColorsPerCorner}).front());
    }
    PaletteColor& topLeft = chosen[0];
    PaletteColor& topRight = chosen[1];
    PaletteColor& bottomRight = chosen[2];
    PaletteColor& bottomLeft = chosen[3];
    // Only the second of each pair is darkened, and it may be darkened again below if its
    // lightness still exceeds 50.
    if (percentageDifferent(topLeft, topRight) < kPartnerDifference) {
        topRight.darken(kPartnerDarkening);
    }
    if (percentageDifferent(bottomRight, bottomLeft) < kPartnerDifference) {
        bottomLeft.darken(kPartnerDarkening);
    }

    std::vector<std::string> texts;
    for (auto& color : chosen) {
        if (color.lightness() > kMaxLightness) {
            color.darken(kLightDarkening);
        }
        texts.push_back(color.hexString());
    }
    return texts;
}

std::vector<PaletteColor> ColorProcessor::dropBoringColorsInStages(const std::vector<PaletteColor>& colors)
{
    for (const Stage& stage : kStages) {
        // Clamping turns kToEnd into the run's length. A run of one colour makes the stages
        // starting at index 1 empty, and they are skipped.
        const size_t first = std::min(stage.first, colors.size());
        const size_t last = std::min(stage.last, colors.size());
        if (first >= last) {
            continue;
        }
        std::vector<PaletteColor> kept
            = dropBoringColors({colors.begin() + static_cast<std::ptrdiff_t>(first),
                                   colors.begin() + static_cast<std::ptrdiff_t>(last)},
                stage.satMin, stage.satMax, stage.lumMin, stage.lumMax);
        if (!kept.empty()) {
            return kept;
        }
    }
    if (colors.empty()) {
        return {};
    }
    return {colors.front()};
}

std::vector<PaletteColor> ColorProcessor::dropBoringColors(
    const std::vector<PaletteColor>& colors, int satMin, int satMax, int lumMin, int lumMax)
{
    std::vector<PaletteColor> kept;
    for (const auto& color : colors) {
        if (colorInRange(color, satMin, satMax, lumMin, lumMax)) {
            kept.push_back(color);
        }
    }
    return kept;
}

bool ColorProcessor::colorInRange(const PaletteColor& color, int satMin, int satMax, int lumMin, int lumMax)
{
    const float saturation = color.saturation();
    const float luminance = color.luminance();
    // The final condition rejects colours high in both measures even when each is within its
    // limits: 100 and 95 add up to 195.
    return static_cast<float>(satMin) <= saturation && saturation <= static_cast<float>(satMax)
        && static_cast<float>(lumMin) <= luminance && luminance <= static_cast<float>(lumMax)
        && !(saturation + luminance > 190.0f);
}

float ColorProcessor::percentageDifferent(const PaletteColor& a, const PaletteColor& b)
{
    // The mean channel difference as a percentage: black against white gives 100, and a change of
    // 0.1 in one channel gives about 3.3.
    return (std::fabs(a.r - b.r) + std::fabs(a.g - b.g) + std::fabs(a.b - b.b)) / 3.0f * 100.0f;
}
