#pragma once

#include "visuals/ColorCube.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Pixels made in a test, in the 4-byte layout the colour extractors read.
class TestImage {
public:
    TestImage(uint64_t width, uint64_t height, uint32_t rgb = 0)
        : m_width(width)
        , m_height(height)
        , m_bytes(std::make_shared<std::vector<uint8_t>>(width * height * 4))
    {
        fill(0, 0, width, height, rgb);
    }

    void set(uint64_t x, uint64_t y, uint32_t rgb)
    {
        uint8_t* p = &(*m_bytes)[4 * (y * m_width + x)];
        p[0] = static_cast<uint8_t>(rgb >> 16);
        p[1] = static_cast<uint8_t>(rgb >> 8);
        p[2] = static_cast<uint8_t>(rgb);
        // The fourth byte is ignored by the reader; make it noisy so that a
        // reader that used it would show.
        p[3] = static_cast<uint8_t>(x * 31 + y * 17);
    }

    // Columns x0..x1-1 of rows y0..y1-1.
    void fill(uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, uint32_t rgb)
    {
        for (uint64_t y = y0; y < y1; ++y) {
            for (uint64_t x = x0; x < x1; ++x) {
                set(x, y, rgb);
            }
        }
    }

    // The view keeps the pixels alive, so it may outlive this image.
    std::shared_ptr<ColorCubeImage> view() const
    {
        auto bytes = m_bytes;
        return std::shared_ptr<ColorCubeImage>(new ColorCubeImage(bytes->data(), m_width, m_height),
            [bytes](ColorCubeImage* image) { delete image; });
    }

private:
    uint64_t m_width;
    uint64_t m_height;
    std::shared_ptr<std::vector<uint8_t>> m_bytes;
};

// The colours as 0xRRGGBB, for comparing whole lists at once.
inline std::vector<int> ToInts(const ColorCubeColors& colors)
{
    std::vector<int> ints;
    for (const auto& c : colors) {
        ints.push_back(c->color());
    }
    return ints;
}
