/*
 * Checks the path from ramp text to crossfade length: ParseRamp turns text into loudness and time
 * points, ComputeTimeForLoudness interpolates between them, and MediaItem::ComputeOverlap combines
 * the end ramp of one item with the start ramp of the next. Exact cases pin down the arithmetic,
 * while hostile and random texts check that results stay finite and between 0 and 15000 ms.
 */
#include "media/MediaItem.h"
#include "media/RampElement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

// Source and parts stay empty because the overlap is worked out from the ramps and the gain alone.
std::shared_ptr<MediaItem> ItemWithRamps(
    const std::string& startRamp, const std::string& endRamp, float gain = 0.0f)
{
    auto source = std::make_shared<MediaSource>(
        "srv://a", "", "1", std::vector<std::shared_ptr<NetworkConnection>> {});
    auto item = std::make_shared<MediaItem>(
        source, std::vector<std::shared_ptr<MediaPart>> {}, "1", "/k", "1", 0, -1, 0);
    item->startRamp = startRamp;
    item->endRamp = endRamp;
    item->gain = gain;
    return item;
}

// A ramp text whose time reaches the loudness target -16 at `seconds`.
std::string RampReaching(float seconds)
{
    // Four decimals are kept, so even 0.0004 seconds survives the trip through text.
    char text[64];
    std::snprintf(text, sizeof(text), "-30.0000 0.0000;-16.0000 %.4f", seconds);
    return text;
}

} // namespace

TEST(Ramp, Parsing)
{
    struct Case {
        const char* text;
        std::vector<std::pair<float, float>> points;
    };
    // Points are separated by semicolons and need two numbers each. Empty pieces, lone numbers and
    // words are dropped without losing their neighbours, and a unit stuck to a number is ignored.
    const Case cases[] = {
        {"-30.0000 0.5000;-20.0000 1.2500;-10.0000 3.0000", {{-30, 0.5f}, {-20, 1.25f}, {-10, 3}}},
        {"-30 0.5;;-20 1", {{-30, 0.5f}, {-20, 1}}},
        {"abc;5;-20 1;", {{-20, 1}}},
        {"x 1.0;-20 y;-20 1", {{-20, 1}}},
        {"-20.5dB 2s", {{-20.5f, 2}}},
        {"-20  \t3", {{-20, 3}}},
        {"+3 1", {{3, 1}}},
        {"", {}},
        // Not finite, out of range, or a negative time: skipped.
        {"inf 1;-20 nan;-20 -1;1e99 1;-20 1e99;-10 2", {{-10, 2}}},
    };
    for (const Case& c : cases) {
        Ramp ramp = ParseRamp(c.text);
        ASSERT_EQ(ramp.size(), c.points.size()) << c.text;
        for (size_t i = 0; i < ramp.size(); ++i) {
            EXPECT_FLOAT_EQ(ramp[i]->db, c.points[i].first) << c.text;
            EXPECT_FLOAT_EQ(ramp[i]->time, c.points[i].second) << c.text;
        }
    }
}

TEST(Ramp, TimeForLoudness)
{
    Ramp ramp = ParseRamp("-30 0.5;-20 1.25;-10 3.0");
    // -16 lies 4 dB into the 10 dB step from -20 to -10, which lasts 1.75 seconds: 1.25 + 0.4 *
    // 1.75 = 1.95 seconds.
    EXPECT_FLOAT_EQ(ComputeTimeForLoudness(ramp, -16.0f), 1.25f + 4.0f * 1.75f / 10.0f);
    EXPECT_FLOAT_EQ(ComputeTimeForLoudness(ramp, -20.0f), 1.25f);
    // A target quieter than the first point gives that point's time. One louder than the last
    // point is never reached and gives 0, not the last time; an empty ramp gives 0 too.
    EXPECT_FLOAT_EQ(ComputeTimeForLoudness(ramp, -40.0f), 0.5f);
    EXPECT_FLOAT_EQ(ComputeTimeForLoudness(ramp, -5.0f), 0.0f);
    EXPECT_FLOAT_EQ(ComputeTimeForLoudness({}, -16.0f), 0.0f);
}

TEST(Ramp, Overlap)
{
    struct Case {
        float endSeconds;
        float startSeconds;
        int overlap;
        int rampIn;
    };
    // The overlap is the sum of both times. 9 + 8 seconds is cut to 15000 ms, and 16.2 seconds
    // also caps the ramp-in. 1.5 + 2.25 gives 3750. Twice 0.4 ms is 0.8 ms, which is truncated to
    // 0 rather than rounded to 1.
    const Case cases[] = {
        {9.0f, 8.0f, 15000, 8000},
        {2.0f, 16.2f, 15000, 15000},
        {1.5f, 2.25f, 3750, 2250},
        {0.0004f, 0.0004f, 0, 0},
    };
    for (const Case& c : cases) {
        int overlap = -1;
        int rampIn = -1;
        MediaItem::ComputeOverlap(ItemWithRamps("", RampReaching(c.endSeconds)),
            ItemWithRamps(RampReaching(c.startSeconds), ""), overlap, rampIn);
        EXPECT_EQ(overlap, c.overlap) << c.endSeconds << " + " << c.startSeconds;
        EXPECT_EQ(rampIn, c.rampIn) << c.endSeconds << " + " << c.startSeconds;
    }
}

TEST(Ramp, OverlapUsesGainAndLeavesOutputsWithoutRamps)
{
    // A gain of +3 dB moves the target to -19 dB; NaN counts as 0.
    const std::string ramp = "-30 0;-19 1;-16 2";
    int overlap = 0;
    int rampIn = 0;
    // The first item reaches -19 after 1 second and the second reaches -16 after 2, so the overlap
    // is 3000 ms and the ramp-in 2000 ms.
    MediaItem::ComputeOverlap(ItemWithRamps("", ramp, 3.0f), ItemWithRamps(ramp, "", NAN), overlap, rampIn);
    EXPECT_EQ(overlap, 3000);
    EXPECT_EQ(rampIn, 2000);

    // Arbitrary start values show that the outputs are left as they were when either ramp text is
    // empty or an item is null.
    int untouchedOverlap = 1234;
    int untouchedRampIn = 567;
    MediaItem::ComputeOverlap(
        ItemWithRamps("", ""), ItemWithRamps(ramp, ""), untouchedOverlap, untouchedRampIn);
    MediaItem::ComputeOverlap(
        ItemWithRamps("", ramp), ItemWithRamps("", ""), untouchedOverlap, untouchedRampIn);
    MediaItem::ComputeOverlap(nullptr, ItemWithRamps(ramp, ""), untouchedOverlap, untouchedRampIn);
    EXPECT_EQ(untouchedOverlap, 1234);
    EXPECT_EQ(untouchedRampIn, 567);
}

TEST(Ramp, HostileRampsStayWithinTheCap)
{
    struct Case {
        const char* endRamp;
        const char* startRamp;
        float gain;
    };
    // Infinite, NaN and negative entries are dropped by the parser. 3e38 is a finite float and
    // gets through, so the cap has to hold even where adding times or converting to milliseconds
    // overflows. An infinite gain moves the target out of any ramp's reach.
    const Case cases[] = {
        {"-30 inf;-10 inf", "-30 0;-10 1", 0.0f},
        {"-30 -5;-10 -9", "-30 -5;-10 -1", 0.0f},
        {"-30 3e38;-10 0", "-30 0;-10 3e38", 0.0f},
        {"-30 1;-10 2", "-30 1;-10 2", std::numeric_limits<float>::infinity()},
        {"-30 1;-10 2", "-30 1;-10 2", -std::numeric_limits<float>::infinity()},
        {"-30 nan;-10 nan", "nan nan", 0.0f},
    };
    for (const Case& c : cases) {
        // Starting at -1 makes the lower bound fail if an output is not written, so a ramp whose
        // points were all dropped must still give a result, unlike an empty text.
        int overlap = -1;
        int rampIn = -1;
        MediaItem::ComputeOverlap(
            ItemWithRamps("", c.endRamp, c.gain), ItemWithRamps(c.startRamp, "", c.gain), overlap, rampIn);
        EXPECT_GE(overlap, 0) << c.endRamp << " | " << c.startRamp;
        EXPECT_LE(overlap, 15000) << c.endRamp << " | " << c.startRamp;
        EXPECT_GE(rampIn, 0) << c.endRamp << " | " << c.startRamp;
        EXPECT_LE(rampIn, 15000) << c.endRamp << " | " << c.startRamp;
    }
}

TEST(Ramp, RandomTextNeverBreaksTheParser)
{
    // Pieces of ramp texts in random order: every result stays usable.
    const char* pieces[] = {"-", "+", ".", ";", " ", "\t", "e", "E", "9", "0", "1e38", "1e39", "nan", "inf",
        "-30", "0.5", "x", "\x80", "\0"};
    // A fixed seed, used with a plain remainder instead of a library distribution, repeats the
    // same texts on every run, so a failure can be reproduced.
    std::mt19937 random(1234);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 24);
        for (int i = 0; i < count; ++i)
            text += pieces[random() % (sizeof(pieces) / sizeof(pieces[0]))];
        for (const auto& element : ParseRamp(text)) {
            EXPECT_TRUE(std::isfinite(element->db)) << text;
            EXPECT_TRUE(std::isfinite(element->time) && element->time >= 0.0f) << text;
        }
        int overlap = -1;
        int rampIn = -1;
        MediaItem::ComputeOverlap(ItemWithRamps("", text), ItemWithRamps(text, ""), overlap, rampIn);
        // -1 remains when the text is empty, which happens when no pieces are drawn. Anything
        // written must lie within the cap.
        EXPECT_TRUE(overlap == -1 || (overlap >= 0 && overlap <= 15000)) << text;
        EXPECT_TRUE(rampIn == -1 || (rampIn >= 0 && rampIn <= 15000)) << text;
    }
}
