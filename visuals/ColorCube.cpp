/*
 * Turns an image's pixels into lists of its dominant colours. A scan sorts pixels into coarse
 * colour cells, and a cell with no busier neighbour becomes a maximum carrying the average of its
 * pixels. Later steps filter, reorder and thin the list before it is converted to colours. The
 * extraction overloads are layers over that one chain, and the quadrant variant runs it per corner
 * by swapping the image's region. Scans share one cell array that is cleared first, so maxima are
 * separate objects that outlast the next scan.
 */
#include "visuals/ColorCube.h"

#include "core/Utils.h"

#include <algorithm>
#include <cmath>

namespace {

// Offsets of a cell's neighbours on the red, green and blue axes; the cell
// itself is among them but never counts as having more hits than itself.
constexpr int neighbourIndices[27][3] = {
    {0, 0, 0},
    {0, 0, 1},
    {0, 0, -1},
    {0, 1, 0},
    {0, 1, 1},
    {0, 1, -1},
    {0, -1, 0},
    {0, -1, 1},
    {0, -1, -1},
    {1, 0, 0},
    {1, 0, 1},
    {1, 0, -1},
    {1, 1, 0},
    {1, 1, 1},
    {1, 1, -1},
    {1, -1, 0},
    {1, -1, 1},
    {1, -1, -1},
    {-1, 0, 0},
    {-1, 0, 1},
    {-1, 0, -1},
    {-1, 1, 0},
    {-1, 1, 1},
    {-1, 1, -1},
    {-1, -1, 0},
    {-1, -1, 1},
    {-1, -1, -1},
};

// Distances use channels from 0 to 1, so black and white lie about 1.73 apart. A grey of 0.14 is
// about 0.24 from black and is dropped; a grey of 0.15 is about 0.26 away and stays.
constexpr double kNearColorDistance = 0.25;
constexpr float kDistinctThreshold = 0.1f;
constexpr float kDistinctThresholdStep = 0.05f;
// The thresholds tried run from 0.1 up to 0.1 + 9 * 0.05 = 0.55.
constexpr int kDistinctAttempts = 10;

// Red varies fastest, then green, then blue. Coordinates must lie in 0..29, which is not checked
// here: (29, 29, 29) gives 29 + 870 + 26100 = 26999, the last cell.
int CellIndex(int red, int green, int blue)
{
    return red + ColorCube::kCellsPerAxis * green
        + ColorCube::kCellsPerAxis * ColorCube::kCellsPerAxis * blue;
}

double Distance(const ColorCubeLocalMaximum& m, double red, double green, double blue)
{
    const double dr = m.red - red;
    const double dg = m.green - green;
    const double db = m.blue - blue;
    return std::sqrt(dr * dr + dg * dg + db * db);
}

double Brightness(double red, double green, double blue)
{
    return 0.2126 * red + 0.7152 * green + 0.0722 * blue;
}

// A region bound truncated towards zero; values out of the int range (a huge
// image, a fraction far above 1) saturate and NaN gives 0, so that the bounds
// are always defined and get clipped to the image later.
int32_t TruncToInt(float value)
{
    // NaN fails both comparisons, so it leaves here together with zero before reaching the cast,
    // which is undefined for it.
    if (!(value > 0.0f) && !(value < 0.0f)) {
        return 0;
    }
    // As a float this literal rounds to 2147483648, the first value too large for the cast, so the
    // test has to include equality.
    if (value >= 2147483647.0f) {
        return INT32_MAX;
    }
    if (value <= -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// Keeps the input order and shares the maxima with the input list instead of duplicating them. A
// distance of exactly 0.25 is kept.
ColorCubeMaxima KeepAwayFrom(const ColorCubeMaxima& maxima, double red, double green, double blue)
{
    ColorCubeMaxima kept;
    for (const auto& m : maxima) {
        if (Distance(*m, red, green, blue) >= kNearColorDistance) {
            kept.push_back(m);
        }
    }
    return kept;
}

} // namespace

ColorCube::ColorCube()
    : m_cells(std::make_unique<ColorCubeCell[]>(kCellCount))
{
}

ColorCube::~ColorCube() = default;

void ColorCube::clearCells()
{
    std::fill(m_cells.get(), m_cells.get() + kCellCount, ColorCubeCell {});
}

ColorCubeMaxima ColorCube::findLocalMaximaInImage(const ColorCubeImagePtr& image, ColorCubeFlags flags)
{
    // Clearing comes before the checks, so a refused image leaves an empty histogram and not the
    // counts of the previous one.
    clearCells();
    if (!image || !image->validate()) {
        return {};
    }
    const ColorCubeScanArea area = image->scanArea();
    if (area.empty()) {
        return {};
    }

    const bool atMost60 = HasFlag(flags, ColorCubeFlags::LumaAtMost60);
    const bool atLeast40 = HasFlag(flags, ColorCubeFlags::LumaAtLeast40);
    for (uint64_t y = area.y0; y < area.y1; ++y) {
        // The row start is computed afresh because a region can be narrower than the image; the
        // pointer left over from one row would then not be at the start of the next.
        const uint8_t* p = image->pixel(area.x0, y);
        for (uint64_t x = area.x0; x < area.x1; ++x, p += 4) {
            const double red = p[0] / 255.0;
            const double green = p[1] / 255.0;
            const double blue = p[2] / 255.0;
            const float luma = static_cast<float>(Brightness(red, green, blue));
            // With both flags set, only the band from 0.4 to 0.6 is counted. An area full of
            // pixels can therefore still yield no maxima.
            if ((atMost60 && luma > 0.6) || (atLeast40 && luma < 0.4)) {
                continue;
            }
            // Scaling by 29 keeps a full channel inside the cube: 255 becomes 1.0 and lands in
            // cell 29, where a factor of 30 would give 30, one past the end. A byte of 128 gives
            // 14.55 and lands in cell 14.
            const int index = CellIndex(
                static_cast<int>(29.0 * red), static_cast<int>(29.0 * green), static_cast<int>(29.0 * blue));
            ColorCubeCell& cell = m_cells[index];
            ++cell.hitCount;
            // The unrounded channels are summed, so the average recovers a finer colour than the
            // cell's position could give.
            cell.redAcc += red;
            cell.greenAcc += green;
            cell.blueAcc += blue;
        }
    }

    ColorCubeMaxima maxima;
    for (int r = 0; r < kCellsPerAxis; ++r) {
        for (int g = 0; g < kCellsPerAxis; ++g) {
            for (int b = 0; b < kCellsPerAxis; ++b) {
                const int index = CellIndex(r, g, b);
                const ColorCubeCell& cell = m_cells[index];
                // An empty cell among empty neighbours would pass the test below and then divide
                // by zero hits.
                if (cell.hitCount == 0) {
                    continue;
                }
                bool isMaximum = true;
                for (const auto& offset : neighbourIndices) {
                    const int nr = r + offset[0];
                    const int ng = g + offset[1];
                    const int nb = b + offset[2];
                    // Without this check an outside coordinate would alias another cell: red 30,
                    // green 0 has the same index as red 0, green 1.
                    if (nr < 0 || ng < 0 || nb < 0 || nr >= kCellsPerAxis || ng >= kCellsPerAxis
                        || nb >= kCellsPerAxis) {
                        continue;
                    }
                    // The comparison is strict, so adjacent cells with equal counts both become
                    // maxima. DistinctMaxima can thin out such pairs.
                    if (m_cells[CellIndex(nr, ng, nb)].hitCount > cell.hitCount) {
                        isMaximum = false;
                        break;
                    }
                }
                if (!isMaximum) {
                    continue;
                }
                auto maximum = std::make_shared<ColorCubeLocalMaximum>();
                const double hits = cell.hitCount;
                // The pixel count of a validated image fits an int.
                maximum->hitCount = static_cast<int>(cell.hitCount);
                maximum->cellIndex = index;
                maximum->red = cell.redAcc / hits;
                maximum->green = cell.greenAcc / hits;
                maximum->blue = cell.blueAcc / hits;
                maximum->brightness = Brightness(maximum->red, maximum->green, maximum->blue);
                maxima.push_back(std::move(maximum));
            }
        }
    }
    // Stable sorting leaves equal counts in scan order, by red, then green, then blue, so the same
    // image gives the same list.
    std::stable_sort(
        maxima.begin(), maxima.end(), [](const auto& a, const auto& b) { return a->hitCount > b->hitCount; });
    return maxima;
}

ColorCubeMaxima ColorCube::findAndSortMaximaInImage(const ColorCubeImagePtr& image, ColorCubeFlags flags)
{
    ColorCubeMaxima maxima = findLocalMaximaInImage(image, flags);
    // Filtering runs while the list is still ordered by hits, so of two close colours the more
    // frequent one survives. Sorting by brightness first would favour the brighter or darker one.
    if (HasFlag(flags, ColorCubeFlags::DistinctMaxima)) {
        maxima = filterDistinctMaxima(maxima, kDistinctThreshold);
    }
    if (HasFlag(flags, ColorCubeFlags::SortByBrightness)) {
        orderByBrightness(maxima);
    } else if (HasFlag(flags, ColorCubeFlags::SortByDarkness)) {
        orderByDarkness(maxima);
    }
    return maxima;
}

ColorCubeMaxima ColorCube::extractAndFilterMaximaFromImage(
    const ColorCubeImagePtr& image, ColorCubeFlags flags)
{
    ColorCubeMaxima maxima = findAndSortMaximaInImage(image, flags);
    // These drops come after the distinct filter, so a near-black maximum may already have removed
    // a close neighbour before it goes itself.
    if (HasFlag(flags, ColorCubeFlags::DropNearBlack)) {
        maxima = KeepAwayFrom(maxima, 0.0, 0.0, 0.0);
    }
    if (HasFlag(flags, ColorCubeFlags::DropNearWhite)) {
        maxima = KeepAwayFrom(maxima, 1.0, 1.0, 1.0);
    }
    return maxima;
}

ColorCubeMaxima ColorCube::filterDistinctMaxima(const ColorCubeMaxima& maxima, float threshold)
{
    ColorCubeMaxima kept;
    for (size_t i = 0; i < maxima.size(); ++i) {
        const ColorCubeLocalMaximum& m = *maxima[i];
        bool distinct = true;
        // Comparing against dropped entries too makes chains collapse. At threshold 0.1, with B
        // 0.08 from A and C 0.08 from B, C goes because of B even if it is 0.16 from A.
        for (size_t j = 0; j < i; ++j) {
            if (Distance(m, maxima[j]->red, maxima[j]->green, maxima[j]->blue) < threshold) {
                distinct = false;
                break;
            }
        }
        if (distinct) {
            kept.push_back(maxima[i]);
        }
    }
    return kept;
}

ColorCubeMaxima ColorCube::filterMaxima(const ColorCubeMaxima& maxima, const ColorCubeColor& color)
{
    return KeepAwayFrom(maxima, color.r, color.g, color.b);
}

ColorCubeMaxima ColorCube::performAdaptiveDistinctFilteringForMaxima(const ColorCubeMaxima& maxima, int count)
{
    // A negative count becomes 0 before the cast, which would otherwise turn it into a huge size
    // and return the whole input.
    const size_t wanted = static_cast<size_t>(std::max(count, 0));
    if (maxima.size() <= wanted) {
        return maxima;
    }
    ColorCubeMaxima current = maxima;
    float threshold = kDistinctThreshold;
    for (int attempt = 0; attempt < kDistinctAttempts; ++attempt) {
        // Each pass thins the result of the last one. With 12 maxima and a count of 5, if 0.1
        // leaves 8 and 0.15 would leave 4, the list of 8 is kept and cut to its first 5.
        ColorCubeMaxima filtered = filterDistinctMaxima(current, threshold);
        // Too few left: the previous, less distinct list is the better one.
        if (filtered.size() <= wanted) {
            break;
        }
        current = std::move(filtered);
        threshold += kDistinctThresholdStep;
    }
    // The list is longer than wanted at this point, so this only cuts and adds no null entries.
    // What survives is the front of the incoming order, for example the brightest under
    // SortByBrightness.
    current.resize(wanted);
    return current;
}

void ColorCube::orderByBrightness(ColorCubeMaxima& maxima)
{
    // Maxima of equal brightness keep their order by hits.
    std::stable_sort(maxima.begin(), maxima.end(),
        [](const auto& a, const auto& b) { return a->brightness > b->brightness; });
}

void ColorCube::orderByDarkness(ColorCubeMaxima& maxima)
{
    std::stable_sort(maxima.begin(), maxima.end(),
        [](const auto& a, const auto& b) { return a->brightness < b->brightness; });
}

ColorCubeColors ColorCube::colorsFromMaxima(const ColorCubeMaxima& maxima)
{
    ColorCubeColors colors;
    colors.reserve(maxima.size());
    for (const auto& m : maxima) {
        colors.push_back(std::make_shared<ColorCubeColor>(
            static_cast<float>(m->red), static_cast<float>(m->green), static_cast<float>(m->blue)));
    }
    return colors;
}

ColorCubeColors ColorCube::extractColorsFromImage(const ColorCubeImagePtr& image, ColorCubeFlags flags)
{
    return colorsFromMaxima(extractAndFilterMaximaFromImage(image, flags));
}

ColorCubeColors ColorCube::extractColorsFromImage(
    const ColorCubeImagePtr& image, ColorCubeFlags flags, const ColorCubeColor& avoid)
{
    return colorsFromMaxima(filterMaxima(extractAndFilterMaximaFromImage(image, flags), avoid));
}

ColorCubeColors ColorCube::extractColorsFromImage(
    const ColorCubeImagePtr& image, ColorCubeFlags flags, int count)
{
    return colorsFromMaxima(
        performAdaptiveDistinctFilteringForMaxima(extractAndFilterMaximaFromImage(image, flags), count));
}

void ColorCube::extractColorsFromRegion(
    ColorCubeColors& output, const ColorCubeImagePtr& image, ColorCubeFlags flags, int count)
{
    ColorCubeColors colors = extractColorsFromImage(image, flags, count);
    // The flags can reject everything, as LumaAtLeast40 does in a black region. The retry drops
    // them all, sorting included, so its colours come most frequent first.
    if (colors.empty() && flags != ColorCubeFlags::None) {
        colors = extractColorsFromImage(image, ColorCubeFlags::None, count);
    }
    if (colors.empty()) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        // Each entry is a fresh copy, so repeats of the first colour can be changed independently
        // of one another.
        const ColorCubeColor& source = static_cast<size_t>(i) < colors.size() ? *colors[i] : *colors.front();
        output.push_back(std::make_shared<ColorCubeColor>(source));
    }
}

ColorCubeColors ColorCube::extractQuadrantColorsFromImage(
    const ColorCubeImagePtr& image, ColorCubeFlags flags, int count, float fraction)
{
    // Checked once here so that a refused image is logged once, not per corner.
    if (!image || !image->validate()) {
        return {};
    }
    const float w = static_cast<float>(image->width);
    const float h = static_cast<float>(image->height);
    const float wf = w * fraction;
    const float hf = h * fraction;
    // For a 100 x 50 image and a fraction of 0.4 this gives left 40, right 60, top 20 and bottom
    // 30, so the bottom-right corner is (60, 30) to (100, 50). Fractions above 0.5 make the
    // corners overlap.
    const int32_t left = TruncToInt(wf);
    const int32_t right = TruncToInt(w - wf);
    const int32_t top = TruncToInt(hf);
    const int32_t bottom = TruncToInt(h - hf);
    const int32_t width = TruncToInt(w);
    const int32_t height = TruncToInt(h);
    const ColorCubeImageRegion corners[] = {
        {0, 0, left, top},
        {right, 0, width, top},
        {right, bottom, width, height},
        {0, bottom, left, height},
    };

    ColorCubeColors colors;
    for (const auto& corner : corners) {
        // A new region object replaces the old one, so a region the caller still holds is not
        // altered.
        image->region = std::make_shared<ColorCubeImageRegion>(corner);
        extractColorsFromRegion(colors, image, flags, count);
    }
    return colors;
}

ColorCubeColors ColorCube::InterpolateRgb(const ColorCubeColors& colors, int n)
{
    std::vector<float> reds;
    std::vector<float> greens;
    std::vector<float> blues;
    reds.reserve(colors.size());
    greens.reserve(colors.size());
    blues.reserve(colors.size());
    for (const auto& c : colors) {
        // A null entry reads as black rather than crashing the caller.
        reds.push_back(c ? c->r : 0.0f);
        greens.push_back(c ? c->g : 0.0f);
        blues.push_back(c ? c->b : 0.0f);
    }
    // The three inputs have equal length and share n; the loop below relies on the results being
    // equally long too.
    const std::vector<float> r = Utils::Interpolate(reds, n);
    const std::vector<float> g = Utils::Interpolate(greens, n);
    const std::vector<float> b = Utils::Interpolate(blues, n);
    ColorCubeColors result;
    result.reserve(r.size());
    for (size_t i = 0; i < r.size(); ++i) {
        result.push_back(std::make_shared<ColorCubeColor>(r[i], g[i], b[i]));
    }
    return result;
}
