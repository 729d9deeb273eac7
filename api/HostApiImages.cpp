/*
 * Picks colours from a host image and returns them as a JSON array of texts. Both exports check
 * the pixels and sizes, wrap them in a ColorCubeImage, run their extraction and return a copy that
 * the host must free. A refused image gives an empty array, the same answer as an image without
 * colours.
 */
#include "api/HostApiArguments.h"
#include "api/HostApiGuard.h"
#include "api/HostApiJson.h"
#include "api/tavrin.h"
#include "core/Logger.h"
#include "visuals/ColorCube.h"
#include "visuals/ColorCubeImage.h"
#include "visuals/ColorProcessor.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr ColorCubeFlags kImageFlags = ColorCubeFlags::DropNearWhite | ColorCubeFlags::DropNearBlack;
// This count and the fraction below apply to tavrin_analyze_image alone; the circular gradient
// takes only the flags.
constexpr int kColorsPerRegion = 5;
constexpr float kRegionFraction = 0.4f;

// Sizes are checked first (ValidImage); the image refuses the rest, such as
// more pixels than it can count.
ColorCubeImagePtr WrapImage(const unsigned char* pixels, int width, int height)
{
    // The sizes must not be negative here: -1 would widen to 18446744073709551615.
    return std::make_shared<ColorCubeImage>(pixels, static_cast<uint64_t>(static_cast<int64_t>(width)),
        static_cast<uint64_t>(static_cast<int64_t>(height)));
}

// No pixels, or sizes the host cannot mean, give no colours and a log line.
bool ValidImage(const char* name, const unsigned char* pixels, int width, int height)
{
    if (!RequireNonNegative(name, width) || !RequireNonNegative(name, height)) {
        return false;
    }
    // A null pointer passes when either size is 0, as there is nothing to read: 0x50 is accepted,
    // 10x50 is refused.
    if (pixels == nullptr && width > 0 && height > 0) {
        Logger::output(LogLevel::Error, "", "%s: no pixels for a %dx%d image; ignored.", name, width, height);
        return false;
    }
    return true;
}

int Channel(float value)
{
    // Truncation, not rounding: 0.5 gives 0x7F. NaN and stray values are held to a byte.
    const float scaled = value * 255.0f;
    // The negated comparison also catches NaN, for which scaled > 0 is false; converting NaN to
    // int would be undefined.
    if (!(scaled > 0.0f)) {
        return 0;
    }
    // The upper bound is tested before the cast, since a float beyond the range of int cannot be
    // converted. 0.25 gives 63, and 1.0 and 2.0 both give 255.
    return scaled >= 255.0f ? 255 : static_cast<int>(scaled);
}

char* ArrayOfStrings(const std::vector<std::string>& texts)
{
    HostJsonWriter json;
    json.writer.StartArray();
    for (const auto& text : texts) {
        json.string(text);
    }
    json.writer.EndArray();
    return strdup_json(json.text());
}

} // namespace

extern "C" TAVRIN_EXPORT char* tavrin_analyze_image(const unsigned char* pixels, int width, int height)
{
    return GuardedJsonExport("tavrin_analyze_image", "[]", [&] {
        if (!ValidImage("tavrin_analyze_image", pixels, width, height)) {
            return strdup_json("[]");
        }
        ColorCube cube;
        const ColorCubeColors colors = cube.extractQuadrantColorsFromImage(
            WrapImage(pixels, width, height), kImageFlags, kColorsPerRegion, kRegionFraction);
        std::vector<std::string> texts;
        texts.reserve(colors.size());
        for (const auto& color : colors) {
            // Empty entries are left out, so a position in the result does not tell which region a
            // colour came from.
            if (color) {
                // Each channel takes two digits, padded with a zero: 1.0, 0.5 and 0.0 give
                // #FF7F00.
                texts.push_back(fmt::format(
                    "#{:02X}{:02X}{:02X}", Channel(color->r), Channel(color->g), Channel(color->b)));
            }
        }
        return ArrayOfStrings(texts);
    });
}

extern "C" TAVRIN_EXPORT char* tavrin_analyze_image_circular_gradient(
    const unsigned char* pixels, int width, int height)
{
    return GuardedJsonExport("tavrin_analyze_image_circular_gradient", "[]", [&] {
        if (!ValidImage("tavrin_analyze_image_circular_gradient", pixels, width, height)) {
            return strdup_json("[]");
        }
        ColorProcessor processor;
        return ArrayOfStrings(
            processor.pickBestCircularGradientColors(WrapImage(pixels, width, height), kImageFlags));
    });
}
