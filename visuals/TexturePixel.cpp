#include "visuals/TexturePixel.h"

#include <cmath>

namespace {

// trunc(frac(scaled) * 255) as its low 8 bits. frac of an infinity is 0 and of
// NaN is NaN; the NaN must not reach the int conversion, where it is undefined.
uint8_t Digit(float scaled)
{
    float whole = 0.0f;
    const float fraction = std::modf(scaled, &whole) * 255.0f;
    if (!std::isfinite(fraction)) {
        return 0;
    }
    return static_cast<uint8_t>(static_cast<int>(fraction) & 0xFF);
}

} // namespace

void TexturePixel::setRGBA(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha)
{
    r = red;
    g = green;
    b = blue;
    a = alpha;
}

void TexturePixel::setFloat(float value)
{
    // Successive single-precision products, as the host's shaders expect the
    // rounding to fall.
    const float v1 = value * 255.0f;
    const float v2 = v1 * 255.0f;
    const float v3 = v2 * 255.0f;
    r = Digit(value);
    g = Digit(v1);
    b = Digit(v2);
    a = Digit(v3);
}
