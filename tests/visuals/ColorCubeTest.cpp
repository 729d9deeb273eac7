/*
 * Feeds small images of known colours to ColorCube and compares what comes out at each step:
 * pixels counted into a 30 x 30 x 30 grid of colour cells, cells picked as local maxima, maxima
 * filtered and sorted, and colours listed for an image, a region or its four corners. The helpers
 * build the images and reduce maxima to hit counts or red values, which serve as labels for the
 * colours. Many tests run a table of cases through one cube, so a result must not depend on the
 * calls before it. The captured log is shared as well, so the tests that read it clear it before
 * each case.
 */
#include "TestImage.h"
#include "tests/support/LogCapture.h"

#include "visuals/ColorCube.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <utility>

namespace {

// Both flags act on maxima already found, not on pixels while they are counted. A black or white
// image therefore still has a maximum, which is then dropped, and that is what leads to the second
// search without flags in the extraction tests.
constexpr ColorCubeFlags kHostFlags = ColorCubeFlags::DropNearWhite | ColorCubeFlags::DropNearBlack;

// Builds a maximum by hand so the filters can be tested without an image. Brightness uses the Rec.
// 709 weights, the same ones the solid-image test expects from the cube. The cell index is not set
// here, so tests that use this helper must not compare it.
std::shared_ptr<ColorCubeLocalMaximum> Max(double r, double g, double b, int hits = 1)
{
    auto m = std::make_shared<ColorCubeLocalMaximum>();
    m->hitCount = hits;
    m->red = r;
    m->green = g;
    m->blue = b;
    m->brightness = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return m;
}

// Keeps the order of the maxima, so a comparison with a vector checks the sort as well as the
// content. Tests give each colour its own hit count where they need to tell colours apart.
std::vector<int> HitCounts(const ColorCubeMaxima& maxima)
{
    std::vector<int> hits;
    for (const auto& m : maxima) {
        hits.push_back(m->hitCount);
    }
    return hits;
}

std::vector<double> Reds(const ColorCubeMaxima& maxima)
{
    std::vector<double> reds;
    for (const auto& m : maxima) {
        reds.push_back(m->red);
    }
    return reds;
}

// The argument is a copy, so the caller's list stays whole. n must not exceed the size, or resize
// would pad the result with zeros that look like real red values.
std::vector<double> First(std::vector<double> values, size_t n)
{
    values.resize(n);
    return values;
}

// Repeats the cell formula so that tests can name a cell by its colour. Each byte maps to 0..29 by
// truncation, with red as the fastest axis and blue as the slowest: 0xC86432 has bytes 200, 100
// and 50, which give 22, 11 and 5, so the cell is 22 + 330 + 4500 = 4852. Only byte 255 reaches
// coordinate 29.
int CellOf(uint32_t rgb)
{
    const auto coord = [](uint32_t byte) { return static_cast<int>(29.0 * (byte / 255.0)); };
    return coord((rgb >> 16) & 255) + 30 * coord((rgb >> 8) & 255) + 900 * coord(rgb & 255);
}

// An image holding each colour the given number of times, one row.
TestImage ImageOf(const std::vector<std::pair<uint32_t, int>>& pixels)
{
    // The counts are summed first because the image gets its width when it is constructed.
    int total = 0;
    for (const auto& p : pixels) {
        total += p.second;
    }
    TestImage image(static_cast<uint64_t>(total), 1);
    // x runs on across all the colours, so each run of pixels starts where the last one ended and
    // the row is filled exactly.
    uint64_t x = 0;
    for (const auto& [rgb, n] : pixels) {
        for (int i = 0; i < n; ++i) {
            image.set(x++, 0, rgb);
        }
    }
    return image;
}

} // namespace

TEST(ColorCubeColor, ConvertsToAndFromRgbInts)
{
    EXPECT_EQ(ColorCubeColor(1.0f, 1.0f, 1.0f).color(), 0xFFFFFF);
    // Channels are truncated, not rounded: 0.5 * 255 is 127.5 and becomes 0x7F.
    EXPECT_EQ(ColorCubeColor(0.5f, 0.0f, 1.0f).color(), 0x7F00FF);
    const ColorCubeColor grey(0x808080);
    EXPECT_EQ(grey.r, 128.0f / 255.0f);
    EXPECT_EQ(grey.g, 128.0f / 255.0f);
    EXPECT_EQ(grey.b, 128.0f / 255.0f);
    // As an int this value is negative. Its top byte has to be dropped, or it would show up above
    // red when the colour is turned back into an int.
    EXPECT_EQ(ColorCubeColor(static_cast<int>(0xFF123456)).color(), 0x123456);
    // v, 255 - v and v ^ 0x5A each take all 256 byte values over the loop, so every byte makes the
    // round trip in every channel without trying all 2^24 colours. Since color() truncates, a
    // float that landed just below its byte would come back one too low.
    for (int v = 0; v < 256; ++v) {
        const int rgb = (v << 16) | ((255 - v) << 8) | (v ^ 0x5A);
        ASSERT_EQ(ColorCubeColor(rgb).color(), rgb);
    }
    // A channel out of range cannot spill into its neighbours.
    EXPECT_EQ(ColorCubeColor(1.5f, -0.2f, std::numeric_limits<float>::quiet_NaN()).color(), 0xFF0000);
}

TEST(ColorCubeMaxima, SolidImageGivesOneMaximumWithTheCellAverage)
{
    // The TestImage is a temporary that ends with this statement, so the test relies on the view
    // staying readable without it. Other tests call view() on a temporary in the same way.
    const auto image = TestImage(3, 2, 0xC86432).view();
    ColorCube cube;
    const auto maxima = cube.findLocalMaximaInImage(image, ColorCubeFlags::None);
    ASSERT_EQ(maxima.size(), 1u);
    EXPECT_EQ(maxima[0]->hitCount, 6);
    // The bytes 200, 100 and 50 scale to 22.7, 11.4 and 5.7 and are cut to 22, 11 and 5. The
    // colour checks below use the exact bytes, because a maximum reports the average of its pixels
    // and not the corner or centre of its cell.
    EXPECT_EQ(maxima[0]->cellIndex, 22 + 30 * 11 + 900 * 5);
    EXPECT_NEAR(maxima[0]->red, 200 / 255.0, 1e-12);
    EXPECT_NEAR(maxima[0]->green, 100 / 255.0, 1e-12);
    EXPECT_NEAR(maxima[0]->blue, 50 / 255.0, 1e-12);
    EXPECT_NEAR(maxima[0]->brightness, (0.2126 * 200 + 0.7152 * 100 + 0.0722 * 50) / 255.0, 1e-12);

    // Pixels of one cell are averaged: bytes 0 and 8 of red share cell 0.
    const auto shared = ImageOf({{0x000000, 1}, {0x080000, 1}}).view();
    const auto one = cube.findLocalMaximaInImage(shared, ColorCubeFlags::None);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->cellIndex, 0);
    EXPECT_NEAR(one[0]->red, 4 / 255.0, 1e-12);
}

// A cell is a maximum when no neighbouring cell has more hits, so equal neighbours both stay.
// Neighbours include diagonal ones: 0x090909 lies in cell 1 + 30 + 900 = 931, touches cell 0 only
// at a corner and still loses to it. The top-corner case has its maximum at the last cell, 26999,
// where a neighbour lookup without bounds would leave the grid.
TEST(ColorCubeMaxima, NeighbourRules)
{
    // Red bytes 0, 9 and 18 land in cells 0, 1 and 2 of the red axis; 247 and 255 in 28 and 29.
    const struct {
        const char* name;
        std::vector<std::pair<uint32_t, int>> pixels;
        std::set<std::pair<int, int>> expected; // (cell, hits)
    } cases[] = {
        {"plateau of two neighbours", {{0x000000, 2}, {0x090000, 2}}, {{0, 2}, {1, 2}}},
        {"neighbour with fewer hits", {{0x000000, 3}, {0x090000, 2}}, {{0, 3}}},
        {"diagonal neighbour", {{0x000000, 3}, {0x090909, 2}}, {{0, 3}}},
        {"blue-axis neighbour", {{0x000000, 1}, {0x000009, 2}}, {{900, 2}}},
        {"two cells apart", {{0x000000, 3}, {0x120000, 2}}, {{0, 3}, {2, 2}}},
        {"top corner of the cube", {{0xFFFFFF, 2}, {0xF7FFFF, 1}}, {{26999, 2}}},
        {"three separate colours", {{0xFF0000, 1}, {0x00FF00, 4}, {0x0000FF, 2}},
            {{CellOf(0xFF0000), 1}, {CellOf(0x00FF00), 4}, {CellOf(0x0000FF), 2}}},
    };
    ColorCube cube;
    for (const auto& c : cases) {
        const auto maxima = cube.findLocalMaximaInImage(ImageOf(c.pixels).view(), ColorCubeFlags::None);
        // A set is used because maxima with equal hits, as on the plateau, have no order this test
        // depends on. The order by hits is checked separately below.
        std::set<std::pair<int, int>> found;
        for (const auto& m : maxima) {
            found.insert({m->cellIndex, m->hitCount});
        }
        EXPECT_EQ(found, c.expected) << c.name;
        const auto hits = HitCounts(maxima);
        // Reading the list backwards must give rising counts, which means the maxima come with the
        // most hits first and ties are allowed.
        EXPECT_TRUE(std::is_sorted(hits.rbegin(), hits.rend())) << c.name;
    }
}

// The luma flags act while pixels are counted. Black has luma 0, white 1 and 0x808080 about 0.5,
// so an upper limit removes white, a lower limit removes black, and both together leave only the
// grey.
TEST(ColorCubeMaxima, LumaFlagsSkipPixels)
{
    const auto image = ImageOf({{0x000000, 1}, {0xFFFFFF, 2}, {0x808080, 3}}).view();
    const struct {
        ColorCubeFlags flags;
        std::set<int> cells;
    } cases[] = {
        {ColorCubeFlags::None, {CellOf(0x000000), CellOf(0xFFFFFF), CellOf(0x808080)}},
        {ColorCubeFlags::LumaAtMost60, {CellOf(0x000000), CellOf(0x808080)}},
        {ColorCubeFlags::LumaAtLeast40, {CellOf(0xFFFFFF), CellOf(0x808080)}},
        {ColorCubeFlags::LumaAtMost60 | ColorCubeFlags::LumaAtLeast40, {CellOf(0x808080)}},
        // Filters of the maxima do not change what is counted.
        {kHostFlags, {CellOf(0x000000), CellOf(0xFFFFFF), CellOf(0x808080)}},
    };
    ColorCube cube;
    for (const auto& c : cases) {
        std::set<int> cells;
        for (const auto& m : cube.findLocalMaximaInImage(image, c.flags)) {
            cells.insert(m->cellIndex);
        }
        EXPECT_EQ(cells, c.cells) << static_cast<int>(c.flags);
    }
}

TEST(ColorCubeMaxima, EveryExtractionStartsFromClearedCells)
{
    ColorCube cube;
    const auto red = TestImage(4, 4, 0xFF0000).view();
    const auto blue = TestImage(2, 2, 0x0000FF).view();
    // This call leaves 16 hits in red's cell 29. If they survived, the blue image would give two
    // maxima in the next call, and red would come first with more hits than blue's 4.
    ASSERT_EQ(cube.findLocalMaximaInImage(red, ColorCubeFlags::None).size(), 1u);
    const auto maxima = cube.findLocalMaximaInImage(blue, ColorCubeFlags::None);
    ASSERT_EQ(maxima.size(), 1u);
    EXPECT_EQ(maxima[0]->hitCount, 4);
    EXPECT_EQ(maxima[0]->cellIndex, CellOf(0x0000FF));
}

// A region is half open, so {1, 1, 3, 3} covers 2 x 2 = 4 pixels. Bounds outside the image are cut
// back to it and logged, even if nothing is left to scan. Empty or reversed regions that lie
// inside the image give no maxima and no log line.
TEST(ColorCubeMaxima, RegionsAreScannedInsideTheImageOnly)
{
    LogCapture::Install();
    // The pixel buffer holds exactly the 4 x 4 image: a read past it trips ASan.
    TestImage image(4, 4, 0x336699);
    const auto view = image.view();
    const struct {
        ColorCubeImageRegion region;
        int hits; // 0: no maxima
        bool logged;
    } cases[] = {
        {{0, 0, 4, 4}, 16, false},
        {{1, 1, 3, 3}, 4, false},
        {{3, 0, 4, 4}, 4, false},
        {{-10, -10, 100, 100}, 16, true},
        {{INT32_MIN, 0, INT32_MAX, 1}, 4, true},
        {{2, 0, 2, 4}, 0, false},
        {{3, 3, 1, 1}, 0, false},
        {{-5, -5, -1, -1}, 0, true},
        {{4, 4, 8, 8}, 0, true},
    };
    ColorCube cube;
    for (const auto& c : cases) {
        LogCapture::Clear();
        // The same view is used for all cases and gets a new region each time. The struct in the
        // table stays untouched.
        view->region = std::make_shared<ColorCubeImageRegion>(c.region);
        const auto maxima = cube.findLocalMaximaInImage(view, ColorCubeFlags::None);
        const std::string name = std::to_string(c.region.x0) + "," + std::to_string(c.region.y0) + ","
            + std::to_string(c.region.x1) + "," + std::to_string(c.region.y1);
        if (c.hits == 0) {
            EXPECT_TRUE(maxima.empty()) << name;
        } else {
            ASSERT_EQ(maxima.size(), 1u) << name;
            EXPECT_EQ(maxima[0]->hitCount, c.hits) << name;
        }
        EXPECT_EQ(!LogCapture::Snapshot().empty(), c.logged) << name;
    }
}

TEST(ColorCubeMaxima, UnreadableImagesGiveNothing)
{
    LogCapture::Install();
    // Sixteen bytes: a reader that believed any of the sizes below would run off the end.
    const std::vector<uint8_t> pixels(16, 0x80);
    // A width of -2 widened to 64 bits is 2^64 - 2. Multiplied by itself it wraps round to 4, a
    // pixel count that would fit the buffer, so each side has to be tested and not just the
    // product. Likewise 2^32 * 2^32 wraps to 0, while 65536 * 65536 is 2^32 and too large for a
    // 32-bit count.
    const uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(-2));
    const struct {
        const char* name;
        const uint8_t* pixels;
        uint64_t width;
        uint64_t height;
        bool logged;
    } cases[] = {
        {"no pixel pointer", nullptr, 2, 2, false},
        {"zero width", pixels.data(), 0, 2, true},
        {"zero height", pixels.data(), 2, 0, true},
        {"negative width widened", pixels.data(), negative, 2, true},
        {"negative both widened", pixels.data(), negative, negative, true},
        {"product wraps to zero", pixels.data(), 1ull << 32, 1ull << 32, true},
        {"more pixels than counts hold", pixels.data(), 65536, 65536, true},
    };
    ColorCube cube;
    for (const auto& c : cases) {
        LogCapture::Clear();
        const auto image = std::make_shared<ColorCubeImage>(c.pixels, c.width, c.height);
        EXPECT_TRUE(cube.findLocalMaximaInImage(image, ColorCubeFlags::None).empty()) << c.name;
        EXPECT_TRUE(cube.extractQuadrantColorsFromImage(image, kHostFlags, 5, 0.4f).empty()) << c.name;
        const auto lines = LogCapture::Snapshot();
        // Two calls were made, so two lines means one per call: the quadrant extraction rejects
        // the image once and not again for each corner. A missing pixel pointer is taken as no
        // image and stays silent.
        EXPECT_EQ(lines.size(), c.logged ? 2u : 0u) << c.name;
        if (c.logged) {
            EXPECT_EQ(lines[0].rfind("ColorCube: ", 0), 0u) << lines[0];
        }
    }
    EXPECT_TRUE(cube.findLocalMaximaInImage(nullptr, ColorCubeFlags::None).empty());
    EXPECT_TRUE(cube.extractQuadrantColorsFromImage(nullptr, kHostFlags, 5, 0.4f).empty());
}

TEST(ColorCubeFilters, DistinctMaximaCompareWithEveryEarlierInput)
{
    ColorCube cube;
    // 0.05 is near 0; 0.12 is far from 0 but near the dropped 0.05, so it goes too.
    const ColorCubeMaxima maxima = {
        Max(0, 0, 0), Max(0.05, 0, 0), Max(0.12, 0, 0), Max(0.5, 0, 0), Max(0.35, 0, 0), Max(0.45, 0.05, 0)};
    // 0.35 stays because it is 0.15 from 0.5 and 0.23 from 0.12. The last input is 0.05 away from
    // 0.5 in both red and green, a distance of about 0.07, so it is dropped although its red alone
    // would not make it a duplicate.
    EXPECT_EQ(Reds(cube.filterDistinctMaxima(maxima, 0.1f)), (std::vector<double> {0, 0.5, 0.35}));
    // With a threshold of zero no distance is below it, so nothing is removed.
    EXPECT_EQ(cube.filterDistinctMaxima(maxima, 0.0f).size(), maxima.size());
    EXPECT_TRUE(cube.filterDistinctMaxima({}, 0.1f).empty());
}

TEST(ColorCubeFilters, FilterMaximaKeepsColoursAtLeastAQuarterAway)
{
    ColorCube cube;
    const ColorCubeMaxima maxima = {Max(0.25, 0, 0), Max(0.2499, 0, 0), Max(0, 0, 0), Max(0.6, 0.6, 0.6)};
    // The limit is inclusive: a distance of exactly 0.25, which a double holds exactly, is kept
    // while 0.2499 is dropped. The grey is 0.6 * sqrt(3), about 1.04, away from black.
    EXPECT_EQ(Reds(cube.filterMaxima(maxima, ColorCubeColor(0, 0, 0))), (std::vector<double> {0.25, 0.6}));
}

// The hit counts 1, 2 and 3 only name the maxima here. They disagree with both expected orders, so
// a sort by hits would not pass. Both methods reorder the list in place.
TEST(ColorCubeFilters, OrderByBrightnessAndDarkness)
{
    ColorCube cube;
    ColorCubeMaxima maxima = {Max(0, 0.5, 0, 1), Max(0, 0.9, 0, 2), Max(0, 0.1, 0, 3)};
    cube.orderByBrightness(maxima);
    EXPECT_EQ(HitCounts(maxima), (std::vector<int> {2, 1, 3}));
    cube.orderByDarkness(maxima);
    EXPECT_EQ(HitCounts(maxima), (std::vector<int> {3, 1, 2}));
}

// The distance threshold is raised step by step, and a thinned list is taken only while it still
// holds more than count maxima. The last accepted list is then cut to count. For twins and a count
// of 5, 0.1 thins 12 to 6, which is taken; 0.15 would leave 4, so the first 5 of the 6 are
// returned. For pairs, 0.1 leaves exactly 5, which is not more than 5, so the unthinned list is
// cut instead.
TEST(ColorCubeFilters, AdaptiveDistinctFiltering)
{
    // Ten maxima in five pairs 0.05 apart, the pairs 0.2 apart.
    ColorCubeMaxima pairs;
    for (int i = 0; i < 5; ++i) {
        pairs.push_back(Max(0.2 * i, 0, 0, 10 - 2 * i));
        pairs.push_back(Max(0.2 * i + 0.05, 0, 0, 9 - 2 * i));
    }
    // Six maxima, two pairs of them 0.12 apart (kept at 0.1, thinned at 0.15
    // to four), each with a twin 0.05 away that goes at 0.1.
    ColorCubeMaxima twins;
    const double positions[] = {0.0, 0.3, 0.6, 0.9, 0.12, 0.42};
    for (const double p : positions) {
        twins.push_back(Max(p, 0, 0));
    }
    for (const double p : positions) {
        twins.push_back(Max(p, 0.05, 0));
    }
    // Eight far-apart maxima that no threshold up to 0.6 thins.
    ColorCubeMaxima spread;
    for (int i = 0; i < 8; ++i) {
        spread.push_back(Max((i & 1) ? 1.0 : 0.0, (i & 2) ? 1.0 : 0.0, (i & 4) ? 1.0 : 0.0, i));
    }

    ColorCube cube;
    const struct {
        const char* name;
        // A reference, so the lists above must outlive the table.
        const ColorCubeMaxima& input;
        int count;
        std::vector<double> reds;
    } cases[] = {
        {"filtering to exactly count is not taken", pairs, 5, First(Reds(pairs), 5)},
        {"fewer than count kept as they are", pairs, 12, Reds(pairs)},
        {"exactly count kept as they are", pairs, 10, Reds(pairs)},
        {"thinned once, then the next step would leave too few", twins, 5, {0, 0.3, 0.6, 0.9, 0.12}},
        {"nothing to thin: the first count", spread, 5, {0, 1, 0, 1, 0}},
        {"count zero", pairs, 0, {}},
        {"negative count", pairs, -3, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Reds(cube.performAdaptiveDistinctFilteringForMaxima(c.input, c.count)), c.reds) << c.name;
    }
}

// Light grey is the brightest, then the red with 1 hit (0xD4), the red with 4 hits (0xC8) and dark
// grey. When both sort flags are set, brightness wins. The two reds are 12 / 255 = 0.047 apart,
// yet two cells apart on the red axis, so both are maxima until DistinctMaxima drops the later
// one.
TEST(ColorCubeFilters, SortAndDropByFlags)
{
    // Hits tell the colours apart: red 4, dark grey 3, light grey 2, a red 0.047 from red 1.
    const auto image = ImageOf({{0xC80000, 4}, {0x141414, 3}, {0xE6E6E6, 2}, {0xD40000, 1}}).view();
    const struct {
        ColorCubeFlags flags;
        std::vector<int> hits;
    } sorted[] = {
        {ColorCubeFlags::None, {4, 3, 2, 1}},
        {ColorCubeFlags::DistinctMaxima, {4, 3, 2}},
        {ColorCubeFlags::SortByBrightness, {2, 1, 4, 3}},
        {ColorCubeFlags::SortByDarkness, {3, 4, 1, 2}},
        {ColorCubeFlags::SortByBrightness | ColorCubeFlags::SortByDarkness, {2, 1, 4, 3}},
        {ColorCubeFlags::DistinctMaxima | ColorCubeFlags::SortByDarkness, {3, 4, 2}},
    };
    ColorCube cube;
    for (const auto& c : sorted) {
        EXPECT_EQ(HitCounts(cube.findAndSortMaximaInImage(image, c.flags)), c.hits)
            << static_cast<int>(c.flags);
    }
    const struct {
        ColorCubeFlags flags;
        std::vector<int> hits;
    } dropped[] = {
        {ColorCubeFlags::DropNearBlack, {4, 2, 1}},
        {ColorCubeFlags::DropNearWhite, {4, 3, 1}},
        {kHostFlags, {4, 1}},
        {kHostFlags | ColorCubeFlags::SortByBrightness, {1, 4}},
    };
    for (const auto& c : dropped) {
        EXPECT_EQ(HitCounts(cube.extractAndFilterMaximaFromImage(image, c.flags)), c.hits)
            << static_cast<int>(c.flags);
    }
}

TEST(ColorCubeExtraction, ColoursFromImage)
{
    const auto image = ImageOf({{0xC80000, 4}, {0x2050A0, 3}, {0x000000, 2}}).view();
    ColorCube cube;
    EXPECT_EQ(
        ToInts(cube.extractColorsFromImage(image, kHostFlags)), (std::vector<int> {0xC80000, 0x2050A0}));
    // The type of the last argument picks the overload. A ColorCubeColor is a colour to stay away
    // from: 0xC80000 is only 8 / 255 from 0xC00000 and is left out. A plain int, as in the next
    // call, is the number of colours wanted.
    EXPECT_EQ(ToInts(cube.extractColorsFromImage(image, ColorCubeFlags::None, ColorCubeColor(0xC00000))),
        (std::vector<int> {0x2050A0, 0x000000}));
    EXPECT_EQ(ToInts(cube.extractColorsFromImage(image, ColorCubeFlags::None, 2)),
        (std::vector<int> {0xC80000, 0x2050A0}));
}

// Colours are added after what the list already holds, and exactly count of them. If fewer are
// found, the first one fills the rest: two found and five wanted gives three more copies of the
// most frequent. If the flags drop everything, the search runs again without them.
TEST(ColorCubeExtraction, RegionAppendsExactlyCountColours)
{
    const struct {
        const char* name;
        TestImage image;
        ColorCubeFlags flags;
        std::vector<int> appended;
    } cases[] = {
        {"one flat colour", TestImage(4, 4, 0x3C78C8), kHostFlags, std::vector<int>(5, 0x3C78C8)},
        {"black is found again without flags", TestImage(4, 4, 0x000000), kHostFlags, std::vector<int>(5, 0)},
        {"white is found again without flags", TestImage(4, 4, 0xFFFFFF), kHostFlags,
            std::vector<int>(5, 0xFFFFFF)},
        {"fewer colours than asked repeat the first", ImageOf({{0x2050A0, 2}, {0xC80000, 3}}), kHostFlags,
            {0xC80000, 0x2050A0, 0xC80000, 0xC80000, 0xC80000}},
    };
    ColorCube cube;
    for (const auto& c : cases) {
        // The colour already in the list shows that the call appends and does not clear or
        // overwrite.
        ColorCubeColors output = {std::make_shared<ColorCubeColor>(0x010203)};
        cube.extractColorsFromRegion(output, c.image.view(), c.flags, 5);
        std::vector<int> expected = {0x010203};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(ToInts(output), expected) << c.name;
    }

    // An empty region has no countable pixels, not even without flags.
    const TestImage image(4, 4, 0x3C78C8);
    const auto view = image.view();
    view->region = std::make_shared<ColorCubeImageRegion>(ColorCubeImageRegion {2, 0, 2, 4});
    ColorCubeColors output;
    cube.extractColorsFromRegion(output, view, kHostFlags, 5);
    EXPECT_TRUE(output.empty());
}

TEST(ColorCubeExtraction, DominantColourOfNoise)
{
    // The standard fixes the output of mt19937 for a seed, so the image is the same on each
    // platform. About 2,450 of the 4,096 pixels are dominant, while the others scatter over 27,000
    // cells.
    std::mt19937 random(7);
    TestImage image(64, 64);
    for (uint64_t y = 0; y < 64; ++y) {
        for (uint64_t x = 0; x < 64; ++x) {
            const bool dominant = random() % 10 < 6;
            image.set(x, y, dominant ? 0xC82828 : random() & 0xFFFFFF);
        }
    }
    ColorCube cube;
    const auto colors = cube.extractColorsFromImage(image.view(), kHostFlags, 5);
    ASSERT_EQ(colors.size(), 5u);
    EXPECT_EQ(colors[0]->color(), 0xC82828);
}

// Corners come clockwise from the top left: top left, top right, bottom right, bottom left, with
// five colours each. A caller that tells corners apart by position depends on this order.
TEST(ColorCubeQuadrants, FourCornersInOrder)
{
    // Quadrant colours; the corners (40 % of each side) lie inside the quadrants.
    TestImage image(100, 50);
    image.fill(0, 0, 50, 25, 0xC83232);
    image.fill(50, 0, 100, 25, 0x32C832);
    image.fill(50, 25, 100, 50, 0x3232C8);
    image.fill(0, 25, 50, 50, 0xC8C832);
    const auto view = image.view();
    ColorCube cube;
    const auto colors = cube.extractQuadrantColorsFromImage(view, kHostFlags, 5, 0.4f);
    std::vector<int> expected;
    for (const int c : {0xC83232, 0x32C832, 0x3232C8, 0xC8C832}) {
        expected.insert(expected.end(), 5, c);
    }
    EXPECT_EQ(ToInts(colors), expected);
    // The extraction works by setting the region of the caller's image and leaves the last one,
    // the bottom-left corner, in place. A view used again afterwards is therefore limited to that
    // corner until its region is replaced.
    ASSERT_TRUE(view->region);
    EXPECT_EQ(view->region->x0, 0);
    EXPECT_EQ(view->region->y0, 30);
    EXPECT_EQ(view->region->x1, 40);
    EXPECT_EQ(view->region->y1, 50);
}

TEST(ColorCubeQuadrants, CornerBoundsAreExact)
{
    // A cross of another colour covers rows 20-29 and columns 40-59, just
    // outside the corners (0, 0, 40, 20), (60, 0, 100, 20), (60, 30, 100, 50)
    // and (0, 30, 40, 50): one column or row too many would find it.
    TestImage image(100, 50, 0x3C78C8);
    image.fill(0, 20, 100, 30, 0xC8503C);
    image.fill(40, 0, 60, 50, 0xC8503C);
    ColorCube cube;
    // Each corner must see one colour only and repeat it five times. A single stray cross pixel
    // would add a second maximum, and the list would no longer be uniform.
    EXPECT_EQ(ToInts(cube.extractQuadrantColorsFromImage(image.view(), kHostFlags, 5, 0.4f)),
        std::vector<int>(20, 0x3C78C8));
}

// Both corner bounds are truncated, so the right-hand corners can be one column wider than the
// left-hand ones. Empty corners add nothing, which makes the result shorter and moves later
// corners forward: two columns give 10 colours, the first five from the top right.
TEST(ColorCubeQuadrants, NarrowImages)
{
    // One far-apart colour per column.
    const uint32_t columns[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0x808080};
    TestImage seven(7, 10);
    for (uint64_t x = 0; x < 7; ++x) {
        seven.fill(x, 0, x + 1, 10, columns[x]);
    }
    ColorCube cube;
    const auto colors
        = ToInts(cube.extractQuadrantColorsFromImage(seven.view(), ColorCubeFlags::None, 5, 0.4f));
    ASSERT_EQ(colors.size(), 20u);
    // 7 * 0.4 is 2.8: columns 0-1; 7 - 2.8 is 4.2: columns 4-6.
    const std::set<int> left = {0xFF0000, 0x00FF00};
    const std::set<int> right = {0xFF00FF, 0x00FFFF, 0x808080};
    // Sets ignore the order of columns with equal hits and the repeats that fill each corner up to
    // five.
    const std::set<int> expected[] = {left, right, right, left};
    for (int corner = 0; corner < 4; ++corner) {
        const std::set<int> found(colors.begin() + corner * 5, colors.begin() + corner * 5 + 5);
        EXPECT_EQ(found, expected[corner]) << corner;
    }

    // Two columns: the left corners are empty, the right ones cover column 1.
    TestImage two(2, 10, 0xFF0000);
    two.fill(1, 0, 2, 5, 0x00FF00);
    two.fill(1, 5, 2, 10, 0x0000FF);
    std::vector<int> expectedTwo(5, 0x00FF00);
    expectedTwo.insert(expectedTwo.end(), 5, 0x0000FF);
    EXPECT_EQ(ToInts(cube.extractQuadrantColorsFromImage(two.view(), kHostFlags, 5, 0.4f)), expectedTwo);

    // One pixel: only the bottom-right corner (0, 0, 1, 1) is not empty.
    EXPECT_EQ(
        ToInts(cube.extractQuadrantColorsFromImage(TestImage(1, 1, 0x3C78C8).view(), kHostFlags, 5, 0.4f)),
        std::vector<int>(5, 0x3C78C8));
}

// The host flags drop the only maximum in each corner, so all 20 colours come from the second
// search without flags.
TEST(ColorCubeQuadrants, BlackAndWhiteImagesFallBackToNoFlags)
{
    ColorCube cube;
    EXPECT_EQ(
        ToInts(cube.extractQuadrantColorsFromImage(TestImage(10, 10, 0xFFFFFF).view(), kHostFlags, 5, 0.4f)),
        std::vector<int>(20, 0xFFFFFF));
    EXPECT_EQ(ToInts(cube.extractQuadrantColorsFromImage(TestImage(10, 10, 0).view(), kHostFlags, 5, 0.4f)),
        std::vector<int>(20, 0));
}

// Converting NaN, infinity or 1e30 to an integer is undefined in C++, so the fraction or the
// bounds made from it must be limited before the conversion. How many corners end up empty is left
// open; any colour returned has to come from the image.
TEST(ColorCubeQuadrants, FractionsOutOfRangeStayInsideTheImage)
{
    const TestImage image(10, 10, 0x3C78C8);
    ColorCube cube;
    for (const float fraction : {-1.0f, 0.0f, 1.0f, 2.0f, 1e30f, -1e30f,
             std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        const auto colors
            = ToInts(cube.extractQuadrantColorsFromImage(image.view(), kHostFlags, 5, fraction));
        EXPECT_LE(colors.size(), 20u) << fraction;
        for (const int c : colors) {
            EXPECT_EQ(c, 0x3C78C8) << fraction;
        }
    }
}

// The results are spread evenly from the first input to the last, both included. Five steps over
// three inputs put the inputs at 0, 2 and 4 and halfway mixes at 1 and 3. With fewer than two
// inputs there is nothing to mix, and the result is black even when the single input is white.
TEST(ColorCube, InterpolateRgb)
{
    const ColorCubeColors blackToWhite
        = {std::make_shared<ColorCubeColor>(0, 0, 0), std::make_shared<ColorCubeColor>(1, 1, 1)};
    const auto three = ColorCube::InterpolateRgb(blackToWhite, 3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0]->r, 0.0f);
    EXPECT_EQ(three[1]->g, 0.5f);
    EXPECT_EQ(three[2]->b, 1.0f);

    const ColorCubeColors mixed = {std::make_shared<ColorCubeColor>(0x000000),
        std::make_shared<ColorCubeColor>(0xFF8000), std::make_shared<ColorCubeColor>(0x00FF40)};
    const auto five = ColorCube::InterpolateRgb(mixed, 5);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(five[0]->color(), 0x000000);
    EXPECT_EQ(five[2]->color(), 0xFF8000);
    EXPECT_EQ(five[4]->color(), 0x00FF40);
    EXPECT_NEAR(five[1]->r, 0.5f, 1e-6f);
    EXPECT_NEAR(five[3]->g, (128 / 255.0f + 1.0f) / 2, 1e-6f);

    const auto fromOne = ColorCube::InterpolateRgb({std::make_shared<ColorCubeColor>(0xFFFFFF)}, 32);
    EXPECT_EQ(ToInts(fromOne), std::vector<int>(32, 0));
    EXPECT_EQ(ToInts(ColorCube::InterpolateRgb({}, 4)), std::vector<int>(4, 0));
    EXPECT_TRUE(ColorCube::InterpolateRgb(blackToWhite, 0).empty());
}

TEST(ColorCube, RandomImagesRegionsAndArgumentsStayInBounds)
{
    // Run under ASan in CI: any read outside the pixels fails the test there.
    std::mt19937 random(5);
    // Both ends are included, hence the + 1.
    const auto pick = [&random](int lo, int hi) { return lo + static_cast<int>(random() % (hi - lo + 1)); };
    ColorCube cube;
    for (int round = 0; round < 300; ++round) {
        const int width = pick(1, 12);
        const int height = pick(1, 12);
        TestImage image(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                image.set(static_cast<uint64_t>(x), static_cast<uint64_t>(y), random() & 0xFFFFFF);
            }
        }
        const auto view = image.view();
        // Bounds from -15 to 15 on images of at most 12 pixels a side give regions that are
        // reversed, empty, partly outside or fully outside. Braces evaluate from left to right, so
        // the four draws keep their order and a failing round can be repeated.
        const ColorCubeImageRegion region {pick(-15, 15), pick(-15, 15), pick(-15, 15), pick(-15, 15)};
        view->region = std::make_shared<ColorCubeImageRegion>(region);
        // 0 to 127 reaches every combination of the low seven bits, including flags that
        // contradict each other.
        const auto flags = static_cast<ColorCubeFlags>(pick(0, 127));
        const int count = pick(-2, 6);

        // Number of image pixels inside the region. Each side is held at zero before multiplying,
        // since a region reversed on both axes would otherwise turn two negative lengths into a
        // positive area.
        const int64_t inside = std::max(0, std::min(region.x1, width) - std::max(region.x0, 0))
            * std::max(0, std::min(region.y1, height) - std::max(region.y0, 0));
        int64_t hits = 0;
        for (const auto& m : cube.findLocalMaximaInImage(view, flags)) {
            ASSERT_GE(m->hitCount, 1);
            ASSERT_GE(m->cellIndex, 0);
            ASSERT_LT(m->cellIndex, ColorCube::kCellCount);
            hits += m->hitCount;
        }
        // The sum may be smaller than the area: luma flags skip pixels, and cells beside a fuller
        // one are not maxima.
        ASSERT_LE(hits, inside) << round;

        ColorCubeColors output;
        cube.extractColorsFromRegion(output, view, flags, count);
        ASSERT_TRUE(output.empty() || static_cast<int>(output.size()) == count) << round;
        // Any pixel in the region is enough for a full list, because the search without flags
        // finds at least the fullest cell. The list is empty only when there are no pixels or no
        // colours are wanted.
        ASSERT_EQ(output.empty(), inside == 0 || count <= 0) << round;

        const float fraction = static_cast<float>(pick(-50, 150)) / 100.0f;
        // Comes last in the round because it replaces the region that the checks above rely on.
        const auto corners = cube.extractQuadrantColorsFromImage(view, flags, count, fraction);
        ASSERT_LE(corners.size(), static_cast<size_t>(std::max(count, 0) * 4)) << round;
    }
}
