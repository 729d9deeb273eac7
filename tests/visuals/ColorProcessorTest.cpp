/*
 * Checks the step from extracted colours to the four texts of a gradient, starting with the colour
 * type and ending with whole images. PaletteColor supplies the measures (hex text, HSV saturation
 * and luminance, HSL values, darkening), and ColorProcessor uses such measures to choose one
 * colour per corner, to skip dull or extreme ones and to darken partners that are too alike. The
 * image tests depend on the corner order and the five-colour runs of ColorCube's quadrant
 * extraction.
 */
#include "TestImage.h"

#include "visuals/ColorProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace {

// Near-black and near-white maxima are dropped before the processor sees any colours.
constexpr ColorCubeFlags kHostFlags = ColorCubeFlags::DropNearWhite | ColorCubeFlags::DropNearBlack;

PaletteColor P(float r, float g, float b)
{
    return PaletteColor(ColorCubeColor(r, g, b));
}

// The channels of a "#RRGGBB" text.
std::vector<int> Channels(const std::string& hex)
{
    const long value = std::strtol(hex.c_str() + 1, nullptr, 16);
    return {static_cast<int>((value >> 16) & 255), static_cast<int>((value >> 8) & 255),
        static_cast<int>(value & 255)};
}

} // namespace

// Channels are truncated to bytes and padded to two digits, so 0.5 becomes 7F and 0x0A keeps its
// zero. Values outside 0..1 are held at the nearest end, and NaN becomes 00.
TEST(PaletteColor, HexString)
{
    const struct {
        PaletteColor color;
        const char* hex;
    } cases[] = {
        {P(1.0f, 0.5f, 0.0f), "#FF7F00"},
        {P(0.0f, 0.0f, 0.0f), "#000000"},
        {P(1.0f, 1.0f, 1.0f), "#FFFFFF"},
        {PaletteColor(ColorCubeColor(0x0A0B0C)), "#0A0B0C"},
        {P(2.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()), "#FF0000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.color.hexString(), c.hex);
    }
}

// Saturation is (max - min) / max and luminance is max, both in percent: for (0.2, 0.4, 0.8) that
// is 0.6 / 0.8 = 75 and 80. Black has a max of zero and must give 0 instead of dividing by it.
TEST(PaletteColor, SaturationAndLuminanceAreTheHsvMeasures)
{
    const struct {
        PaletteColor color;
        float saturation;
        float luminance;
    } cases[] = {
        {P(0.0f, 0.0f, 0.0f), 0.0f, 0.0f},
        {P(1.0f, 0.0f, 0.0f), 100.0f, 100.0f},
        {P(0.5f, 0.5f, 0.5f), 0.0f, 50.0f},
        {P(0.25f, 0.1875f, 0.1875f), 25.0f, 25.0f},
        {P(0.2f, 0.4f, 0.8f), 75.0f, 80.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(c.color.saturation(), c.saturation) << c.color.hexString();
        EXPECT_FLOAT_EQ(c.color.luminance(), c.luminance) << c.color.hexString();
    }
}

TEST(PaletteColor, HslValues)
{
    const struct {
        PaletteColor color;
        float h;
        float s;
        float l;
    } cases[] = {
        {P(1, 0, 0), 0, 100, 50},
        {P(0, 1, 0), 120, 100, 50},
        {P(0, 0, 1), 240, 100, 50},
        {P(1, 0, 1), 300, 100, 50},
        {P(0.5f, 0.5f, 0.5f), 0, 0, 50},
        // Lightness above one half uses the other saturation formula.
        {P(1.0f, 0.5f, 0.5f), 0, 100, 75},
        {P(0.2f, 0.4f, 0.8f), 220, 100.0f * 0.6f / 1.0f, 50},
        {P(0.1f, 0.2f, 0.3f), 210, 50, 20},
    };
    // Copied because lightness() fills in h, s, l and hslValid on the colour itself. h and s have
    // no usable value before that call, so the order of the checks matters.
    for (auto c : cases) {
        EXPECT_FALSE(c.color.hslValid);
        EXPECT_NEAR(c.color.lightness(), c.l, 1e-4f);
        EXPECT_TRUE(c.color.hslValid);
        EXPECT_NEAR(c.color.h, c.h, 1e-3f);
        EXPECT_NEAR(c.color.s, c.s, 1e-3f);
    }
}

TEST(PaletteColor, DarkenScalesLightnessAndKeepsTheHue)
{
    // darken(0) converts to HSL and back: every hue sector must come back.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 500; ++i) {
        const float r = unit(random);
        const float g = unit(random);
        const float b = unit(random);
        PaletteColor color = P(r, g, b);
        color.darken(0.0f);
        ASSERT_NEAR(color.red(), r, 1e-5f) << i;
        ASSERT_NEAR(color.green(), g, 1e-5f) << i;
        ASSERT_NEAR(color.blue(), b, 1e-5f) << i;
    }

    PaletteColor red = P(1, 0, 0);
    // Lightness is multiplied by 1 - 0.5, so 50 becomes 25. With hue and saturation kept, red
    // drops to 0.5, which is written as 7F. In the same way the grey below goes from 0.8 to 0.8 *
    // 0.75 = 0.6.
    red.darken(0.5f);
    EXPECT_NEAR(red.lightness(), 25.0f, 1e-4f);
    EXPECT_EQ(red.hexString(), "#7F0000");

    PaletteColor grey = P(0.8f, 0.8f, 0.8f);
    grey.darken(0.25f);
    EXPECT_NEAR(grey.red(), 0.6f, 1e-6f);
    EXPECT_EQ(grey.red(), grey.blue());
    grey.darken(1.0f);
    EXPECT_EQ(grey.hexString(), "#000000");
}

// A colour passes if saturation and luminance lie within their limits, ends included, and their
// sum is at most 190. The values 0.25 and 0.1875 are exact in binary, so both measures are exactly
// 25 and the inclusive ends can be tested without rounding.
TEST(ColorProcessor, ColorInRange)
{
    ColorProcessor processor;
    const struct {
        PaletteColor color;
        int satMin, satMax, lumMin, lumMax;
        bool inRange;
    } cases[] = {
        {P(0.25f, 0.1875f, 0.1875f), 25, 100, 25, 100, true}, // both minima inclusive
        {P(0.25f, 0.1875f, 0.1875f), 26, 100, 25, 100, false},
        {P(0.25f, 0.1875f, 0.1875f), 25, 100, 26, 100, false},
        {P(0.25f, 0.1875f, 0.1875f), 0, 25, 0, 25, true}, // both maxima inclusive
        {P(0.25f, 0.1875f, 0.1875f), 0, 24, 0, 100, false},
        {P(0.25f, 0.1875f, 0.1875f), 0, 100, 0, 24, false},
        {P(1, 0, 0), 0, 100, 0, 100, false}, // 100 + 100 is above 190
        {P(0.9f, 0, 0), 0, 100, 0, 100, true}, // 100 + 90 is not
        {P(0.95f, 0, 0), 0, 100, 0, 100, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(processor.colorInRange(c.color, c.satMin, c.satMax, c.lumMin, c.lumMax), c.inRange)
            << c.color.hexString() << " " << c.satMin << "-" << c.satMax << " " << c.lumMin << "-"
            << c.lumMax;
    }
    const std::vector<PaletteColor> list
        = {P(1, 0, 0), P(0.2f, 0.4f, 0.8f), P(0.5f, 0.5f, 0.5f), P(0, 0, 0.8f)};
    // Red fails on the sum of 200 and the grey on its saturation of 0. The two that pass keep
    // their order.
    const auto kept = processor.dropBoringColors(list, 25, 100, 25, 100);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].hexString(), list[1].hexString());
    EXPECT_EQ(kept[1].hexString(), list[3].hexString());
}

// The result is the mean absolute difference of the channels in percent: (0.3 + 0.6 + 0.9) / 3 =
// 0.6 gives 60, whichever colour comes first.
TEST(ColorProcessor, PercentageDifferent)
{
    ColorProcessor processor;
    EXPECT_FLOAT_EQ(processor.percentageDifferent(P(0, 0, 0), P(0.3f, 0.6f, 0.9f)), 60.0f);
    EXPECT_FLOAT_EQ(processor.percentageDifferent(P(0.3f, 0.6f, 0.9f), P(0, 0, 0)), 60.0f);
    EXPECT_EQ(processor.percentageDifferent(P(0.4f, 0.4f, 0.4f), P(0.4f, 0.4f, 0.4f)), 0.0f);
}

// The stages run in order, and the first one that keeps a colour ends the search. Position in the
// run matters: early stages look only at the first or second colour, so a muted first colour beats
// vivid later ones in case 3. Case 5a gets past them because its first two colours are grey, then
// returns both saturated colours but not the one at 20. If no window fits, the first colour is
// returned unchanged.
TEST(ColorProcessor, StagesPickTheFirstWindowThatKeepsAColour)
{
    const PaletteColor vivid = P(0.2f, 0.4f, 0.8f); // saturation 75, luminance 80
    const PaletteColor deep = P(0.0f, 0.0f, 0.8f); // 100, 80
    const PaletteColor grey = P(0.5f, 0.5f, 0.5f); // 0, 50
    const PaletteColor sat20lum50 = P(0.5f, 0.4f, 0.4f);
    const PaletteColor sat10lum50 = P(0.5f, 0.45f, 0.45f);
    const PaletteColor sat10lum20 = P(0.2f, 0.18f, 0.18f);
    const PaletteColor sat10lum70 = P(0.7f, 0.63f, 0.63f);
    const PaletteColor red = P(1.0f, 0.0f, 0.0f); // 100, 100: fails every window
    const struct {
        const char* stage;
        std::vector<PaletteColor> run;
        std::vector<std::string> expected;
    } cases[] = {
        {"1: a vivid first colour beats more saturated ones", {vivid, deep, deep, deep, deep},
            {vivid.hexString()}},
        {"2: the second colour, a little saturated", {grey, sat20lum50, vivid, vivid, vivid},
            {sat20lum50.hexString()}},
        {"3: a muted first colour", {sat10lum50, grey, vivid, vivid, vivid}, {sat10lum50.hexString()}},
        {"4: a muted light second colour", {sat10lum20, sat10lum70, vivid, vivid, vivid},
            {sat10lum70.hexString()}},
        {"5a: the saturated later colours", {grey, grey, sat20lum50, vivid, deep},
            {vivid.hexString(), deep.hexString()}},
        {"5b: the less saturated later colours", {grey, grey, sat20lum50, grey, grey},
            {sat20lum50.hexString()}},
        {"6: anything not extreme", {grey, grey, sat10lum20, grey, grey}, {sat10lum20.hexString()}},
        {"7: the first colour as it is", {red, grey, grey, grey, grey}, {red.hexString()}},
        {"7: one colour", {grey}, {grey.hexString()}},
        {"nothing", {}, {}},
    };
    ColorProcessor processor;
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        for (const auto& color : processor.dropBoringColorsInStages(c.run)) {
            texts.push_back(color.hexString());
        }
        EXPECT_EQ(texts, c.expected) << c.stage;
    }
}

TEST(ColorProcessor, MidGreyImage)
{
    ColorProcessor processor;
    // 0x80 is 128: 128 * 0.9 = 115.2 is written as 73, and 128 * 0.3 = 38.4 as 26. Grey has no
    // saturation, so only lightness separates the pairs.
    EXPECT_EQ(processor.pickBestCircularGradientColors(TestImage(20, 20, 0x808080).view(), kHostFlags),
        (std::vector<std::string> {"#737373", "#262626", "#737373", "#262626"}));
}

TEST(ColorProcessor, DistinctVividCornersAreKept)
{
    TestImage image(100, 50);
    image.fill(0, 0, 50, 25, 0x2255AA);
    image.fill(50, 0, 100, 25, 0xAA5522);
    image.fill(50, 25, 100, 50, 0x22AA55);
    image.fill(0, 25, 50, 50, 0x5522AA);
    ColorProcessor processor;
    // The first two corners differ by (136 + 0 + 136) / 3 = 91 of 255, about 36 percent, which is
    // enough to leave them as they are. The texts follow the corner order of the extraction.
    EXPECT_EQ(processor.pickBestCircularGradientColors(image.view(), kHostFlags),
        (std::vector<std::string> {"#2255AA", "#AA5522", "#22AA55", "#5522AA"}));
}

TEST(ColorProcessor, PartnersTooAlikeAreDarkened)
{
    ColorProcessor processor;
    const auto texts
        = processor.pickBestCircularGradientColors(TestImage(20, 20, 0x2255AA).view(), kHostFlags);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "#2255AA");
    EXPECT_EQ(texts[2], "#2255AA");
    // Hue 217.5, saturation 66.7 and lightness 40 * 0.3: about (10.2, 25.5, 51).
    const std::vector<int> expected = {10, 25, 51};
    // Only the second colour of each pair is darkened. One step of error is allowed because the
    // texts truncate: a blue a hair below 51 is written as 50.
    for (const size_t i : {1u, 3u}) {
        const auto channels = Channels(texts[i]);
        for (size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(channels[c], expected[c], 1) << texts[i];
        }
    }
}

// A width of 2 makes the left corners end at column 0 (2 * 0.4 = 0.8), so they are empty. The ten
// colours of the right corners then fill the first two places, and greys fill the other two. The
// grey of column 0 lies in neither corner and has no part in the result.
TEST(ColorProcessor, NarrowImageShiftsCornersAndPadsWithGrey)
{
    // Only the right-hand corners of a 2-pixel-wide image have pixels.
    TestImage image(2, 10, 0x808080);
    image.fill(1, 0, 2, 5, 0x2255AA);
    image.fill(1, 5, 2, 10, 0xAA5522);
    ColorProcessor processor;
    EXPECT_EQ(processor.pickBestCircularGradientColors(image.view(), kHostFlags),
        (std::vector<std::string> {"#2255AA", "#AA5522", "#C6C6C6", "#424242"}));
}

// When no corner gives a colour the list is empty, not padded with grey, so a caller must handle
// zero texts as well as four. Zero width, missing pixels and a missing image end the same way.
TEST(ColorProcessor, NoColourGivesNoTexts)
{
    ColorProcessor processor;
    const uint8_t pixel[4] = {0x22, 0x55, 0xAA, 0};
    EXPECT_TRUE(
        processor.pickBestCircularGradientColors(std::make_shared<ColorCubeImage>(pixel, 0, 1), kHostFlags)
            .empty());
    EXPECT_TRUE(
        processor
            .pickBestCircularGradientColors(std::make_shared<ColorCubeImage>(nullptr, 10, 10), kHostFlags)
            .empty());
    EXPECT_TRUE(processor.pickBestCircularGradientColors(nullptr, kHostFlags).empty());
}
