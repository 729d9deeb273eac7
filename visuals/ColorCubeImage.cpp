/*
 * Decides whether an image's claimed size is usable and which rectangle of it a scan may visit.
 * Validation has to come first, since the clipping takes width and height as the limits for the
 * signed region bounds and does not check them itself.
 */
#include "visuals/ColorCubeImage.h"

#include "core/Logger.h"

#include <algorithm>

namespace {

// A signed region bound held to 0..limit.
uint64_t ClampBound(int32_t value, uint64_t limit)
{
    if (value <= 0) {
        return 0;
    }
    return std::min(static_cast<uint64_t>(value), limit);
}

} // namespace

ColorCubeImage::ColorCubeImage(const uint8_t* pixelData, uint64_t pixelWidth, uint64_t pixelHeight)
    : pixels(pixelData)
    , width(pixelWidth)
    , height(pixelHeight)
{
}

bool ColorCubeImage::validate() const
{
    if (!pixels) {
        return false;
    }
    if (width == 0 || height == 0) {
        Logger::output(LogLevel::Error, "",
            "ColorCube: Refusing an image of %u x %u pixels: it has no pixels.", width, height);
        return false;
    }
    // Each side is tested before multiplying: with both below 2^31 the product stays below 2^62
    // and cannot wrap around in 64 bits.
    if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels) {
        Logger::output(LogLevel::Error, "",
            "ColorCube: Refusing an image of %u x %u pixels: more than %u pixels.", width, height,
            kMaxPixels);
        return false;
    }
    return true;
}

ColorCubeScanArea ColorCubeImage::scanArea() const
{
    if (!region) {
        return {0, 0, width, height};
    }
    const ColorCubeImageRegion& r = *region;
    // A region wholly outside collapses to an empty area: columns 200 to 300 of a 100-pixel-wide
    // image both clamp to 100.
    ColorCubeScanArea area {
        ClampBound(r.x0, width), ClampBound(r.y0, height), ClampBound(r.x1, width), ClampBound(r.y1, height)};
    const bool inverted = r.x1 <= r.x0 || r.y1 <= r.y0;
    const bool outside = r.x0 < 0 || r.y0 < 0 || static_cast<uint64_t>(std::max(r.x1, 0)) > width
        || static_cast<uint64_t>(std::max(r.y1, 0)) > height;
    if (outside && !inverted) {
        Logger::output(LogLevel::Warning, "",
            "ColorCube: Region (%d, %d, %d, %d) reaches outside the %u x %u image; only the part inside is "
            "read.",
            r.x0, r.y0, r.x1, r.y1, width, height);
    }
    return area;
}
