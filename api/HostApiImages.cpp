#include "api/HostApiGuard.h"
#include "api/HostApiJson.h"
#include "api/tavrin.h"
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
constexpr int kColorsPerRegion = 5;
constexpr float kRegionFraction = 0.4f;

// Host sizes are widened with their sign: a negative one becomes huge and the
// image refuses it instead of reading outside the buffer.
ColorCubeImagePtr WrapImage(const unsigned char* pixels, int width, int height)
{
    return std::make_shared<ColorCubeImage>(pixels, static_cast<uint64_t>(static_cast<int64_t>(width)),
        static_cast<uint64_t>(static_cast<int64_t>(height)));
}

int Channel(float value)
{
    // Truncation, not rounding: 0.5 gives 0x7F. NaN and stray values are held to a byte.
    const float scaled = value * 255.0f;
    if (!(scaled > 0.0f)) {
        return 0;
    }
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
    return GuardedExport("tavrin_analyze_image", static_cast<char*>(nullptr), [&] {
        ColorCube cube;
        const ColorCubeColors colors = cube.extractQuadrantColorsFromImage(
            WrapImage(pixels, width, height), kImageFlags, kColorsPerRegion, kRegionFraction);
        std::vector<std::string> texts;
        texts.reserve(colors.size());
        for (const auto& color : colors) {
            if (color) {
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
    return GuardedExport("tavrin_analyze_image_circular_gradient", static_cast<char*>(nullptr), [&] {
        ColorProcessor processor;
        return ArrayOfStrings(
            processor.pickBestCircularGradientColors(WrapImage(pixels, width, height), kImageFlags));
    });
}
