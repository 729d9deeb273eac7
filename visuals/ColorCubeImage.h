#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A rectangle of an image: columns x0 to x1 - 1 and rows y0 to y1 - 1.
struct ColorCubeImageRegion {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
};

// The part of an image a scan reads, already cut to the image.
struct ColorCubeScanArea {
    uint64_t x0 = 0;
    uint64_t y0 = 0;
    uint64_t x1 = 0;
    uint64_t y1 = 0;

    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// A view of the caller's pixels, never copied: 4 bytes per pixel (red, green,
// blue, ignored), rows packed, so pixel (x, y) starts at byte 4 * (y * width + x).
// The pixels must stay valid for the duration of each call that reads them.
// The sizes come from the host as they are, so nothing here trusts them: see
// validate() and scanArea().
struct ColorCubeImage {
    ColorCubeImage() = default;
    ColorCubeImage(const uint8_t* pixelData, uint64_t pixelWidth, uint64_t pixelHeight);

    // Counts live in 32-bit signed integers, which bounds the pixels one
    // image may have.
    static constexpr uint64_t kMaxPixels = 0x7FFFFFFF;

    // False when the pixels cannot be read: no pixel pointer (silently), a zero
    // size, or more pixels than kMaxPixels (a negative host size widened to
    // 64 bits lands there); the last two are logged.
    bool validate() const;

    // The region cut to the image, or the whole image when no region is set.
    // A region reaching outside the image is clipped with a log line; an
    // inverted one is empty. Call only on a validated image.
    ColorCubeScanArea scanArea() const;

    // The first byte of pixel (x, y) of a validated image.
    const uint8_t* pixel(uint64_t x, uint64_t y) const { return pixels + 4 * (y * width + x); }

    const uint8_t* pixels = nullptr;
    uint64_t width = 0;
    uint64_t height = 0;
    // Empty for the whole image.
    std::shared_ptr<ColorCubeImageRegion> region;
};
