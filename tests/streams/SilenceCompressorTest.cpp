#include "streams/SilenceCompressor.h"
#include "platform/audio/bass.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const float kThreshold = std::pow(10.0f, -2.1f);

// A decoder channel stand-in: a user stream serving a vector of samples. It
// can give nothing for a while (a reader waiting for the network) or go on
// with endless quiet samples once the vector is used up.
class TestSource {
public:
    TestSource(DWORD rate, DWORD chans, std::vector<float> samples = {})
        : m_samples(std::move(samples))
    {
        m_handle = BASS_StreamCreate(rate, chans, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Proc, this);
    }
    ~TestSource() { BASS_StreamFree(m_handle); }
    HSTREAM handle() const { return m_handle; }

    // What the caching stream does before it flushes the compressor.
    void seekTo(size_t sample)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_pos = sample;
        }
        BASS_ChannelSetPosition(m_handle, sample * sizeof(float), BASS_POS_BYTE);
    }
    void setStarved(bool starved)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_starved = starved;
    }
    // Endless quiet samples of `value` after the vector (0 turns it off).
    void setEndlessSilence(float value)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_endless = value;
    }
    void replaceSamples(std::vector<float> samples)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_samples = std::move(samples);
        m_pos = 0;
    }

private:
    static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<TestSource*>(user);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        if (self->m_starved)
            return 0;
        auto* out = static_cast<float*>(buffer);
        const size_t wanted = length / sizeof(float);
        const size_t left = self->m_samples.size() - std::min(self->m_pos, self->m_samples.size());
        const size_t n = std::min(wanted, left);
        if (n > 0)
            std::memcpy(out, self->m_samples.data() + self->m_pos, n * sizeof(float));
        self->m_pos += n;
        if (self->m_endless != 0.0f) {
            std::fill(out + n, out + wanted, self->m_endless);
            return DWORD(wanted * sizeof(float));
        }
        if (n == 0)
            return BASS_STREAMPROC_END;
        return DWORD(n * sizeof(float));
    }

    HSTREAM m_handle = 0;
    std::mutex m_mutex;
    std::vector<float> m_samples;
    size_t m_pos = 0;
    bool m_starved = false;
    float m_endless = 0.0f;
};

struct Pulled {
    std::vector<float> samples;
    bool ended = false;
};

// Pulls like the read chain does, `chunk` bytes at a time, until the end or
// until a call gives nothing `idleLimit` times in a row.
Pulled Pull(DWORD stream, size_t chunk, int idleLimit = 1)
{
    Pulled result;
    std::vector<float> buffer(chunk / sizeof(float) + 1);
    int idle = 0;
    for (;;) {
        const DWORD got = BASS_ChannelGetData(stream, buffer.data(), DWORD(chunk));
        if (got == 0xFFFFFFFF) {
            result.ended = true;
            break;
        }
        if (got == 0) {
            if (++idle >= idleLimit)
                break;
            continue;
        }
        idle = 0;
        result.samples.insert(result.samples.end(), buffer.begin(), buffer.begin() + got / sizeof(float));
    }
    return result;
}

bool SameBytes(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size()
        && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// What the compressor must make of a signal laid out in blocks ('A'
// audible, 'S' silent) plus a short tail: silent runs of up to three blocks
// unchanged, longer runs as two blocks (first + second-to-last, second +
// last), the tail as it is.
std::vector<float> Expected(const std::vector<float>& input, const std::string& layout, size_t blockSamples)
{
    std::vector<float> expected;
    size_t runStart = 0;
    size_t runLength = 0;
    auto flushRun = [&]() {
        const float* run = input.data() + runStart * blockSamples;
        if (runLength < 4) {
            expected.insert(expected.end(), run, run + runLength * blockSamples);
        } else {
            const float* secondLast = run + (runLength - 2) * blockSamples;
            for (size_t i = 0; i < 2 * blockSamples; ++i)
                expected.push_back(run[i] + secondLast[i]);
        }
        runLength = 0;
    };
    for (size_t b = 0; b < layout.size(); ++b) {
        if (layout[b] == 'S') {
            if (runLength++ == 0)
                runStart = b;
            continue;
        }
        flushRun();
        const float* block = input.data() + b * blockSamples;
        expected.insert(expected.end(), block, block + blockSamples);
    }
    flushRun();
    expected.insert(expected.end(), input.begin() + long(layout.size() * blockSamples), input.end());
    return expected;
}

struct Case {
    std::vector<float> input;
    std::vector<float> expected;
};

// Every sample differs from its neighbours, so a lost, repeated or shifted
// sample shows.
Case Build(const std::string& layout, size_t blockSamples, size_t tailSamples)
{
    Case c;
    size_t k = 0;
    for (const char kind : layout) {
        for (size_t i = 0; i < blockSamples; ++i, ++k) {
            const float sign = (k % 2) ? -1.0f : 1.0f;
            if (kind == 'A')
                c.input.push_back(sign * (0.25f + float(k % 4096) / 65536.0f));
            else
                c.input.push_back(sign * float(k % 13 + 1) / 2048.0f); // at most 0.0068
        }
    }
    for (size_t i = 0; i < tailSamples; ++i, ++k)
        c.input.push_back(0.5f + float(k % 977) / 65536.0f);
    c.expected = Expected(c.input, layout, blockSamples);
    return c;
}

std::string RandomLayout(size_t blocks, unsigned seed)
{
    std::mt19937 random(seed);
    std::string layout;
    while (layout.size() < blocks) {
        const size_t audible = 1 + random() % 6;
        const size_t silent = random() % 12;
        layout += std::string(audible, 'A') + std::string(silent, 'S');
    }
    return layout;
}

class SilenceCompressorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::Install();
        LogCapture::Clear();
    }
};

} // namespace

TEST_F(SilenceCompressorTest, ShortensLongSilencesAndPassesEverythingElseUnchanged)
{
    struct Format {
        DWORD rate;
        DWORD chans;
        size_t blockBytes;
    };
    // The block is about 2 ms in whole frames: 44.1 kHz with eight channels
    // gives 88 frames (2816 bytes), and blocks above the 4096 bytes of one
    // source read still work.
    const Format formats[] = {{44100, 2, 704}, {44100, 1, 352}, {48000, 2, 768}, {44100, 8, 2816},
        {96000, 6, 4608}, {192000, 8, 12288}};
    // Runs of 1, 3, 4, 5 and 10 silent blocks, a silence at the very start
    // and one at the end, then random runs.
    const std::string layout = "SSSSSAASAASSSAASSSSASSSSSAASSSSSSSSSSA" + RandomLayout(250, 7) + "ASSSSSS";
    for (const auto& format : formats) {
        const size_t blockSamples = format.blockBytes / sizeof(float);
        const Case c = Build(layout, blockSamples, 3 * format.chans);
        for (const size_t chunk : {size_t(65536), size_t(1000)}) {
            SCOPED_TRACE(::testing::Message()
                << format.rate << " Hz, " << format.chans << " channels, reads of " << chunk);
            TestSource source(format.rate, format.chans, c.input);
            SilenceCompressor compressor(source.handle());
            ASSERT_NE(compressor.stream(), 0u);
            BASS_CHANNELINFO info {};
            ASSERT_TRUE(BASS_ChannelGetInfo(compressor.stream(), &info));
            EXPECT_EQ(info.freq, format.rate);
            EXPECT_EQ(info.chans, format.chans);

            const Pulled out = Pull(compressor.stream(), chunk);
            EXPECT_TRUE(out.ended);
            ASSERT_EQ(out.samples.size(), c.expected.size());
            EXPECT_TRUE(SameBytes(out.samples, c.expected));
        }
    }
}

TEST_F(SilenceCompressorTest, TheThresholdAndSamplesThatAreNoNumbers)
{
    const size_t blockSamples = 176; // 44.1 kHz stereo
    struct Variant {
        const char* name;
        float value; // every sample of the four middle blocks, alternating in sign
        float oneSample; // replaces one sample of each block when not 0
        bool shortened;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Variant variants[] = {
        {"exactly at the threshold", kThreshold, 0.0f, true},
        {"one sample just above", kThreshold, std::nextafter(kThreshold, 1.0f), false},
        {"one NaN", 0.001f, nan, false},
        {"one infinity", 0.001f, -inf, false},
    };
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        std::vector<float> audible(blockSamples, 0.5f);
        std::vector<float> quiet(4 * blockSamples);
        for (size_t i = 0; i < quiet.size(); ++i)
            quiet[i] = (i % 2) ? -variant.value : variant.value;
        if (variant.oneSample != 0.0f) {
            for (size_t b = 0; b < 4; ++b)
                quiet[b * blockSamples + 17] = variant.oneSample;
        }
        std::vector<float> input = audible;
        input.insert(input.end(), quiet.begin(), quiet.end());
        input.insert(input.end(), audible.begin(), audible.end());

        std::vector<float> expected = audible;
        if (variant.shortened) {
            for (size_t i = 0; i < 2 * blockSamples; ++i)
                expected.push_back(quiet[i] + quiet[i + 2 * blockSamples]);
        } else {
            expected.insert(expected.end(), quiet.begin(), quiet.end());
        }
        expected.insert(expected.end(), audible.begin(), audible.end());

        TestSource source(44100, 2, input);
        SilenceCompressor compressor(source.handle());
        const Pulled out = Pull(compressor.stream(), 4096);
        EXPECT_TRUE(out.ended);
        EXPECT_TRUE(SameBytes(out.samples, expected));
    }
}

TEST_F(SilenceCompressorTest, FullScaleNoisePassesBitExactAndTheRateStaysOne)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> input(2 * 66150); // 1.5 s at 44.1 kHz stereo
    for (auto& sample : input)
        sample = noise(random);
    input[1000] = 1.0f;
    input[1001] = -1.0f;

    TestSource source(44100, 2, input);
    SilenceCompressor compressor(source.handle());
    EXPECT_TRUE(LogCapture::Contains("Silence: Silence threshold is 0.007943."));
    // Reads of odd sizes (whole frames, not whole blocks).
    const Pulled out = Pull(compressor.stream(), 8 * 37);
    EXPECT_TRUE(out.ended);
    EXPECT_TRUE(SameBytes(out.samples, input));
    EXPECT_EQ(compressor.rate(), 1.0);
    EXPECT_TRUE(LogCapture::Contains("Silence: Stream processing has completed."));
    // Ended, it stays ended.
    float buffer[64];
    EXPECT_EQ(BASS_ChannelGetData(compressor.stream(), buffer, sizeof(buffer)), 0xFFFFFFFFu);
}

TEST_F(SilenceCompressorTest, LongSilencesRaiseTheMeasuredRate)
{
    // One audible block in every 21: about four times as fast.
    std::string layout;
    for (int i = 0; i < 300; ++i)
        layout += "A" + std::string(20, 'S');
    const Case c = Build(layout, 176, 0);
    TestSource source(44100, 2, c.input);
    SilenceCompressor compressor(source.handle());
    const Pulled out = Pull(compressor.stream(), 4096);
    EXPECT_TRUE(SameBytes(out.samples, c.expected));
    // The count of silent blocks leaves out the four that make up the two
    // summed blocks: 21 blocks in, 21 - 16 counted as played.
    EXPECT_NEAR(compressor.rate(), 21.0 / 5.0, 0.3);
    EXPECT_TRUE(LogCapture::Contains("Silence: Silence-suppressed speed: "));
}

TEST_F(SilenceCompressorTest, VeryShortAndEmptySourcesEndCleanly)
{
    struct Short {
        const char* name;
        std::vector<float> samples;
    };
    std::vector<float> tiny(2 * 50);
    for (size_t i = 0; i < tiny.size(); ++i)
        tiny[i] = 0.3f + float(i) / 1024.0f;
    const Short cases[] = {
        {"no samples", {}},
        {"fewer than one block", tiny},
        {"one block and a bit", Build("A", 176, 6).input},
        {"only quiet, 250 blocks", std::vector<float>(250 * 176, 0.001f)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        LogCapture::Clear();
        TestSource source(44100, 2, item.samples);
        SilenceCompressor compressor(source.handle());
        const Pulled out = Pull(compressor.stream(), 65536);
        EXPECT_TRUE(out.ended);
        if (item.samples.size() == 250 * 176) {
            // They become two blocks, each the sum of two quiet ones.
            EXPECT_EQ(out.samples, std::vector<float>(2 * 176, 0.002f));
        } else {
            EXPECT_TRUE(SameBytes(out.samples, item.samples));
        }
        EXPECT_EQ(LogCapture::Count("Silence: Stream processing has completed."), 1u);
    }
}

TEST_F(SilenceCompressorTest, FlushAfterASeekStartsOverFromTheSource)
{
    const std::string layout = "AASSSSSSAAASSSAASSSSSSSSSSSA" + RandomLayout(80, 11);
    const Case whole = Build(layout, 176, 2);
    TestSource source(44100, 2, whole.input);
    SilenceCompressor compressor(source.handle());

    // Part way in: whatever was buffered for the old position is forgotten.
    float buffer[1024];
    ASSERT_GT(BASS_ChannelGetData(compressor.stream(), buffer, sizeof(buffer)), 0u);
    source.seekTo(0);
    compressor.flush();
    Pulled out = Pull(compressor.stream(), 4096);
    EXPECT_TRUE(out.ended);
    EXPECT_TRUE(SameBytes(out.samples, whole.expected));

    // After the end: a seek (here into a silent run) brings the stream back.
    const size_t fromBlock = 4;
    source.seekTo(fromBlock * 176);
    compressor.flush();
    const std::vector<float> rest(whole.input.begin() + long(fromBlock * 176), whole.input.end());
    out = Pull(compressor.stream(), 4096);
    EXPECT_TRUE(out.ended);
    EXPECT_TRUE(SameBytes(out.samples, Expected(rest, layout.substr(fromBlock), 176)));
}

TEST_F(SilenceCompressorTest, ASourceWithNothingNowOrEndlessSilenceDoesNotHoldTheCall)
{
    // A source waiting for data: the call comes back with nothing, not the end.
    {
        const Case c = Build("AASSSSSA", 176, 0);
        TestSource source(44100, 2, c.input);
        source.setStarved(true);
        SilenceCompressor compressor(source.handle());
        float buffer[512];
        EXPECT_EQ(BASS_ChannelGetData(compressor.stream(), buffer, sizeof(buffer)), 0u);
        source.setStarved(false);
        const Pulled out = Pull(compressor.stream(), 4096);
        EXPECT_TRUE(out.ended);
        EXPECT_TRUE(SameBytes(out.samples, c.expected));
    }
    // Silence without end: every call returns, and the audio after it comes
    // through behind the two blocks the silence became.
    {
        TestSource source(44100, 2);
        source.setEndlessSilence(0.001f);
        SilenceCompressor compressor(source.handle());
        for (int i = 0; i < 5; ++i) {
            float buffer[512];
            EXPECT_EQ(BASS_ChannelGetData(compressor.stream(), buffer, sizeof(buffer)), 0u);
        }
        std::vector<float> audio(2 * 4410);
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = 0.4f + float(i % 1000) / 8192.0f;
        source.replaceSamples(audio);
        source.setEndlessSilence(0.0f);
        const Pulled out = Pull(compressor.stream(), 4096, 3);
        EXPECT_TRUE(out.ended);
        ASSERT_GE(out.samples.size(), 2 * 176 + audio.size());
        for (size_t i = 0; i < 2 * 176; ++i)
            ASSERT_EQ(out.samples[i], 0.002f) << i;
        // The block the audio starts in may begin with a few quiet samples.
        const size_t quiet = out.samples.size() - 2 * 176 - audio.size();
        EXPECT_LT(quiet, 176u);
        for (size_t i = 0; i < quiet; ++i)
            EXPECT_EQ(out.samples[2 * 176 + i], 0.001f);
        EXPECT_TRUE(
            SameBytes(std::vector<float>(out.samples.end() - long(audio.size()), out.samples.end()), audio));
    }
}

TEST_F(SilenceCompressorTest, ASourceThatIsNoChannelLeavesNoStream)
{
    {
        SilenceCompressor compressor(0);
        EXPECT_EQ(compressor.stream(), 0u);
        EXPECT_EQ(compressor.rate(), 1.0);
        compressor.flush();
        float buffer[16];
        EXPECT_EQ(SilenceCompressor::StreamProc(0, buffer, sizeof(buffer), &compressor), BASS_STREAMPROC_END);
    }
    EXPECT_TRUE(LogCapture::Contains("BASS: Error [BASS_ChannelGetInfo(m_sourceStream, &info)] - 5"));
    EXPECT_TRUE(LogCapture::Contains("BASS: Error [m_stream = BASS_StreamCreate((DWORD)m_sampleRate, "));
    EXPECT_TRUE(LogCapture::Contains("Silence: Destroying compressor."));
}

TEST_F(SilenceCompressorTest, SeeksWhileTheMixerThreadPulls)
{
    const Case c = Build(RandomLayout(400, 5), 176, 0);
    TestSource source(44100, 2, c.input);
    auto compressor = std::make_unique<SilenceCompressor>(source.handle());
    const DWORD stream = compressor->stream();
    std::atomic<bool> stop {false};
    std::atomic<size_t> pulled {0};
    std::thread mixer([&]() {
        std::vector<float> buffer(1024);
        while (!stop) {
            const DWORD got
                = BASS_ChannelGetData(stream, buffer.data(), DWORD(buffer.size() * sizeof(float)));
            if (got != 0xFFFFFFFF)
                pulled += got;
            else
                std::this_thread::yield();
        }
    });
    auto waitForMore = [&]() {
        const size_t before = pulled.load();
        for (int waited = 0; waited < 5000 && pulled.load() == before; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    waitForMore();
    for (int i = 0; i < 200; ++i) {
        if (i % 50 == 0)
            waitForMore();
        source.seekTo(size_t(i % 7) * 1000 * 2);
        compressor->flush();
        EXPECT_GE(compressor->rate(), 0.0);
        std::this_thread::yield();
    }
    // Freed while the other thread may be inside the procedure.
    compressor.reset();
    stop = true;
    mixer.join();
    EXPECT_GT(pulled.load(), 0u);
}
