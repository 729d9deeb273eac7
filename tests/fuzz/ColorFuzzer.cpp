// Colour extraction on images of arbitrary sizes and pixels: the two image
// exports, and the colour cube with arbitrary flags, counts, corner fractions
// and regions.
#include "api/tavrin.h"
#include "core/JsonDocument.h"
#include "tests/fuzz/FuzzSupport.h"
#include "visuals/ColorCube.h"
#include "visuals/ColorCubeImage.h"
#include "visuals/ColorProcessor.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <vector>

namespace {

// The number of strings of a JSON array text.
size_t ArrayLength(const char* text)
{
    FUZZ_CHECK(text != nullptr);
    auto document = JsonDocument::Parse(text);
    FUZZ_CHECK(document && document->document().IsArray());
    // An empty array passes and gives 0. Otherwise each entry must be seven characters starting
    // with "#"; the six after it are not checked to be hex digits.
    for (const auto& value : document->document().GetArray())
        FUZZ_CHECK(value.IsString() && value.GetStringLength() == 7 && value.GetString()[0] == '#');
    return document->document().Size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const uint8_t selector = input.ConsumeIntegral<uint8_t>();
    // Zero is in range for either side; the pixel buffer is then empty and the exports get a null
    // pointer.
    const int width = input.ConsumeIntegralInRange<int>(0, 96);
    const int height = input.ConsumeIntegralInRange<int>(0, 96);
    const auto flags = static_cast<ColorCubeFlags>(input.ConsumeIntegral<uint8_t>());
    const int count = input.ConsumeIntegralInRange<int>(-2, 12);
    // Any finite float can come out, so the fraction may be negative or far above 1.
    const float fraction = input.ConsumeFloatingPoint<float>();
    ColorCubeImageRegion region;
    // The four corners are drawn independently: x1 may lie left of x0, and a corner may fall far
    // outside the image.
    region.x0 = input.ConsumeIntegral<int32_t>();
    region.y0 = input.ConsumeIntegral<int32_t>();
    region.x1 = input.ConsumeIntegral<int32_t>();
    region.y1 = input.ConsumeIntegral<int32_t>();

    // The host's buffer holds exactly width x height pixels; the input's
    // remaining bytes are repeated to fill it.
    const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    // Three bytes fill the buffer as 0, 1, 2, 0, 1, 2 and so on. With none left the pixels stay
    // zero, and the emptiness test keeps the modulo from dividing by zero.
    for (size_t i = 0; i < pixels.size() && !bytes.empty(); ++i)
        pixels[i] = bytes[i % bytes.size()];
    const uint8_t* pixelData = pixels.empty() ? nullptr : pixels.data();

    // One call per input: each one scans the histogram a few times over.
    auto image = std::make_shared<ColorCubeImage>(pixelData, uint64_t(width), uint64_t(height));
    // FuzzedDataProvider takes integers from the end of the input, so the last byte picks the
    // case: 6 gives case 2.
    switch (selector % 4) {
    case 0: {
        char* quadrants = tavrin_analyze_image(pixelData, width, height);
        const size_t colors = ArrayLength(quadrants);
        // Up to four groups of five: 0, 5, 10, 15 or 20 colours pass, 7 does not.
        FUZZ_CHECK(colors % 5 == 0 && colors <= 20);
        tavrin_free(quadrants);
        break;
    }
    case 1: {
        char* gradient = tavrin_analyze_image_circular_gradient(pixelData, width, height);
        const size_t colors = ArrayLength(gradient);
        FUZZ_CHECK(colors == 0 || colors == 4);
        tavrin_free(gradient);
        break;
    }
    case 2: {
        ColorCube cube;
        const auto corners = cube.extractQuadrantColorsFromImage(image, flags, count, fraction);
        // Counts of zero or less are split off first: zero would be the divisor below, and a
        // negative one would become a huge size_t. With a count of 3, sizes 0, 3, 6, 9 and 12
        // pass.
        if (count <= 0)
            FUZZ_CHECK(corners.empty());
        else
            FUZZ_CHECK(corners.size() % size_t(count) == 0 && corners.size() <= 4 * size_t(count));
        for (const auto& color : corners)
            FUZZ_CHECK(
                color && std::isfinite(color->r) && std::isfinite(color->g) && std::isfinite(color->b));
        break;
    }
    default: {
        // Only this case sets a region, and it stays set for every call below, the gradient pick
        // included.
        image->region = std::make_shared<ColorCubeImageRegion>(region);
        ColorCube cube;
        (void)cube.extractColorsFromImage(image, flags);
        (void)cube.extractColorsFromImage(image, flags, ColorCubeColor(0.5f, 0.5f, 0.5f));
        if (count > 0)
            FUZZ_CHECK(cube.extractColorsFromImage(image, flags, count).size() <= size_t(count));
        ColorProcessor processor;
        const auto texts = processor.pickBestCircularGradientColors(image, flags);
        FUZZ_CHECK(texts.empty() || texts.size() == 4);
        break;
    }
    }
    return 0;
}
