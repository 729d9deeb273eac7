#pragma once

#include "core/Mutex.h"
#include "visuals/TexturePixel.h"
#include "visuals/Visualizer.h"
#include "visuals/VisualizerFrameSource.h"
#include "visuals/VisualizerTexture.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The visualiser's state, animated once per host frame and packed into small
// textures of 4-byte texels that the host uploads as they are: spectrum bars
// with falling peaks, a scrolling history of the bars, a loudness curve and a
// colour palette.
//
// Threads: the host's frame thread runs tick, the texture handles, the scalar
// getters and tickComplete; any host thread sets the configuration, the
// loudness and the palette; the thread that stops playback runs reset. One
// mutex guards everything (it is recursive so that a thread still holding a
// texture handle cannot deadlock itself on a getter or a tick). The frame
// source is always called without it.
class VisualizerHost {
public:
    static constexpr size_t kBands = 64;
    static constexpr size_t kFrequencyTexels = 128;
    static constexpr size_t kHistoryRows = 32;
    static constexpr size_t kHistoryTexels = kHistoryRows * kBands;
    static constexpr size_t kLoudnessPoints = 128;
    static constexpr size_t kLoudnessTexels = 2 * kLoudnessPoints;
    static constexpr size_t kPaletteColors = 32;
    static constexpr size_t kPaletteTexels = 128;
    static constexpr int kCrossfadeFrames = 60;

    // The process-wide instance, made on first use and never destroyed.
    static VisualizerHost& Get();

    // A host of its own; the engine uses Get().
    VisualizerHost();
    VisualizerHost(const VisualizerHost&) = delete;
    VisualizerHost& operator=(const VisualizerHost&) = delete;

    // Where ticks take spectrum frames and progress from; null for none, which
    // leaves the spectrum textures and the progress as they are.
    void setFrameSource(std::shared_ptr<VisualizerFrameSource> source);

    // Stores the host's configuration and marks palette and loudness as changed;
    // a configuration without history clears the history, one with history but
    // without the frequency texture clears the bars.
    void setVisualizer(std::shared_ptr<Visualizer> configuration);

    // Returns the spectrum side (bars, peaks, history) to its initial state.
    // The configuration, loudness, palette, progress, crossfade and change flags
    // stay as they are.
    void reset();

    // One host frame: takes the newest spectrum frame and progress and moves the
    // crossfade on. True when anything changed and the host should copy; always
    // false without a configuration.
    bool tick();

    // A handle on a texture that changed since the last completed tick (or on
    // any texture with force), holding the lock until dropped; empty otherwise.
    std::shared_ptr<VisualizerTexture> frequencyTexture(bool force);
    std::shared_ptr<VisualizerTexture> frequencyHistoryTexture(bool force);
    std::shared_ptr<VisualizerTexture> paletteTexture(bool force);
    std::shared_ptr<VisualizerTexture> loudnessTexture(bool force);

    // Progress of the running crossfade (1/60 per tick), 1.0 when none runs.
    float crossfade();
    // The history row written last, 0 to 31, or -1 before the first.
    int historyIndex();
    // Playback progress in whole percent as of the last tick.
    int progress();

    // Ends a host frame: clears the six change flags. A loudness, palette or
    // configuration change that lands between tick and tickComplete stays
    // marked for the next frame.
    void tickComplete();

    // Takes the host's loudness values (dB, -35 and below is silence) as the
    // new curve, keeps the old one beside it and starts a crossfade. An empty
    // list keeps the curve and still starts the crossfade.
    void updateLoudness(const std::vector<float>& values);

    // Takes the host's colours (0xRRGGBB) as the new palette of 32, keeping the
    // old one beside it. Fewer than 32 are resampled; 0 or 1 give black.
    void updatePalette(const std::vector<int>& colors);

    // The loudness curve of the values: each mapped to 0.015 y^2 with
    // y = (max(value, -35) + 35) * 100 / 35, scaled to peak at 40.90909, at
    // least 128 points (fewer are resampled). Non-finite results count as 0.
    static std::vector<float> ProcessLoudnessData(const std::vector<float>& values);

private:
    enum Change : uint8_t {
        PaletteChange = 1,
        LoudnessChange = 2,
        CrossfadeChange = 4,
    };

    enum class Texture { Frequency, History, Palette, Loudness };

    void updateFrequencyData();
    void updateProgress();
    void updateCrossfade();
    // Starts a crossfade of kCrossfadeFrames ticks unless one runs.
    void startCrossfade() REQUIRES(m_mutex);
    // Whether any of the six change flags is set.
    bool pendingRender() const REQUIRES(m_mutex);
    // A host-thread change that must survive the tickComplete of a frame in
    // progress.
    void noteChangeLocked(uint8_t change) REQUIRES(m_mutex);
    std::shared_ptr<VisualizerTexture> getTexture(Texture texture, bool force);

    RecursiveMutex m_mutex;
    std::shared_ptr<Visualizer> m_visualizer GUARDED_BY(m_mutex);
    int m_progressPercent GUARDED_BY(m_mutex) = 0;
    std::array<TexturePixel, kFrequencyTexels> m_frequencyTexels GUARDED_BY(m_mutex) {};
    std::array<float, kBands> m_bars GUARDED_BY(m_mutex) {};
    std::array<int, kBands> m_barHold GUARDED_BY(m_mutex) {};
    // 0-63 the smoothed bars, 64-127 the peaks.
    std::array<float, 2 * kBands> m_smoothed GUARDED_BY(m_mutex) {};
    std::array<int, kBands> m_peakHold GUARDED_BY(m_mutex) {};
    std::array<TexturePixel, kHistoryTexels> m_historyTexels GUARDED_BY(m_mutex) {};
    std::array<TexturePixel, kLoudnessTexels> m_loudnessTexels GUARDED_BY(m_mutex) {};
    std::array<TexturePixel, kPaletteTexels> m_paletteTexels GUARDED_BY(m_mutex) {};
    int m_lastHistoryRow GUARDED_BY(m_mutex) = -1;
    int m_historyTick GUARDED_BY(m_mutex) = -1;
    float m_peakGravity GUARDED_BY(m_mutex) = 0.0001f;
    int m_peakHoldFrames GUARDED_BY(m_mutex) = 100;
    float m_barGravity GUARDED_BY(m_mutex) = 0.4f;
    int m_barHoldFrames GUARDED_BY(m_mutex) = 100;
    int m_crossfadeFrames GUARDED_BY(m_mutex) = 0;
    int m_crossfadeFrame GUARDED_BY(m_mutex) = -1;
    bool m_paletteDirty GUARDED_BY(m_mutex) = false;
    bool m_loudnessDirty GUARDED_BY(m_mutex) = false;
    bool m_frequencyDirty GUARDED_BY(m_mutex) = false;
    bool m_historyDirty GUARDED_BY(m_mutex) = false;
    bool m_progressDirty GUARDED_BY(m_mutex) = false;
    bool m_crossfadeDirty GUARDED_BY(m_mutex) = false;
    // Set by tick, cleared by tickComplete: a host frame is being copied.
    bool m_frameOpen GUARDED_BY(m_mutex) = false;
    // Changes (Change bits) made while a frame was open.
    uint8_t m_lateChanges GUARDED_BY(m_mutex) = 0;
    std::shared_ptr<VisualizerFrameSource> m_frameSource GUARDED_BY(m_mutex);
};
