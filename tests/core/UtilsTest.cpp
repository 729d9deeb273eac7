/*
 * Tests the helpers in Utils: URL building, interpolation, spectrum weighting and bands, UTF-8
 * repair, thread ids and the clock. Many tests walk a table of inputs and print the one that
 * fails. The repair tests add random bytes from a fixed seed, so a failing round comes back on the
 * next run. Their results are judged by IsCleanUtf8, which does not use Utils, and EncodeUtf8
 * supplies valid text that has to come through unchanged.
 */
#include "core/Utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <thread>

TEST(Utils, UrlEncode)
{
    // Escaping works byte by byte, so a two-byte character gives two escapes. The dot and the
    // slash are escaped, while marks such as @, ! and $ pass through. The row with a zero byte
    // states its length, since the literal alone would end there.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"a b.c/d", "a%20b%2Ec%2Fd"},
        {"\xC3\xA9", "%C3%A9"},
        {"~-_", "~-_"},
        {"%/\\ ,.?+&=#:><", "%25%2F%5C%20%2C%2E%3F%2B%26%3D%23%3A%3E%3C"},
        {"@`\"!*'();$[]{}|^Az09", "@`\"!*'();$[]{}|^Az09"},
        {std::string("\x01\x7F\x00\xFF", 4), "%01%7F%00%FF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::UrlEncode(c.input), c.expected) << c.input;
    }
}

TEST(Utils, AddArgsToUrl)
{
    // An existing query is continued with "&", and X-Zuno keys go last although the map sorts them
    // first.
    EXPECT_EQ(Utils::AddArgsToUrl("/p?x=1", {{"X-Zuno-Product", "P"}, {"b", "2"}, {"a", "1"}}),
        "/p?x=1&a=1&b=2&X-Zuno-Product=P");
    EXPECT_EQ(Utils::AddArgsToUrl("/p", {{"a", "1 2"}}), "/p?a=1%202");
    // Only a key that begins with the prefix is moved; "aX-Zuno-b" keeps its place in the normal
    // order.
    EXPECT_EQ(Utils::AddArgsToUrl("http://h/p", {{"X-Zuno-A", "1"}, {"aX-Zuno-b", "2"}, {"z", "3"}}),
        "http://h/p?aX-Zuno-b=2&z=3&X-Zuno-A=1");
    EXPECT_EQ(Utils::AddArgsToUrl("/p", {{"X-Zuno-Token", "a&b=c"}}), "/p?X-Zuno-Token=a%26b%3Dc");
}

TEST(Utils, Interpolate)
{
    // Five values across one interval lie (2 - 1) / (5 - 1) = 0.25 apart, which gives steps of
    // 2.5.
    EXPECT_EQ(Utils::Interpolate({0.0f, 10.0f}, 5), (std::vector<float> {0.0f, 2.5f, 5.0f, 7.5f, 10.0f}));
    // A single point spans no interval, so the result is zeros and the 3 is not used.
    EXPECT_EQ(Utils::Interpolate({3.0f}, 4), (std::vector<float>(4, 0.0f)));
    EXPECT_EQ(Utils::Interpolate({}, 2), (std::vector<float>(2, 0.0f)));
    EXPECT_TRUE(Utils::Interpolate({1.0f, 2.0f}, 0).empty());
    EXPECT_TRUE(Utils::Interpolate({1.0f, 2.0f}, -3).empty());
    EXPECT_EQ(Utils::Interpolate({1.0f, 2.0f}, 1).size(), 1u);

    // Counts and lengths where rounding of the step could reach past the last point.
    for (size_t n = 2; n < 300; ++n) {
        std::vector<float> points(n);
        for (size_t i = 0; i < n; ++i) {
            // Each point equals its own index, so a curve value is also its position in the input.
            // The curve must then rise from 0 to exactly n - 1, and a step past the end would show
            // as a larger value.
            points[i] = static_cast<float>(i);
        }
        for (const int count : {2, 3, 7, 32, 128, 1000}) {
            const auto curve = Utils::Interpolate(points, count);
            ASSERT_EQ(curve.size(), static_cast<size_t>(count));
            EXPECT_EQ(curve.front(), 0.0f);
            EXPECT_EQ(curve.back(), static_cast<float>(n - 1));
            for (int i = 1; i < count; ++i) {
                ASSERT_GE(curve[i], curve[i - 1]) << n << " " << count;
                ASSERT_LE(curve[i], static_cast<float>(n - 1));
            }
        }
    }
}

TEST(Utils, Weighting)
{
    EXPECT_NEAR(Utils::ComputeMWeighting(1000), 1.0f, 0.01f);
    EXPECT_NEAR(Utils::ComputeMWeighting(100), 0.10f, 0.01f);
    EXPECT_NEAR(Utils::ComputeMWeighting(6300), 4.06f, 0.05f);
    // The curve peaks near 6300 Hz: the values at 5000 and 8000 Hz both lie below it.
    EXPECT_LT(Utils::ComputeMWeighting(5000), Utils::ComputeMWeighting(6300));
    EXPECT_LT(Utils::ComputeMWeighting(8000), Utils::ComputeMWeighting(6300));
    EXPECT_EQ(Utils::ComputeMWeighting(0), 0.0f);
}

TEST(Utils, FrequencyBands)
{
    // A bin of 1.0 comes out as about 0.473.
    const float fullScale = 61.0f / 86.0f / 1.5f;
    // Filled with 9, so a band that is not written shows up as a leftover.
    std::vector<float> bands(64, 9.0f);

    Utils::ProcessFrequencyData(std::vector<float>(1024, 0.0f), bands, 44100);
    EXPECT_EQ(bands, std::vector<float>(64, 0.0f));

    // A full-scale peak at 1 kHz lights exactly the band that holds it.
    std::vector<float> bins(1024, 0.0f);
    // With 1024 bins up to 22050 Hz a bin is about 21.5 Hz wide, so bin 46 covers roughly 990 to
    // 1012 Hz.
    bins[46] = 1.0f;
    Utils::ProcessFrequencyData(bins, bands, 44100);
    int lit = 0;
    for (const float band : bands) {
        if (band > 0.0f) {
            ++lit;
            EXPECT_NEAR(band, fullScale, 1e-4f);
        }
    }
    EXPECT_EQ(lit, 1);

    // 44100 Hz, 256 bins: bins up to 91 count, 92 is above 8 kHz.
    std::vector<float> bins256(256, 0.0f);
    bins256[91] = 1.0f;
    Utils::ProcessFrequencyData(bins256, bands, 44100);
    EXPECT_NEAR(bands.back(), fullScale, 1e-4f);
    // The earlier peak is cleared, so that bin 92 alone could light a band. Bins are about 86 Hz
    // wide here, and bin 92 runs from about 7924 to 8010 Hz, across the limit.
    bins256[91] = 0.0f;
    bins256[92] = 1.0f;
    Utils::ProcessFrequencyData(bins256, bands, 44100);
    EXPECT_EQ(bands, std::vector<float>(64, 0.0f));

    // 11025 Hz: every bin is below 8 kHz, and none past the last is read.
    bins256[92] = 0.0f;
    // The highest frequency is 11025 / 2, about 5.5 kHz, so the last bin belongs to the last band.
    bins256[255] = 1.0f;
    Utils::ProcessFrequencyData(bins256, bands, 11025);
    EXPECT_NEAR(bands.back(), fullScale, 1e-4f);
}

TEST(Utils, FrequencyBandsWithFewBinsOrOddRates)
{
    // Covers more bands than bins, no bins, no bands, and rates that are zero, negative or tiny.
    // With no bands the inner loop has nothing to check, and the row only shows that the call
    // returns.
    const struct {
        size_t bins;
        size_t bands;
        int sampleRate;
    } cases[] = {
        {8, 64, 44100},
        {2, 64, 44100},
        {1, 64, 44100},
        {0, 64, 44100},
        {256, 1, 44100},
        {256, 0, 44100},
        {256, 64, 0},
        {256, 64, -44100},
        {256, 64, 1},
        {64, 64, 8000},
        {4096, 64, 384000},
    };
    for (const auto& c : cases) {
        const std::vector<float> bins(c.bins, 1.0f);
        std::vector<float> bands(c.bands, 9.0f);
        Utils::ProcessFrequencyData(bins, bands, c.sampleRate);
        for (const float band : bands) {
            // The bound lies just above the full-scale 0.473. NaN fails both comparisons, so a
            // division by zero would be caught here, as would a leftover 9.
            EXPECT_TRUE(band >= 0.0f && band <= 0.48f) << c.bins << " " << c.bands << " " << c.sampleRate;
        }
    }
}

TEST(Utils, CleanUtf8String)
{
    // Each replaced byte becomes one "?", so the length stays the same. In the first row the "("
    // that breaks the sequence is replaced too, and a zero byte also counts as bad. C0 80 is an
    // overlong form, ED A0 80 a surrogate, and F4 90 starts a value above U+10FFFF.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"a\xC3(", "a??"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"ab\xC3", "ab?"},
        {"\xC3\xA9\xC3", "\xC3\xA9?"},
        {std::string("a\0b", 3), "a?b"},
        {"\xFFx", "?x"},
        {"\xC0\x80", "??"},
        {"\xED\xA0\x80", "???"},
        {"\xF0\x9F\x8E\xB5 ok", "\xF0\x9F\x8E\xB5 ok"},
        {"\xF4\x90", "??"},
        {"\xE2\x82", "??"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.input;
        Utils::CleanUtf8String(text);
        EXPECT_EQ(text, c.expected) << c.input;
    }
}

namespace {

// An independent check of well-formed UTF-8 (shortest forms, no surrogates,
// nothing above U+10FFFF, no NUL).
bool IsCleanUtf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t cp = 0;
        if (b == 0) {
            return false;
        } else if (b < 0x80) {
            length = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            cp = b & 0x07;
        } else {
            // Left over are continuation bytes without a lead byte, and values from F8 up, which
            // start no sequence.
            return false;
        }
        // Must come before the loop below, which would otherwise read past the end of a cut
        // sequence.
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Indexed by length: the smallest code point that needs that many bytes. C0 80 decodes to
        // 0, below 0x80, and is refused as overlong.
        const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Puts the top bits in the lead byte and six bits in each byte after it, so 0xE9 becomes C3 A9. It
// does not check its input: the caller must keep out surrogates and values above 0x10FFFF.
std::string EncodeUtf8(uint32_t cp)
{
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

} // namespace

TEST(Utils, CleanUtf8StringAlwaysGivesValidTextAndKeepsValidText)
{
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (auto& c : bytes) {
            c = static_cast<char>(random() % 256);
        }
        std::string cleaned = bytes;
        Utils::CleanUtf8String(cleaned);
        // Holds because bytes are replaced one for one, never removed or inserted.
        ASSERT_EQ(cleaned.size(), bytes.size());
        ASSERT_TRUE(IsCleanUtf8(cleaned)) << round;

        std::string valid;
        for (int k = 0; k < 4; ++k) {
            // Gives 1 to 0x10FFFF. Zero is left out because CleanUtf8String replaces it, and the
            // text would not come back unchanged.
            uint32_t cp = 1 + random() % 0x10FFFF;
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                // The first code point after the surrogates, which have no valid encoding.
                cp = 0xE000;
            }
            valid += EncodeUtf8(cp);
        }
        std::string kept = valid;
        Utils::CleanUtf8String(kept);
        ASSERT_EQ(kept, valid) << round;
    }
}

TEST(Utils, ToValidUtf8ReplacesEachBrokenPieceOnce)
{
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    // Unlike CleanUtf8String, this keeps the "(" and the zero byte, and the text may grow. E2 82
    // is a proper start cut short and yields one mark; in ED A0 80 the A0 may not follow ED, so
    // each byte is a piece of its own.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"/caf\xC3\xA9?q=\xF0\x9F\x8E\xB5", "/caf\xC3\xA9?q=\xF0\x9F\x8E\xB5"},
        // The byte that breaks a sequence starts the next one.
        {"a\xC3(", "a" + r + "("},
        {"\xE2\x82\xC3\xA9", r + "\xC3\xA9"},
        {"ab\xC3", "ab" + r},
        {"\xFF\xFEx", r + r + "x"},
        {"\xC0\x80", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::ToValidUtf8(c.input), c.expected) << c.input;
    }
    std::mt19937 random(11);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (auto& c : bytes) {
            // Bytes run from 1 to 255: ToValidUtf8 keeps a zero byte, which IsCleanUtf8 would
            // refuse.
            c = static_cast<char>(1 + random() % 255);
        }
        ASSERT_TRUE(IsCleanUtf8(Utils::ToValidUtf8(bytes))) << round;
    }
}

TEST(Utils, ThreadIdAndClock)
{
    const uint64_t mine = Utils::GetThreadID();
    EXPECT_EQ(mine, Utils::GetThreadID());
    // Starts equal to mine, so the check below fails unless the thread really stored a different
    // id.
    uint64_t other = mine;
    std::thread([&other] { other = Utils::GetThreadID(); }).join();
    EXPECT_NE(other, mine);

    long seconds = 0;
    // Starts outside the valid range, so the checks prove that it was written.
    int millis = -1;
    // time() reads the coarse clock, which can lag the precise one by a tick
    // across a second's boundary: compare with the precise clock itself.
    const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const time_t before = now();
    Utils::GetMilliTime(seconds, millis);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, now());
    EXPECT_GE(millis, 0);
    EXPECT_LE(millis, 999);
}
