#pragma once

#include <cstdint>

// One texel of a visualiser texture as the host uploads it: r, g, b, a bytes
// in this order, nothing else, so an array of them can be copied byte for byte.
struct TexturePixel {
    // Stores the four bytes as given.
    void setRGBA(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);

    // Packs a value in [0, 1) into the four bytes as its first four base-255
    // digits, so a shader recovers it as the sum of byte_k / 255^(k+1). Only the
    // fractional part of larger values survives; a value that is not a number
    // packs as 0.
    void setFloat(float value);

    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;
};

static_assert(sizeof(TexturePixel) == 4, "texels are copied to the host as 4 packed bytes");
