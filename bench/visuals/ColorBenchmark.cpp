/*
 * Times three colour extractions on one synthetic image: quadrant colours, whole-image colours and
 * circular gradient colours. The pixels are generated once, on first use, and shared by the
 * benchmarks, while each benchmark makes its own image object before its timed loop. DoNotOptimize
 * keeps the compiler from dropping results that nothing reads.
 */
#include "visuals/ColorCube.h"
#include "visuals/ColorProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

// A 1000 x 1000 artwork-like image: four colour fields with noise on top.
const std::vector<uint8_t>& Artwork()
{
    // The fixed seed gives the same pixels in each run, so timings stay comparable.
    static const std::vector<uint8_t> pixels = [] {
        constexpr int kSide = 1000;
        std::vector<uint8_t> bytes(static_cast<size_t>(kSide) * kSide * 4);
        std::mt19937 random(11);
        const uint8_t fields[4][3] = {{200, 60, 40}, {40, 120, 200}, {230, 210, 90}, {30, 30, 40}};
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                // The row half gives 0 or 2 and the column half adds 0 or 1: y = 600, x = 200
                // picks field 2, {230, 210, 90}.
                const uint8_t* field = fields[(y >= kSide / 2) * 2 + (x >= kSide / 2)];
                uint8_t* p = &bytes[(static_cast<size_t>(y) * kSide + x) * 4];
                for (int c = 0; c < 3; ++c) {
                    // Noise runs from -20 to 20; with field values of 30 to 230 the sums stay
                    // within 10 to 250.
                    const int value = field[c] + static_cast<int>(random() % 41) - 20;
                    p[c] = static_cast<uint8_t>(std::clamp(value, 0, 255));
                }
                p[3] = 255;
            }
        }
        return bytes;
    }();
    return pixels;
}

std::shared_ptr<ColorCubeImage> ArtworkImage()
{
    // Both sides must match kSide; the pixel buffer is static, so it outlives the image.
    return std::make_shared<ColorCubeImage>(Artwork().data(), 1000, 1000);
}

constexpr ColorCubeFlags kHostFlags = ColorCubeFlags::DropNearWhite | ColorCubeFlags::DropNearBlack;

// The quadrant colours the host asks for; includes making the cube, as each host call does.
void BM_QuadrantColors1000(benchmark::State& state)
{
    const auto image = ArtworkImage();
    for (auto _ : state) {
        ColorCube cube;
        benchmark::DoNotOptimize(cube.extractQuadrantColorsFromImage(image, kHostFlags, 5, 0.4f));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000 * 1000);
}
BENCHMARK(BM_QuadrantColors1000)->Unit(benchmark::kMillisecond);

// One whole-image extraction: one pass over a million pixels plus the cell pass.
void BM_WholeImageColors1000(benchmark::State& state)
{
    const auto image = ArtworkImage();
    // One cube serves all iterations, so its construction is not timed here.
    ColorCube cube;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cube.extractColorsFromImage(image, kHostFlags, 5));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000 * 1000);
}
BENCHMARK(BM_WholeImageColors1000)->Unit(benchmark::kMillisecond);

void BM_GradientColors1000(benchmark::State& state)
{
    const auto image = ArtworkImage();
    for (auto _ : state) {
        ColorProcessor processor;
        benchmark::DoNotOptimize(processor.pickBestCircularGradientColors(image, kHostFlags));
    }
}
BENCHMARK(BM_GradientColors1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
