// The visualiser host is a process-wide singleton, and no export takes its
// configuration back: the cases that need it unconfigured hold only in a
// process where no case has configured it yet. CTest runs every case in a
// process of its own; in a whole-binary run those checks are skipped once an
// earlier case of this file has configured the visualiser.
#include <tavrin/tavrin.h>

#include "tests/api/ApiTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> SolidImage(
    int width, int height, unsigned char r, unsigned char g, unsigned char b)
{
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
        pixels[i + 3] = 0x5A; // ignored
    }
    return pixels;
}

// Takes a returned text and frees it as a host does.
std::string Take(char* text)
{
    if (text == nullptr) {
        return "<null>";
    }
    std::string copy(text);
    tavrin_free(text);
    return copy;
}

std::string Repeated(const std::string& item, int n)
{
    std::string json = "[";
    for (int i = 0; i < n; ++i) {
        json += (i ? ",\"" : "\"") + item + "\"";
    }
    return json + "]";
}

TEST(ApiImages, QuadrantColoursAreUpperCaseHexStrings)
{
    const auto red = SolidImage(20, 20, 255, 0, 0);
    EXPECT_EQ(Take(tavrin_analyze_image(red.data(), 20, 20)), Repeated("#FF0000", 20));

    // White and black are dropped by the filters, and the extractor's retry
    // without filters brings them back.
    const auto white = SolidImage(16, 16, 255, 255, 255);
    const auto black = SolidImage(16, 16, 0, 0, 0);
    EXPECT_EQ(Take(tavrin_analyze_image(white.data(), 16, 16)), Repeated("#FFFFFF", 20));
    EXPECT_EQ(Take(tavrin_analyze_image(black.data(), 16, 16)), Repeated("#000000", 20));

    // Channels are truncated, not rounded: 0x80 / 255 * 255 stays 0x80, 0x01 stays 0x01.
    const auto mixed = SolidImage(16, 16, 0x80, 0x01, 0xC3);
    EXPECT_EQ(Take(tavrin_analyze_image(mixed.data(), 16, 16)), Repeated("#8001C3", 20));
}

TEST(ApiImages, GradientColoursAreAnArrayOfFourOrNone)
{
    const auto teal = SolidImage(24, 24, 20, 140, 150);
    const std::string json = Take(tavrin_analyze_image_circular_gradient(teal.data(), 24, 24));
    EXPECT_TRUE(std::regex_match(json, std::regex(R"(\[("#[0-9A-F]{6}",){3}"#[0-9A-F]{6}"\])"))) << json;
    const auto white = SolidImage(8, 8, 255, 255, 255);
    const std::string none = Take(tavrin_analyze_image_circular_gradient(white.data(), 8, 8));
    EXPECT_TRUE(
        none == "[]" || std::regex_match(none, std::regex(R"(\[("#[0-9A-F]{6}",){3}"#[0-9A-F]{6}"\])")))
        << none;
}

TEST(ApiImages, UnreadableImagesGiveAnEmptyArray)
{
    const auto red = SolidImage(4, 4, 255, 0, 0);
    EXPECT_EQ(Take(tavrin_analyze_image(nullptr, 10, 10)), "[]");
    EXPECT_EQ(Take(tavrin_analyze_image(red.data(), -4, 4)), "[]");
    EXPECT_EQ(Take(tavrin_analyze_image(red.data(), 4, 0)), "[]");
    EXPECT_EQ(Take(tavrin_analyze_image(red.data(), 0x7FFFFFFF, 0x7FFFFFFF)), "[]");
    EXPECT_EQ(Take(tavrin_analyze_image_circular_gradient(nullptr, 4, 4)), "[]");
    EXPECT_EQ(Take(tavrin_analyze_image_circular_gradient(red.data(), 4, -1)), "[]");
}

struct Buffers {
    std::vector<unsigned char> frequency, history, palette, loudness;
    explicit Buffers(size_t frequencySize = 512, size_t paletteSize = 512)
        : frequency(frequencySize, 0xAB)
        , history(8192, 0xAB)
        , palette(paletteSize, 0xAB)
        , loudness(1024, 0xAB)
    {
    }
    int tick(float* crossfade = nullptr, int* index = nullptr, float* progress = nullptr)
    {
        return tavrin_tick_visualizer(frequency.data(), static_cast<int>(frequency.size()), history.data(),
            static_cast<int>(history.size()), palette.data(), static_cast<int>(palette.size()),
            loudness.data(), static_cast<int>(loudness.size()), crossfade, index, progress);
    }
};

// Set once a case of this file has configured the visualiser in this process.
bool g_configured = false;

void Configure(int usesHistory, int usesFrequency, int usesPeaks, float smoothing)
{
    tavrin_set_visualizer(usesHistory, usesFrequency, usesPeaks, smoothing);
    g_configured = true;
}

Recorder<std::vector<std::string>> g_log;

void OnLog(int, const char* message, void*)
{
    g_log.with([&](std::vector<std::string>& lines) { lines.emplace_back(message); });
}

bool AllSentinel(const unsigned char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0xAB) {
            return false;
        }
    }
    return true;
}

TEST(ApiVisualizer, TickBeforeConfigurationDoesNothing)
{
    if (g_configured) {
        GTEST_SKIP() << "an earlier case of this process configured the visualiser";
    }
    Buffers buffers;
    float crossfade = -5.0f;
    int index = -5;
    float progress = -5.0f;
    EXPECT_EQ(buffers.tick(&crossfade, &index, &progress), 0);
    EXPECT_EQ(crossfade, -5.0f);
    EXPECT_EQ(index, -5);
    EXPECT_EQ(progress, -5.0f);
    EXPECT_TRUE(AllSentinel(buffers.palette.data(), 512));
    EXPECT_TRUE(AllSentinel(buffers.loudness.data(), 1024));
}

TEST(ApiVisualizer, TickCopiesChangedTexturesWithinTheHostLengths)
{
    Configure(1, 1, 1, NAN);
    // A palette buffer shorter than the texture and one longer than it.
    Buffers first(4096, 100);
    float crossfade = -5.0f;
    int index = -5;
    float progress = -5.0f;
    ASSERT_EQ(first.tick(&crossfade, &index, &progress), 1);
    EXPECT_FALSE(AllSentinel(first.palette.data(), 100));
    EXPECT_FALSE(AllSentinel(first.loudness.data(), 1024));
    EXPECT_GE(crossfade, 0.0f);
    EXPECT_LE(crossfade, 1.0f);
    EXPECT_GE(index, -1);
    EXPECT_GE(progress, 0.0f);
    if (!AllSentinel(first.frequency.data(), 512)) {
        EXPECT_TRUE(AllSentinel(first.frequency.data() + 512, 4096 - 512));
    }

    // Only the palette changes: the loudness buffer keeps what it held.
    const std::vector<int> colors = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    tavrin_send_visualizer_palette(colors.data(), static_cast<int>(colors.size()));
    Buffers second(512, 600);
    ASSERT_EQ(second.tick(), 1);
    EXPECT_FALSE(AllSentinel(second.palette.data(), 512));
    EXPECT_TRUE(AllSentinel(second.palette.data() + 512, 88));
    EXPECT_TRUE(AllSentinel(second.loudness.data(), 1024));
}

TEST(ApiVisualizer, HostileArgumentsAreRefused)
{
    tavrin_send_visualizer_loudness(nullptr, 5);
    const float values[] = {-10.0f, -20.0f};
    tavrin_send_visualizer_loudness(values, -1);
    tavrin_send_visualizer_palette(nullptr, 3);
    tavrin_send_visualizer_loudness(nullptr, 0);
    // An infinite smoothing is refused, so the configuration stays as it was.
    g_log.reset();
    tavrin_set_logger_callback(OnLog, nullptr);
    tavrin_set_visualizer(1, 1, 1, INFINITY);
    tavrin_set_logger_callback(nullptr, nullptr);
    const auto lines = g_log.snapshot();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](const std::string& line) {
                      return line.find("tavrin_set_visualizer: inf is not a finite number")
                          != std::string::npos;
                  }),
        1);
    std::vector<unsigned char> buffer(16, 0xAB);
    if (!g_configured) {
        EXPECT_EQ(tavrin_tick_visualizer(nullptr, 512, buffer.data(), -1, nullptr, 0, buffer.data(), 0,
                      nullptr, nullptr, nullptr),
            0);
    }
    Configure(1, 1, 1, 0.5f);
    EXPECT_EQ(tavrin_tick_visualizer(
                  nullptr, 512, buffer.data(), -1, nullptr, 0, buffer.data(), 0, nullptr, nullptr, nullptr),
        1);
    EXPECT_TRUE(AllSentinel(buffer.data(), buffer.size()));
}

} // namespace
