#include "visuals/VisualizerHost.h"
#include "core/Utils.h"
#include "visuals/TexturePixel.h"
#include "visuals/Visualizer.h"
#include "visuals/VisualizerFrameSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr unsigned int kRate = 44100;
constexpr size_t kBins = 256;
// Bin 12 is about 1 kHz at 44.1 kHz, where the weighting is close to 1.
constexpr size_t kToneBin = 12;
constexpr float kLoud = 1.0f; // clips at 0 dB: the largest band value
constexpr float kQuiet = 0.05f; // about -18 dB

// Stands in for the player: hands out the frame set last and counts the calls.
class FakeFrameSource : public VisualizerFrameSource {
public:
    void getLatestFrequencyValues(std::vector<float>& values, bool wanted) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            values = m_frame;
            m_lastWanted = wanted;
            ++m_calls;
        }
        m_called.notify_all();
    }
    unsigned int getLatestSampleRate() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rate;
    }
    int getLatestProgress() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_progress;
    }

    void setFrame(std::vector<float> frame, unsigned int rate = kRate)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frame = std::move(frame);
        m_rate = rate;
    }
    void setProgress(int progress)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress = progress;
    }
    bool lastWanted()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastWanted;
    }
    // Waits until the frame has been asked for calls times in all.
    void waitForCalls(int calls)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_called.wait(lock, [&] { return m_calls >= calls; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_called;
    std::vector<float> m_frame;
    unsigned int m_rate = kRate;
    int m_progress = 0;
    bool m_lastWanted = false;
    int m_calls = 0;
};

std::vector<float> Tone(float amplitude)
{
    std::vector<float> frame(kBins, 0.0f);
    frame[kToneBin] = amplitude;
    return frame;
}

std::vector<float> Bands(const std::vector<float>& frame)
{
    std::vector<float> bands(VisualizerHost::kBands, 0.0f);
    Utils::ProcessFrequencyData(frame, bands, static_cast<int>(kRate));
    return bands;
}

// The band that carries the test tone, and its value for an amplitude.
size_t ToneBand()
{
    const std::vector<float> bands = Bands(Tone(kLoud));
    return static_cast<size_t>(std::max_element(bands.begin(), bands.end()) - bands.begin());
}
float ToneLevel(float amplitude)
{
    return Bands(Tone(amplitude))[ToneBand()];
}

double Decode(const TexturePixel& p)
{
    return p.r / 255.0 + p.g / (255.0 * 255.0) + p.b / (255.0 * 255.0 * 255.0)
        + p.a / (255.0 * 255.0 * 255.0 * 255.0);
}

std::array<uint8_t, 4> Bytes(const TexturePixel& p)
{
    return {p.r, p.g, p.b, p.a};
}

// One host frame as the host API runs it, copying out the textures that changed.
struct Frame {
    bool changed = false;
    std::vector<TexturePixel> frequency;
    std::vector<TexturePixel> history;
    std::vector<TexturePixel> palette;
    std::vector<TexturePixel> loudness;
    float crossfade = -1.0f;
    int historyIndex = -2;
    int progress = -1;
};

std::vector<TexturePixel> Copy(const std::shared_ptr<VisualizerTexture>& texture, size_t texels)
{
    if (!texture) {
        return {};
    }
    return std::vector<TexturePixel>(texture->data(), texture->data() + texels);
}

Frame HostFrame(VisualizerHost& host)
{
    Frame frame;
    frame.changed = host.tick();
    if (frame.changed) {
        frame.frequency = Copy(host.frequencyTexture(false), VisualizerHost::kFrequencyTexels);
        frame.history = Copy(host.frequencyHistoryTexture(false), VisualizerHost::kHistoryTexels);
        frame.palette = Copy(host.paletteTexture(false), VisualizerHost::kPaletteTexels);
        frame.loudness = Copy(host.loudnessTexture(false), VisualizerHost::kLoudnessTexels);
        frame.crossfade = host.crossfade();
        frame.historyIndex = host.historyIndex();
        frame.progress = host.progress();
    }
    host.tickComplete();
    return frame;
}

class VisualizerHostTest : public ::testing::Test {
protected:
    void SetUp() override { host.setFrameSource(source); }

    void configure(bool history, bool frequency, bool peaks, float smoothing)
    {
        host.setVisualizer(std::make_shared<Visualizer>(history, frequency, peaks, smoothing));
        source->setFrame({});
        HostFrame(host); // takes the configuration's palette and loudness marks
    }

    // Runs a frame on the given spectrum and returns the frequency texture,
    // forced so that it is there whatever changed.
    std::vector<TexturePixel> frameWith(const std::vector<float>& spectrum)
    {
        source->setFrame(spectrum);
        HostFrame(host);
        return Copy(host.frequencyTexture(true), VisualizerHost::kFrequencyTexels);
    }

    std::shared_ptr<FakeFrameSource> source = std::make_shared<FakeFrameSource>();
    VisualizerHost host;
};

} // namespace

TEST(TexturePixel, SetFloatPacksBase255Digits)
{
    const struct {
        float value;
        std::array<uint8_t, 4> bytes;
    } cases[] = {
        {0.5f, {127, 127, 127, 127}},
        {0.25f, {63, 191, 63, 191}},
        {0.0f, {0, 0, 0, 0}},
        {1.0f, {0, 0, 0, 0}},
        // Only the fraction survives; 1.5 x 255^3 lies above 2^24, where a float
        // holds no fraction, so the last digit is lost.
        {1.5f, {127, 127, 127, 0}},
        {-0.5f, {129, 129, 129, 129}}, // -127 stored as its low 8 bits
        {std::numeric_limits<float>::quiet_NaN(), {0, 0, 0, 0}},
        {std::numeric_limits<float>::infinity(), {0, 0, 0, 0}},
        {-std::numeric_limits<float>::infinity(), {0, 0, 0, 0}},
        {std::numeric_limits<float>::max(), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        TexturePixel p;
        p.setRGBA(9, 9, 9, 9);
        p.setFloat(c.value);
        EXPECT_EQ(Bytes(p), c.bytes) << c.value;
    }

    TexturePixel p;
    EXPECT_EQ(Bytes(p), (std::array<uint8_t, 4> {0, 0, 0, 0}));
    p.setRGBA(1, 2, 3, 4);
    EXPECT_EQ(Bytes(p), (std::array<uint8_t, 4> {1, 2, 3, 4}));
}

TEST(TexturePixel, SetFloatRoundTrips)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 2000; ++i) {
        const float v = unit(random);
        TexturePixel p;
        p.setFloat(v);
        // The successive float products can drop a carry into the third digit.
        EXPECT_NEAR(Decode(p), v, 2.0 / (255.0 * 255.0)) << v;
    }
}

// Threads that race for the first Get all receive the one instance; a set-up
// without its once-flag makes two, or a data race under ThreadSanitizer.
TEST(VisualizerHost, ThreadsRacingForTheFirstGetShareOneInstance)
{
    constexpr int kThreads = 8;
    std::vector<VisualizerHost*> seen(kThreads, nullptr);
    std::atomic<int> ready {0};
    std::atomic<bool> go {false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load()) { }
            seen[i] = &VisualizerHost::Get();
        });
    }
    while (ready.load() < kThreads) { }
    go = true;
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(seen[i], seen[0]) << "thread " << i;
    EXPECT_EQ(&VisualizerHost::Get(), seen[0]);
}

TEST_F(VisualizerHostTest, NothingMovesWithoutConfiguration)
{
    source->setFrame(Tone(kLoud));
    source->setProgress(50);
    host.updateLoudness({0.0f});
    EXPECT_FALSE(host.tick());
    host.tickComplete();
    EXPECT_EQ(host.progress(), 0);
    EXPECT_EQ(host.crossfade(), 0.0f); // started by the loudness, not moved by the tick
    EXPECT_FALSE(host.frequencyTexture(false));
}

TEST_F(VisualizerHostTest, BarsRiseHoldAndFallQuadratically)
{
    configure(false, true, false, 1.0f); // no smoothing: the texels show the bars
    const size_t band = ToneBand();
    const float top = ToneLevel(kLoud);
    ASSERT_GT(top, 0.4f);

    // Falls of 0, 0.4 and 1.6 after the push, never below the band's value.
    const float expected[] = {top, top, top - 0.4f, 0.0f};
    const std::vector<float> spectra[] = {Tone(kLoud), Tone(0.0f), Tone(0.0f), Tone(0.0f)};
    for (size_t t = 0; t < 4; ++t) {
        const std::vector<TexturePixel> texels = frameWith(spectra[t]);
        EXPECT_NEAR(Decode(texels[band]), expected[t], 1e-6) << "tick " << t;
        for (size_t i = 0; i < VisualizerHost::kBands; ++i) {
            if (i != band) {
                EXPECT_EQ(Bytes(texels[i]), (std::array<uint8_t, 4> {})) << "band " << i;
            }
        }
    }
    EXPECT_TRUE(source->lastWanted());
}

TEST_F(VisualizerHostTest, BarFreezesOnceItsHoldCountdownEnds)
{
    const size_t band = ToneBand();
    const float quiet = ToneLevel(kQuiet);
    ASSERT_GT(quiet, ToneLevel(kLoud) - 0.4f); // the bar comes to rest on the quiet level

    // After the push the countdown runs for 100 ticks; a drop to silence while it
    // runs takes the bar down, a drop after it ends leaves the bar frozen.
    const struct {
        int quietTicks;
        float barAfterSilence;
    } cases[] = {{99, 0.0f}, {100, quiet}};
    for (const auto& c : cases) {
        configure(false, true, false, 1.0f);
        host.reset();
        frameWith(Tone(kLoud));
        for (int i = 0; i < c.quietTicks; ++i) {
            frameWith(Tone(kQuiet));
        }
        const std::vector<TexturePixel> texels = frameWith(Tone(0.0f));
        EXPECT_NEAR(Decode(texels[band]), c.barAfterSilence, 1e-6) << c.quietTicks;
        // Frozen or fallen, it stays there while silence lasts.
        EXPECT_NEAR(Decode(frameWith(Tone(0.0f))[band]), c.barAfterSilence, 1e-6) << c.quietTicks;
    }
}

TEST_F(VisualizerHostTest, SmoothingWeighsTheNewBar)
{
    const size_t band = ToneBand();
    const float top = ToneLevel(kLoud);
    // A weight that is not a number counts as 0.3 and one outside 0..1 is held
    // to it, so the smoothed bars can never run off to infinity.
    const struct {
        float smoothing;
        float weight;
    } cases[] = {
        {0.5f, 0.5f},
        {1.0f, 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.3f},
        {5.0f, 1.0f},
        {-2.0f, 0.0f},
        {std::numeric_limits<float>::infinity(), 1.0f},
    };
    for (const auto& c : cases) {
        configure(false, true, false, c.smoothing);
        host.reset();
        float expected = 0.0f;
        for (int t = 0; t < 5; ++t) {
            expected = expected * (1.0f - c.weight) + top * c.weight;
            const std::vector<TexturePixel> texels = frameWith(Tone(kLoud));
            EXPECT_NEAR(Decode(texels[band]), expected, 1e-6) << c.smoothing << " tick " << t;
        }
    }
}

TEST_F(VisualizerHostTest, PeaksHoldThenFallSlowly)
{
    configure(false, true, true, 1.0f);
    const size_t band = ToneBand();
    const size_t peak = VisualizerHost::kBands + band;
    const float top = ToneLevel(kLoud);

    // On the n-th tick of its countdown the peak falls by a further 0.00005 n^2.
    const float expected[] = {top, top, top - 0.00005f, top - 0.00025f, top - 0.0007f};
    std::vector<TexturePixel> texels;
    for (size_t t = 0; t < 5; ++t) {
        texels = frameWith(t == 0 ? Tone(kLoud) : Tone(0.0f));
        EXPECT_NEAR(Decode(texels[peak]), expected[t], 1e-6) << "tick " << t;
    }
    const double lastPeak = Decode(texels[peak]);

    // Without peaks, texels 64-127 repeat the peaks stored last...
    configure(false, true, false, 1.0f);
    texels = frameWith(Tone(0.0f));
    EXPECT_NEAR(Decode(texels[peak]), lastPeak, 1e-9);
    // ...which a reset sets back to zero.
    host.reset();
    texels = frameWith(Tone(0.0f));
    for (size_t i = VisualizerHost::kBands; i < VisualizerHost::kFrequencyTexels; ++i) {
        EXPECT_EQ(Bytes(texels[i]), (std::array<uint8_t, 4> {})) << i;
    }
}

TEST_F(VisualizerHostTest, HistoryWritesARowEverySecondUpdate)
{
    configure(true, false, false, 1.0f);
    const size_t band = ToneBand();
    source->setFrame(Tone(kLoud));

    const struct {
        int index;
        bool rowWritten;
    } expected[] = {{0, true}, {0, false}, {1, true}, {1, false}, {2, true}};
    for (size_t t = 0; t < std::size(expected); ++t) {
        const Frame frame = HostFrame(host);
        ASSERT_TRUE(frame.changed);
        ASSERT_EQ(frame.history.size(), VisualizerHost::kHistoryTexels) << "history marked on every update";
        EXPECT_EQ(frame.historyIndex, expected[t].index) << "tick " << t;
        const size_t row = static_cast<size_t>(expected[t].index) * VisualizerHost::kBands;
        if (expected[t].rowWritten) {
            EXPECT_GT(Decode(frame.history[row + band]), 0.4) << "tick " << t;
        }
        // Rows not yet reached stay empty.
        EXPECT_EQ(Bytes(frame.history[row + VisualizerHost::kBands + band]), (std::array<uint8_t, 4> {}));
    }

    // The ring wraps after 32 rows: 64 updates later row 0 is the newest again.
    host.reset();
    int index = -1;
    for (int t = 0; t < 65; ++t) {
        index = HostFrame(host).historyIndex;
    }
    EXPECT_EQ(index, 0);

    // A reset starts again at row 0; a configuration without history clears it.
    host.reset();
    EXPECT_EQ(host.historyIndex(), -1);
    EXPECT_EQ(HostFrame(host).historyIndex, 0);
    configure(false, true, false, 1.0f);
    EXPECT_EQ(host.historyIndex(), -1);
    const std::vector<TexturePixel> history
        = Copy(host.frequencyHistoryTexture(true), VisualizerHost::kHistoryTexels);
    EXPECT_TRUE(
        std::all_of(history.begin(), history.end(), [](const TexturePixel& p) { return Decode(p) == 0.0; }));
}

TEST_F(VisualizerHostTest, MissingFrameOrRateKeepsSpectrumButMovesProgress)
{
    configure(true, true, false, 1.0f);
    frameWith(Tone(kLoud));
    const std::vector<TexturePixel> before
        = Copy(host.frequencyTexture(true), VisualizerHost::kFrequencyTexels);
    const int index = host.historyIndex();

    const struct {
        std::vector<float> frame;
        unsigned int rate;
    } cases[] = {{{}, kRate}, {Tone(0.0f), 0}, {Tone(0.0f), 3000000000u}, {{0.5f}, kRate}};
    int progress = 10;
    for (const auto& c : cases) {
        source->setFrame(c.frame, c.rate);
        source->setProgress(++progress);
        const Frame frame = HostFrame(host);
        EXPECT_TRUE(frame.changed);
        EXPECT_EQ(frame.progress, progress);
        if (c.frame.empty() || c.rate == 0 || c.rate > 2147483647u) {
            EXPECT_TRUE(frame.frequency.empty());
            EXPECT_TRUE(frame.history.empty());
            EXPECT_EQ(frame.historyIndex, index);
        }
    }
    // Unchanged progress and nothing else: nothing to copy.
    source->setFrame({}, kRate);
    EXPECT_FALSE(HostFrame(host).changed);
    const std::vector<TexturePixel> after
        = Copy(host.frequencyTexture(true), VisualizerHost::kFrequencyTexels);
    EXPECT_EQ(Decode(after[ToneBand()]), Decode(before[ToneBand()]));
}

TEST_F(VisualizerHostTest, SpectraAreNotWantedWhenNoTextureUsesThem)
{
    configure(false, false, false, 0.3f);
    source->setFrame(Tone(kLoud));
    const Frame frame = HostFrame(host);
    EXPECT_FALSE(source->lastWanted());
    EXPECT_FALSE(frame.changed);
    EXPECT_EQ(Decode(Copy(host.frequencyTexture(true), 128)[ToneBand()]), 0.0);
}

TEST_F(VisualizerHostTest, ConfigurationWithHistoryButNoFrequencyClearsBars)
{
    configure(false, true, false, 1.0f);
    frameWith(Tone(kLoud));
    configure(true, false, false, 1.0f);
    const std::vector<TexturePixel> texels
        = Copy(host.frequencyTexture(true), VisualizerHost::kFrequencyTexels);
    EXPECT_EQ(Decode(texels[ToneBand()]), 0.0);
    // With the bars cleared the next frame pushes from zero again.
    EXPECT_NEAR(Decode(frameWith(Tone(kQuiet))[ToneBand()]), ToneLevel(kQuiet), 1e-6);
}

TEST(VisualizerHostLoudness, ProcessLoudnessData)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::vector<float> values;
        // Expected points 0, 64 and 127.
        float first, middle, last;
    } cases[] = {
        {{-35.0f, 0.0f}, 0.0f, 40.90909f * 64.0f / 127.0f, 40.90909f},
        {{0.0f}, 0.0f, 0.0f, 0.0f}, // one value: a flat curve of zeros
        {{-35.0f, -50.0f, -1000.0f}, 0.0f, 0.0f, 0.0f}, // all silence: no scaling
        {{nan, 0.0f}, 0.0f, 40.90909f * 64.0f / 127.0f, 40.90909f},
        {{inf, 0.0f}, 0.0f, 40.90909f * 64.0f / 127.0f, 40.90909f},
        {{-inf, 1e30f, 0.0f}, 0.0f, (64.0f * 2.0f / 127.0f - 1.0f) * 40.90909f, 40.90909f},
        {{-17.5f, 0.0f}, 10.2272725f, 10.2272725f + (40.90909f - 10.2272725f) * 64.0f / 127.0f, 40.90909f},
    };
    for (const auto& c : cases) {
        const std::vector<float> curve = VisualizerHost::ProcessLoudnessData(c.values);
        ASSERT_EQ(curve.size(), 128u);
        EXPECT_NEAR(curve[0], c.first, 1e-4);
        EXPECT_NEAR(curve[64], c.middle, 1e-4);
        EXPECT_NEAR(curve[127], c.last, 1e-4);
        EXPECT_TRUE(std::all_of(curve.begin(), curve.end(), [](float z) { return std::isfinite(z); }));
    }

    // 300 values are kept as they are, scaled to the loudest.
    std::vector<float> values(300, -35.0f);
    values[10] = 0.0f;
    values[200] = -17.5f;
    const std::vector<float> curve = VisualizerHost::ProcessLoudnessData(values);
    ASSERT_EQ(curve.size(), 300u);
    EXPECT_NEAR(curve[10], 40.90909f, 1e-4);
    EXPECT_NEAR(curve[200], 40.90909f / 4.0f, 1e-4);
    EXPECT_EQ(curve[11], 0.0f);
}

TEST_F(VisualizerHostTest, LoudnessTextureKeepsThePreviousCurve)
{
    configure(false, false, false, 0.3f);

    std::vector<float> first(300, -35.0f);
    first[0] = 0.0f; // texel 0 peaks
    first[200] = 0.0f; // beyond the 128 used
    host.updateLoudness(first);
    Frame frame = HostFrame(host);
    ASSERT_EQ(frame.loudness.size(), VisualizerHost::kLoudnessTexels);
    EXPECT_NEAR(Decode(frame.loudness[0]), 40.90909f / 50.0f, 1e-6);
    for (size_t i = 1; i < 256; ++i) {
        ASSERT_EQ(Decode(frame.loudness[i]), 0.0) << i;
    }

    host.updateLoudness({-35.0f, 0.0f});
    frame = HostFrame(host);
    EXPECT_EQ(Decode(frame.loudness[0]), 0.0);
    EXPECT_NEAR(Decode(frame.loudness[127]), 40.90909f / 50.0f, 1e-6);
    EXPECT_NEAR(Decode(frame.loudness[128]), 40.90909f / 50.0f, 1e-6); // the previous curve
    EXPECT_EQ(Decode(frame.loudness[255]), 0.0);

    // An empty list keeps the texture but still reports it as changed.
    const std::vector<TexturePixel> before = frame.loudness;
    host.updateLoudness({});
    frame = HostFrame(host);
    ASSERT_EQ(frame.loudness.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(Bytes(frame.loudness[i]), Bytes(before[i])) << i;
    }
}

TEST_F(VisualizerHostTest, LoudnessStartsOneCrossfadeOfSixtyTicks)
{
    configure(false, false, false, 0.3f);
    EXPECT_EQ(host.crossfade(), 1.0f);
    host.updateLoudness({0.0f});
    EXPECT_EQ(host.crossfade(), 0.0f);
    for (int t = 1; t <= 60; ++t) {
        if (t == 30) {
            host.updateLoudness({-10.0f}); // does not restart the running one
        }
        const Frame frame = HostFrame(host);
        ASSERT_TRUE(frame.changed) << t;
        EXPECT_EQ(frame.crossfade, static_cast<float>(t) / 60.0f) << t;
    }
    const Frame last = HostFrame(host);
    EXPECT_TRUE(last.changed);
    EXPECT_EQ(last.crossfade, 1.0f);
    EXPECT_TRUE(last.loudness.empty());
    EXPECT_FALSE(HostFrame(host).changed);
}

TEST_F(VisualizerHostTest, PaletteTexture)
{
    configure(false, false, false, 0.3f);
    auto texel = [](const std::vector<TexturePixel>& palette, size_t i) { return Bytes(palette[i]); };
    using B = std::array<uint8_t, 4>;

    host.updatePalette({0xFF0000, 0x0000FF});
    Frame frame = HostFrame(host);
    ASSERT_EQ(frame.palette.size(), VisualizerHost::kPaletteTexels);
    EXPECT_EQ(texel(frame.palette, 0), (B {255, 0, 0, 0}));
    EXPECT_EQ(texel(frame.palette, 31), (B {0, 0, 255, 0}));
    EXPECT_GT(frame.palette[15].r, 0);
    EXPECT_GT(frame.palette[15].b, 0);

    // 32 or 40 colours: the first 32 as given, bits above the low 24 ignored.
    for (const int count : {32, 40}) {
        std::vector<int> colors;
        for (int i = 0; i < count; ++i) {
            colors.push_back(static_cast<int>(0xAB000000u) | (i << 16) | (255 - i) << 8 | (7 * i));
        }
        host.updatePalette(colors);
        frame = HostFrame(host);
        for (uint8_t i = 0; i < 32; ++i) {
            EXPECT_EQ(texel(frame.palette, i),
                (B {i, static_cast<uint8_t>(255 - i), static_cast<uint8_t>(7 * i), 0}))
                << count;
        }
    }
    // The palette before holds texels 32-63.
    EXPECT_EQ(texel(frame.palette, 32), (B {0, 255, 0, 0}));
    EXPECT_EQ(texel(frame.palette, 63), (B {31, 224, 217, 0}));
    host.updatePalette({0xFF0000, 0x0000FF});
    host.updatePalette({0x00FF00, 0x00FF00});
    frame = HostFrame(host);
    EXPECT_EQ(texel(frame.palette, 32), (B {255, 0, 0, 0}));
    EXPECT_EQ(texel(frame.palette, 63), (B {0, 0, 255, 0}));

    // 0 or 1 colours give black; texels 64-127 always stay zero.
    for (const std::vector<int>& few : {std::vector<int> {}, std::vector<int> {0xFFFFFF}}) {
        host.updatePalette(few);
        frame = HostFrame(host);
        for (size_t i = 0; i < 32; ++i) {
            EXPECT_EQ(texel(frame.palette, i), (B {})) << i;
        }
        for (size_t i = 64; i < 128; ++i) {
            ASSERT_EQ(texel(frame.palette, i), (B {})) << i;
        }
    }
}

TEST_F(VisualizerHostTest, ResetKeepsEverythingButTheSpectrum)
{
    configure(true, true, true, 1.0f);
    host.updatePalette({0x112233, 0x112233});
    host.updateLoudness({-35.0f, 0.0f});
    source->setProgress(37);
    frameWith(Tone(kLoud));
    frameWith(Tone(kLoud));
    frameWith(Tone(kLoud));
    host.updatePalette({0x445566, 0x445566}); // marks the palette

    host.reset();
    EXPECT_EQ(host.historyIndex(), -1);
    EXPECT_EQ(host.progress(), 37);
    EXPECT_FLOAT_EQ(host.crossfade(), 3.0f / 60.0f);
    EXPECT_TRUE(host.paletteTexture(false));
    const std::vector<TexturePixel> palette = Copy(host.paletteTexture(true), VisualizerHost::kPaletteTexels);
    EXPECT_EQ(Bytes(palette[0]), (std::array<uint8_t, 4> {0x44, 0x55, 0x66, 0}));
    const std::vector<TexturePixel> loudness
        = Copy(host.loudnessTexture(true), VisualizerHost::kLoudnessTexels);
    EXPECT_GT(Decode(loudness[127]), 0.8);
    const std::vector<TexturePixel> frequency
        = Copy(host.frequencyTexture(true), VisualizerHost::kFrequencyTexels);
    EXPECT_TRUE(std::all_of(
        frequency.begin(), frequency.end(), [](const TexturePixel& p) { return Decode(p) == 0.0; }));
    const std::vector<TexturePixel> history
        = Copy(host.frequencyHistoryTexture(true), VisualizerHost::kHistoryTexels);
    EXPECT_TRUE(
        std::all_of(history.begin(), history.end(), [](const TexturePixel& p) { return Decode(p) == 0.0; }));
    // The configuration survives: the next update writes history row 0 again.
    EXPECT_EQ(HostFrame(host).historyIndex, 0);
}

TEST_F(VisualizerHostTest, HandlesOnlyForChangedTexturesUntilTickComplete)
{
    host.setVisualizer(std::make_shared<Visualizer>(false, true, false, 0.3f));
    source->setFrame(Tone(kLoud));
    EXPECT_TRUE(host.tick());
    EXPECT_TRUE(host.frequencyTexture(false));
    EXPECT_TRUE(host.paletteTexture(false));
    EXPECT_TRUE(host.loudnessTexture(false));
    EXPECT_FALSE(host.frequencyHistoryTexture(false));
    EXPECT_TRUE(host.frequencyHistoryTexture(true));
    // Taking a handle does not clear its mark; completing the frame does.
    EXPECT_TRUE(host.frequencyTexture(false));
    host.tickComplete();
    EXPECT_FALSE(host.frequencyTexture(false));
    EXPECT_FALSE(host.paletteTexture(false));
    EXPECT_TRUE(host.paletteTexture(true));
}

TEST_F(VisualizerHostTest, ChangeBetweenTickAndTickCompleteIsNotLost)
{
    configure(false, false, false, 0.3f);
    // Another host thread sends a palette after this frame's copy was made.
    EXPECT_FALSE(host.tick());
    host.updatePalette({0x010203, 0x010203});
    host.updateLoudness({0.0f});
    host.tickComplete();

    const Frame frame = HostFrame(host);
    EXPECT_TRUE(frame.changed);
    ASSERT_FALSE(frame.palette.empty());
    EXPECT_EQ(Bytes(frame.palette[0]), (std::array<uint8_t, 4> {1, 2, 3, 0}));
    EXPECT_FALSE(frame.loudness.empty());
    EXPECT_TRUE(HostFrame(host).palette.empty());
}

TEST_F(VisualizerHostTest, TextureHandleHoldsOffATickOnAnotherThread)
{
    configure(false, true, false, 1.0f);
    const size_t band = ToneBand();
    source->setFrame(Tone(kLoud));

    std::shared_ptr<VisualizerTexture> texture = host.frequencyTexture(true);
    ASSERT_TRUE(texture);
    std::atomic<bool> ticked {false};
    std::thread frameThread([&] {
        host.tick();
        ticked = true;
    });
    // The tick has fetched its frame and now waits for the lock; give it time
    // to write if the handle did not hold it off.
    source->waitForCalls(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ticked);
    EXPECT_EQ(Decode(texture->data()[band]), 0.0);

    texture.reset();
    frameThread.join();
    EXPECT_TRUE(ticked);
    EXPECT_NEAR(Decode(Copy(host.frequencyTexture(false), 128)[band]), ToneLevel(kLoud), 1e-6);
}

TEST_F(VisualizerHostTest, HandleHolderCanStillTickAndReadScalars)
{
    configure(true, true, true, 1.0f);
    source->setFrame(Tone(kLoud));
    // A handle kept too long on the frame thread must not hang that thread.
    const std::shared_ptr<VisualizerTexture> texture = host.frequencyTexture(true);
    EXPECT_TRUE(host.tick());
    EXPECT_TRUE(host.frequencyHistoryTexture(false));
    EXPECT_EQ(host.historyIndex(), 0);
    EXPECT_EQ(host.crossfade(), 1.0f);
    host.tickComplete();
}

TEST_F(VisualizerHostTest, ConcurrentHostThreadsAndFrames)
{
    configure(true, true, true, 0.3f);
    std::atomic<bool> stop {false};
    std::thread loudness([&] {
        std::vector<float> values(50);
        for (int i = 0; !stop; ++i) {
            std::fill(values.begin(), values.end(), static_cast<float>(i % 40) - 35.0f);
            host.updateLoudness(values);
            host.updatePalette({i, i * 3, i * 7});
        }
    });
    std::thread control([&] {
        for (int i = 0; !stop; ++i) {
            if (i % 2 == 0) {
                host.reset();
            } else {
                host.setVisualizer(std::make_shared<Visualizer>(i % 3 != 0, true, i % 5 != 0, 0.5f));
            }
        }
    });
    for (int t = 0; t < 500; ++t) {
        source->setFrame(Tone(t % 2 == 0 ? kLoud : kQuiet));
        source->setProgress(t % 100);
        const Frame frame = HostFrame(host);
        if (frame.changed) {
            EXPECT_GE(frame.historyIndex, -1);
            EXPECT_LT(frame.historyIndex, 32);
        }
    }
    stop = true;
    loudness.join();
    control.join();
}
