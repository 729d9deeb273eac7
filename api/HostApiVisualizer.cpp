/*
 * Passes loudness and palette data from the host to VisualizerHost and, once per frame, copies the
 * resulting textures and values into buffers the host owns. A frame runs from tick through the
 * copies to tickComplete, and the copies happen only when tick reports a change. No state is kept
 * here.
 */
#include "api/HostApiArguments.h"
#include "api/HostApiGuard.h"
#include "api/tavrin.h"
#include "visuals/Visualizer.h"
#include "visuals/VisualizerHost.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Stands in for a NaN smoothing value only.
constexpr float kDefaultSmoothing = 0.3f;

// Copies a texture that changed since the last completed tick; the handle
// holds the visualiser's lock only for this one copy.
void CopyTexture(
    const std::shared_ptr<VisualizerTexture>& texture, size_t texels, unsigned char* buffer, int length)
{
    // A missing texture or buffer skips just this copy and leaves the host's bytes as they were.
    // The length must be tested before the cast below, where -1 would turn into a huge size.
    if (!texture || buffer == nullptr || length <= 0) {
        return;
    }
    // The smaller size wins: for a texture of 400 bytes, a length of 256 copies the first 256
    // bytes, and a length of 1000 copies 400 and leaves the rest untouched.
    const size_t bytes = std::min(static_cast<size_t>(length), texels * sizeof(TexturePixel));
    std::memcpy(buffer, texture->data(), bytes);
}

} // namespace

extern "C" TAVRIN_EXPORT void tavrin_set_visualizer(
    int usesHistory, int usesFrequency, int usesPeaks, float smoothing)
{
    GuardedExport("tavrin_set_visualizer", [&] {
        // NaN asks for the default, while an infinite value passes through here and is refused by
        // the next check.
        const float weight = std::isnan(smoothing) ? kDefaultSmoothing : smoothing;
        if (!RequireFinite("tavrin_set_visualizer", weight)) {
            return;
        }
        VisualizerHost::Get().setVisualizer(
            std::make_shared<Visualizer>(usesHistory != 0, usesFrequency != 0, usesPeaks != 0, weight));
    });
}

// The host's frame thread.
extern "C" TAVRIN_EXPORT int tavrin_tick_visualizer(unsigned char* frequency, int frequencyLength,
    unsigned char* history, int historyLength, unsigned char* palette, int paletteLength,
    unsigned char* loudness, int loudnessLength, float* crossfade, int* historyIndex, float* progress)
{
    return GuardedExport("tavrin_tick_visualizer", 0, [&] {
        VisualizerHost& host = VisualizerHost::Get();
        const bool changed = host.tick();
        if (changed) {
            // Each texture handle is a temporary that ends with its statement, so its lock is
            // released before the next texture is requested. A named variable would hold it
            // longer.
            CopyTexture(
                host.frequencyTexture(false), VisualizerHost::kFrequencyTexels, frequency, frequencyLength);
            CopyTexture(
                host.frequencyHistoryTexture(false), VisualizerHost::kHistoryTexels, history, historyLength);
            CopyTexture(host.paletteTexture(false), VisualizerHost::kPaletteTexels, palette, paletteLength);
            CopyTexture(
                host.loudnessTexture(false), VisualizerHost::kLoudnessTexels, loudness, loudnessLength);
            if (crossfade != nullptr) {
                *crossfade = host.crossfade();
            }
            if (historyIndex != nullptr) {
                *historyIndex = host.historyIndex();
            }
            if (progress != nullptr) {
                *progress = static_cast<float>(host.progress());
            }
        }
        // Runs whether or not anything changed, so each tick is completed. It must follow the
        // copies, since textures count as changed relative to the last completed tick.
        host.tickComplete();
        return changed ? 1 : 0;
    });
}

extern "C" TAVRIN_EXPORT void tavrin_send_visualizer_loudness(const float* values, int count)
{
    GuardedExport("tavrin_send_visualizer_loudness", [&] {
        if (!ValidArray("tavrin_send_visualizer_loudness", values, count)) {
            return;
        }
        // The host's array is copied, so its buffer may be reused as soon as the call returns.
        VisualizerHost::Get().updateLoudness(CopyArray(values, count));
    });
}

extern "C" TAVRIN_EXPORT void tavrin_send_visualizer_palette(const int* colors, int count)
{
    GuardedExport("tavrin_send_visualizer_palette", [&] {
        if (!ValidArray("tavrin_send_visualizer_palette", colors, count)) {
            return;
        }
        VisualizerHost::Get().updatePalette(CopyArray(colors, count));
    });
}
