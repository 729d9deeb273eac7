/*
 * Turns spectrum frames, loudness lists and palettes into texels, one host frame at a time. A
 * frame runs as tick, then the texture getters, then tickComplete: tick animates bars, peaks,
 * history, progress and crossfade and raises change flags, the getters hand out texels whose flag
 * is up, and tickComplete lowers the flags. Loudness, palette and configuration calls write their
 * state and flags directly, and m_lateChanges carries those that land inside an open frame over to
 * the next.
 */
#include "visuals/VisualizerHost.h"

#include "core/Utils.h"
#include "visuals/ColorCube.h"
#include "visuals/ColorCubeColor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace {

std::once_flag g_visualizerHostOnce;
VisualizerHost* g_visualizerHost = nullptr;

// The smoothing weight as a weight: outside 0..1 the smoothed bars would grow
// without bound and end as infinities and NaN that stay until a reset. A value
// that is not a number gets the host API's default.
float SmoothingWeight(float smoothing)
{
    if (std::isnan(smoothing)) {
        return 0.3f;
    }
    return std::clamp(smoothing, 0.0f, 1.0f);
}

} // namespace

VisualizerHost& VisualizerHost::Get()
{
    // Several threads may race for the first call: one builds the host, and the others wait until
    // the pointer is set.
    std::call_once(g_visualizerHostOnce, [] { g_visualizerHost = new VisualizerHost(); });
    return *g_visualizerHost;
}

VisualizerHost::VisualizerHost() = default;

void VisualizerHost::setFrameSource(std::shared_ptr<VisualizerFrameSource> source)
{
    LockGuard<RecursiveMutex> lock(m_mutex);
    m_frameSource = std::move(source);
}

void VisualizerHost::setVisualizer(std::shared_ptr<Visualizer> configuration)
{
    LockGuard<RecursiveMutex> lock(m_mutex);
    m_visualizer = std::move(configuration);
    // The texels of both are unchanged; the flags make the host copy them again under the new
    // configuration.
    m_paletteDirty = true;
    m_loudnessDirty = true;
    noteChangeLocked(PaletteChange | LoudnessChange);
    if (!m_visualizer) {
        return;
    }
    if (!m_visualizer->usesHistory) {
        m_historyTexels.fill(TexturePixel {});
        // Back at -1, the row and tick counters make a later history start again at row 0.
        m_lastHistoryRow = -1;
        m_historyTick = -1;
    } else if (!m_visualizer->usesFrequency) {
        // Reached only with history on. m_smoothed is left alone here, and the history rows are
        // still written from it.
        m_frequencyTexels.fill(TexturePixel {});
        m_bars.fill(0.0f);
        m_barHold.fill(0);
    }
}

void VisualizerHost::reset()
{
    LockGuard<RecursiveMutex> lock(m_mutex);
    m_frequencyTexels.fill(TexturePixel {});
    m_smoothed.fill(0.0f);
    m_barHold.fill(0);
    m_peakHold.fill(0);
    m_bars.fill(0.0f);
    m_historyTexels.fill(TexturePixel {});
    m_lastHistoryRow = -1;
    m_historyTick = -1;
}

bool VisualizerHost::tick()
{
    {
        // This scope must end before the updates below. The mutex is recursive, so a hold kept
        // here would still be in force while updateFrequencyData calls the frame source.
        LockGuard<RecursiveMutex> lock(m_mutex);
        // Set even when there is no configuration, so changes from here to tickComplete are
        // recorded as late.
        m_frameOpen = true;
        if (!m_visualizer) {
            return false;
        }
    }
    updateFrequencyData();
    updateProgress();
    updateCrossfade();
    LockGuard<RecursiveMutex> lock(m_mutex);
    return pendingRender();
}

void VisualizerHost::updateFrequencyData()
{
    std::shared_ptr<VisualizerFrameSource> source;
    bool wanted = false;
    {
        LockGuard<RecursiveMutex> lock(m_mutex);
        // The copied pointer keeps the source alive through the calls below, even if
        // setFrameSource replaces it meanwhile.
        source = m_frameSource;
        wanted = m_visualizer && m_visualizer->usesFrequencyData();
    }
    if (!source) {
        return;
    }
    // The source's own lock is taken and released in here, never together
    // with ours.
    std::vector<float> frame;
    source->getLatestFrequencyValues(frame, wanted);
    const unsigned int sampleRate = source->getLatestSampleRate();
    // The upper bound protects the cast to int below. Leaving here freezes bars, peaks and history
    // for this tick and raises none of their flags.
    if (frame.empty() || sampleRate == 0 || sampleRate > static_cast<unsigned int>(INT_MAX)) {
        return;
    }
    std::vector<float> bands(kBands, 0.0f);
    Utils::ProcessFrequencyData(frame, bands, static_cast<int>(sampleRate));

    LockGuard<RecursiveMutex> lock(m_mutex);
    // The configuration may have been replaced while the frame was fetched.
    const std::shared_ptr<Visualizer> visualizer = m_visualizer;
    if (!visualizer) {
        return;
    }
    if (visualizer->usesFrequencyData()) {
        for (size_t i = 0; i < kBands; ++i) {
            const float v = bands[i];
            // A louder band lifts its bar at once and restarts the hold count. With a bar pushed
            // to 10 and silence after it, the following ticks give 10, 9.6, 8.0 and 4.4, as since
            // runs 0, 1, 2, 3 and each step takes off 0.4 * since * since.
            if (v > m_bars[i]) {
                m_bars[i] = v;
                m_barHold[i] = m_barHoldFrames;
            } else if (m_barHold[i] > 0) {
                // Falls faster with every tick since the push, never below the band.
                const double since = static_cast<double>(m_barHoldFrames - m_barHold[i]);
                const float fallen
                    = static_cast<float>(static_cast<double>(m_bars[i]) - m_barGravity * since * since);
                m_bars[i] = std::max(v, fallen);
                --m_barHold[i];
            }
        }
        const float smoothing = SmoothingWeight(visualizer->smoothing);
        // With a weight of 0.3 and a bar resting at 1, the smoothed value goes 0, 0.3, 0.51 and on
        // towards 1.
        for (size_t i = 0; i < kBands; ++i) {
            const float incoming = m_bars[i] * smoothing;
            m_smoothed[i]
                = static_cast<float>(static_cast<double>(m_smoothed[i]) * (1.0 - smoothing) + incoming);
        }
        // Covers all 128 entries, so the upper half is packed from the stored peaks even when
        // peaks are off; with peaks on, the block below packs it again after moving them.
        for (size_t i = 0; i < m_smoothed.size(); ++i) {
            m_frequencyTexels[i].setFloat(m_smoothed[i]);
        }
        if (visualizer->usesPeaks) {
            for (size_t i = 0; i < kBands; ++i) {
                float& peak = m_smoothed[kBands + i];
                // Peaks follow the smoothed bar, not the raw one, so this has to run after the
                // smoothing loop.
                const float bar = m_smoothed[i];
                if (bar > peak) {
                    peak = bar;
                    m_peakHold[i] = m_peakHoldFrames;
                } else if (m_peakHold[i] > 0) {
                    const double since = static_cast<double>(m_peakHoldFrames - m_peakHold[i]);
                    // The fall is far slower than that of the bars: with since at 10 the step is
                    // 0.0001 * 0.5 * 100 = 0.005.
                    const float fallen
                        = static_cast<float>(static_cast<double>(peak) - m_peakGravity * 0.5 * since * since);
                    peak = std::max(bar, fallen);
                    --m_peakHold[i];
                }
                m_frequencyTexels[kBands + i].setFloat(peak);
            }
        }
        m_frequencyDirty = true;
    }
    if (visualizer->usesHistory) {
        // Wraps from INT_MAX to 0, which keeps the alternation of even and odd.
        m_historyTick = m_historyTick == INT_MAX ? 0 : m_historyTick + 1;
        // Every second tick writes a row: tick 0 fills row 0, tick 1 none, tick 2 row 1. After row
        // 31 the index returns to 0 and overwrites the oldest row, so the 32 rows span 64 ticks.
        if (m_historyTick % 2 == 0) {
            m_lastHistoryRow = (m_lastHistoryRow + 1) % static_cast<int>(kHistoryRows);
            TexturePixel* row = &m_historyTexels[static_cast<size_t>(m_lastHistoryRow) * kBands];
            for (size_t i = 0; i < kBands; ++i) {
                row[i].setFloat(m_smoothed[i]);
            }
        }
        m_historyDirty = true;
    }
}

void VisualizerHost::updateProgress()
{
    std::shared_ptr<VisualizerFrameSource> source;
    {
        LockGuard<RecursiveMutex> lock(m_mutex);
        source = m_frameSource;
    }
    const int value = source ? source->getLatestProgress() : 0;
    LockGuard<RecursiveMutex> lock(m_mutex);
    m_progressDirty = false;
    if (source && value != m_progressPercent) {
        m_progressPercent = value;
        m_progressDirty = true;
    }
}

void VisualizerHost::updateCrossfade()
{
    LockGuard<RecursiveMutex> lock(m_mutex);
    if (m_crossfadeFrame == -1) {
        return;
    }
    ++m_crossfadeFrame;
    // With 60 frames the counter climbs to 60, where crossfade() gives 60 / 60 = 1.0. The next
    // tick sets -1, which also reads as 1.0, so the end of the fade makes no jump.
    if (m_crossfadeFrame == m_crossfadeFrames + 1) {
        m_crossfadeFrame = -1;
    }
    m_crossfadeDirty = true;
}

void VisualizerHost::startCrossfade()
{
    m_mutex.assertHeld();
    // A fade in progress goes on from its present step, and updateCrossfade raises the flag on
    // every tick of it, so there is nothing to note.
    if (m_crossfadeFrame != -1) {
        return;
    }
    m_crossfadeFrame = 0;
    m_crossfadeFrames = kCrossfadeFrames;
    m_crossfadeDirty = true;
    noteChangeLocked(CrossfadeChange);
}

bool VisualizerHost::pendingRender() const
{
    m_mutex.assertHeld();
    return m_paletteDirty || m_loudnessDirty || m_frequencyDirty || m_historyDirty || m_progressDirty
        || m_crossfadeDirty;
}

void VisualizerHost::noteChangeLocked(uint8_t change)
{
    m_mutex.assertHeld();
    // Outside an open frame the change flag alone is enough, because it stays up until the next
    // tickComplete. Inside one, that call would wipe the flag although the host may already have
    // passed this texture, so the bit is kept to raise it again.
    if (m_frameOpen) {
        m_lateChanges |= change;
    }
}

std::shared_ptr<VisualizerTexture> VisualizerHost::getTexture(Texture texture, bool force)
{
    LockGuard<RecursiveMutex> lock(m_mutex);
    bool changed = false;
    TexturePixel* texels = nullptr;
    switch (texture) {
    case Texture::Frequency:
        changed = m_frequencyDirty;
        texels = m_frequencyTexels.data();
        break;
    case Texture::History:
        changed = m_historyDirty;
        texels = m_historyTexels.data();
        break;
    case Texture::Palette:
        changed = m_paletteDirty;
        texels = m_paletteTexels.data();
        break;
    case Texture::Loudness:
        changed = m_loudnessDirty;
        texels = m_loudnessTexels.data();
        break;
    }
    // Fetching does not lower the flag, so a texture can be fetched repeatedly until tickComplete.
    if (!changed && !force) {
        return {};
    }
    // The handle holds the lock once more of its own, so the texels stay as
    // they are now after this guard lets go.
    return std::make_shared<VisualizerTexture>(texels, m_mutex);
}

std::shared_ptr<VisualizerTexture> VisualizerHost::frequencyTexture(bool force)
{
    return getTexture(Texture::Frequency, force);
}

std::shared_ptr<VisualizerTexture> VisualizerHost::frequencyHistoryTexture(bool force)
{
    return getTexture(Texture::History, force);
}

std::shared_ptr<VisualizerTexture> VisualizerHost::paletteTexture(bool force)
{
    return getTexture(Texture::Palette, force);
}

std::shared_ptr<VisualizerTexture> VisualizerHost::loudnessTexture(bool force)
{
    return getTexture(Texture::Loudness, force);
}

float VisualizerHost::crossfade()
{
    LockGuard<RecursiveMutex> lock(m_mutex);
    // The second test also keeps the division below from meeting a zero. Fifteen ticks into a fade
    // the result is 15 / 60 = 0.25.
    if (m_crossfadeFrame == -1 || m_crossfadeFrames <= 0) {
        return 1.0f;
    }
    return static_cast<float>(m_crossfadeFrame) / static_cast<float>(m_crossfadeFrames);
}

int VisualizerHost::historyIndex()
{
    LockGuard<RecursiveMutex> lock(m_mutex);
    return m_lastHistoryRow;
}

int VisualizerHost::progress()
{
    LockGuard<RecursiveMutex> lock(m_mutex);
    return m_progressPercent;
}

void VisualizerHost::tickComplete()
{
    LockGuard<RecursiveMutex> lock(m_mutex);
    // These flags can be raised by other threads, so they take the value of their late bit.
    // Frequency, history and progress are raised only within tick itself and can simply be
    // cleared.
    m_paletteDirty = (m_lateChanges & PaletteChange) != 0;
    m_loudnessDirty = (m_lateChanges & LoudnessChange) != 0;
    m_frequencyDirty = false;
    m_historyDirty = false;
    m_progressDirty = false;
    m_crossfadeDirty = (m_lateChanges & CrossfadeChange) != 0;
    m_frameOpen = false;
    m_lateChanges = 0;
}

void VisualizerHost::updateLoudness(const std::vector<float>& values)
{
    // The curve is worked out before the lock; only the texel writes need it.
    const std::vector<float> curve = values.empty() ? std::vector<float> {} : ProcessLoudnessData(values);
    LockGuard<RecursiveMutex> lock(m_mutex);
    if (!curve.empty()) {
        // The old curve has to move to the upper half before the loop overwrites the lower one;
        // the crossfade started below is between these two.
        std::copy_n(m_loudnessTexels.begin(), kLoudnessPoints, m_loudnessTexels.begin() + kLoudnessPoints);
        for (size_t i = 0; i < kLoudnessPoints && i < curve.size(); ++i) {
            // setFloat keeps just the fractional part, so values must stay below 1: the curve's
            // peak of 40.90909 becomes about 0.818. A list longer than 128 points contributes its
            // first 128.
            m_loudnessTexels[i].setFloat(curve[i] / 50.0f);
        }
    }
    startCrossfade();
    m_loudnessDirty = true;
    noteChangeLocked(LoudnessChange);
}

std::vector<float> VisualizerHost::ProcessLoudnessData(const std::vector<float>& values)
{
    std::vector<float> curve;
    curve.reserve(std::max(values.size(), kLoudnessPoints));
    float largest = 0.0f;
    for (const float value : values) {
        // NaN stays NaN through max and ends as 0 below.
        const float x = std::isnan(value) ? value : std::max(value, -35.0f);
        const float y = (x + 35.0f) * (100.0f / 35.0f);
        // A value of -17.5 gives y = 50 and z = 37.5, while 0 gives y = 100 and z = 150. If 150 is
        // the largest, the scale is about 0.273 and the two end near 10.2 and 40.9.
        float z = y / 100.0f * 1.5f * y;
        // An infinity (or a value so loud that z overflows) would scale every
        // other point to 0 or NaN; it counts as silence like NaN does.
        if (!std::isfinite(z)) {
            z = 0.0f;
        }
        largest = std::max(largest, z);
        curve.push_back(z);
    }
    // An entirely silent list leaves largest at 0; skipping the division keeps its curve at zero.
    if (largest != 0.0f) {
        const float scale = 40.90909f / largest;
        for (float& z : curve) {
            z *= scale;
        }
    }
    if (curve.size() < kLoudnessPoints) {
        curve = Utils::Interpolate(curve, static_cast<int>(kLoudnessPoints));
    }
    return curve;
}

void VisualizerHost::updatePalette(const std::vector<int>& colors)
{
    // Starts as all zeros, so a slot that resampling does not fill stays black.
    std::array<int, kPaletteColors> palette {};
    if (colors.size() < kPaletteColors) {
        ColorCubeColors cubeColors;
        cubeColors.reserve(colors.size());
        for (const int rgb : colors) {
            cubeColors.push_back(std::make_shared<ColorCubeColor>(rgb));
        }
        const ColorCubeColors resampled
            = ColorCube::InterpolateRgb(cubeColors, static_cast<int>(kPaletteColors));
        for (size_t i = 0; i < kPaletteColors && i < resampled.size(); ++i) {
            palette[i] = resampled[i] ? resampled[i]->color() : 0;
        }
    } else {
        // Longer lists are cut to their first 32 colours, not resampled.
        std::copy_n(colors.begin(), kPaletteColors, palette.begin());
    }

    LockGuard<RecursiveMutex> lock(m_mutex);
    // The previous palette moves to texels 32 to 63 before the new one replaces 0 to 31; texels
    // from 64 on are not written here.
    std::copy_n(m_paletteTexels.begin(), kPaletteColors, m_paletteTexels.begin() + kPaletteColors);
    for (size_t i = 0; i < kPaletteColors; ++i) {
        // Bits above the low 24 are dropped and the fourth byte is 0: 0xFF8000 becomes 255, 128,
        // 0, 0.
        const auto rgb = static_cast<uint32_t>(palette[i]);
        m_paletteTexels[i].setRGBA(static_cast<uint8_t>((rgb >> 16) & 0xFF),
            static_cast<uint8_t>((rgb >> 8) & 0xFF), static_cast<uint8_t>(rgb & 0xFF), 0);
    }
    m_paletteDirty = true;
    noteChangeLocked(PaletteChange);
}
