// The visualiser driven frame by frame as a host drives it: configurations,
// loudness curves and palettes of any length and value, spectrum frames with
// any values and sample rates, and texture copies into buffers of any length.
#include "api/tavrin.h"
#include "tests/fuzz/FuzzSupport.h"
#include "visuals/Visualizer.h"
#include "visuals/VisualizerFrameSource.h"
#include "visuals/VisualizerHost.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Hands the visualiser the frames the input gives.
class FuzzFrameSource : public VisualizerFrameSource {
public:
    // The assignment also resizes the caller's vector to the frame's length, so an empty frame
    // empties it. The flag is ignored.
    void getLatestFrequencyValues(std::vector<float>& values, bool) override { values = frame; }
    unsigned int getLatestSampleRate() override { return sampleRate; }
    int getLatestProgress() override { return progress; }

    // Public because the loop below rewrites these fields between ticks. Until its case 3 has run,
    // the source gives an empty frame, rate 0 and progress 0.
    std::vector<float> frame;
    unsigned int sampleRate = 0;
    int progress = 0;
};

// ConsumeFloatingPoint gives finite values only, so NaN and both infinities get picks of their
// own. Once the input is used up the pick is 0, and every further value is NaN.
float AnyFloat(FuzzedDataProvider& input)
{
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        return NAN;
    case 1:
        return INFINITY;
    case 2:
        return -INFINITY;
    case 3:
        return input.ConsumeFloatingPointInRange<float>(-60.0f, 10.0f);
    case 4:
        return input.ConsumeFloatingPointInRange<float>(0.0f, 1.0f);
    default:
        return input.ConsumeFloatingPoint<float>();
    }
}

// A host buffer of exactly the asked length, so a copy past it shows.
std::vector<unsigned char> HostBuffer(FuzzedDataProvider& input, int& length)
{
    // Lengths from -4 to 0 all give an empty buffer; Tick keeps the raw length and skips the copy
    // for them.
    length = input.ConsumeIntegralInRange<int>(-4, 9000);
    return std::vector<unsigned char>(size_t(std::max(length, 0)));
}

// Plays one frame of a host: tick, fetch and copy the four textures, read the scalars, then
// tickComplete, which is called on both paths.
void Tick(FuzzedDataProvider& input, VisualizerHost& host)
{
    // The lengths are drawn before tick(), so a round takes the same amount of input whatever
    // tick() returns.
    int lengths[4];
    std::vector<unsigned char> buffers[4];
    for (int i = 0; i < 4; ++i)
        buffers[i] = HostBuffer(input, lengths[i]);
    if (!host.tick()) {
        host.tickComplete();
        return;
    }
    // The order must match the switch below, because one index selects the length, the buffer, the
    // texel count and the texture.
    const size_t texels[4] = {VisualizerHost::kFrequencyTexels, VisualizerHost::kHistoryTexels,
        VisualizerHost::kPaletteTexels, VisualizerHost::kLoudnessTexels};
    std::shared_ptr<VisualizerTexture> textures[4];
    for (int i = 0; i < 4; ++i) {
        switch (i) {
        case 0:
            textures[i] = host.frequencyTexture(false);
            break;
        case 1:
            textures[i] = host.frequencyHistoryTexture(false);
            break;
        case 2:
            textures[i] = host.paletteTexture(false);
            break;
        default:
            textures[i] = host.loudnessTexture(false);
            break;
        }
        if (textures[i] && lengths[i] > 0) {
            // The smaller of the two sizes bounds the copy, so neither the buffer nor the texture
            // is overrun.
            const size_t bytes = std::min(size_t(lengths[i]), texels[i] * sizeof(TexturePixel));
            std::memcpy(buffers[i].data(), textures[i]->data(), bytes);
        }
        // No texture reference is still held here when tickComplete() runs.
        textures[i].reset();
    }
    const float crossfade = host.crossfade();
    // A NaN fails both comparisons, so it is caught here too.
    FUZZ_CHECK(crossfade >= 0.0f && crossfade <= 1.0f);
    const int row = host.historyIndex();
    // -1 is accepted besides the real rows. The cast keeps the comparison signed; as an unsigned
    // value -1 would exceed the limit.
    FUZZ_CHECK(row >= -1 && row < int(VisualizerHost::kHistoryRows));
    (void)host.progress();
    host.tickComplete();
}

} // namespace

// Reads the input as a list of operations on one host, then calls the exports with fixed
// arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // A host of this input's own, so every run starts from the same state.
    VisualizerHost host;
    auto source = std::make_shared<FuzzFrameSource>();
    host.setFrameSource(source);
    // Each round takes at least one byte for its pick, so the loop ends.
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: {
            const bool history = input.ConsumeBool();
            const bool frequency = input.ConsumeBool();
            const bool peaks = input.ConsumeBool();
            float smoothing = AnyFloat(input);
            // Only NaN is replaced; infinities reach the constructor as they are.
            if (std::isnan(smoothing))
                smoothing = 0.3f; // as the export does
            host.setVisualizer(std::make_shared<Visualizer>(history, frequency, peaks, smoothing));
            break;
        }
        case 1: {
            std::vector<float> values(input.ConsumeIntegralInRange<size_t>(0, 400));
            for (auto& value : values)
                value = AnyFloat(input);
            host.updateLoudness(values);
            break;
        }
        case 2: {
            std::vector<int> colors(input.ConsumeIntegralInRange<size_t>(0, 48));
            for (auto& color : colors)
                color = input.ConsumeIntegral<int>();
            host.updatePalette(colors);
            break;
        }
        case 3: {
            // The player's frames have 256 bins; empty before the first one.
            source->frame.assign(input.ConsumeBool() ? 256 : 0, 0.0f);
            for (auto& bin : source->frame)
                bin = input.ConsumeBool() ? AnyFloat(input)
                                          : input.ConsumeFloatingPointInRange<float>(0.0f, 2.0f);
            // Half of the picks are arbitrary rates, the others come from a short list that
            // includes 0.
            source->sampleRate = input.ConsumeBool()
                ? input.ConsumeIntegral<unsigned int>()
                : input.PickValueInArray({0u, 8000u, 44100u, 48000u, 384000u});
            source->progress = input.ConsumeIntegral<int>();
            break;
        }
        case 4:
            host.reset();
            break;
        default:
            // Picks 5 to 7 land here, so three of the eight values tick.
            Tick(input, host);
            break;
        }
    }

    // The exports on the process-wide host, with the host's odd arguments.
    tavrin_set_visualizer(1, 1, 1, NAN);
    tavrin_send_visualizer_loudness(nullptr, 0);
    tavrin_send_visualizer_loudness(nullptr, -1);
    tavrin_send_visualizer_palette(nullptr, 5);
    // The first call below mixes a real buffer, a null one with length 100, and real ones with
    // lengths -1 and 0; the second passes null for every pointer, the results included.
    unsigned char small[16];
    float crossfade = 0.0f;
    int index = 0;
    float progress = 0.0f;
    (void)tavrin_tick_visualizer(
        small, sizeof small, nullptr, 100, small, -1, small, 0, &crossfade, &index, &progress);
    (void)tavrin_tick_visualizer(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    return 0;
}
