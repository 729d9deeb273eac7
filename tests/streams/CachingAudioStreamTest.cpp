#include "core/Settings.h"
#include "streams/OpusStreamPlugin.h"
#include "tests/streams/CachingAudioStreamTestSupport.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using Format = AudioFixtures::Format;
using Slot = RecordingHandler::Slot;

constexpr int kRate = 44100;
constexpr int kFrames = 22050;

float Peak(const std::string& bytes)
{
    float peak = 0.0f;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        float v;
        std::memcpy(&v, bytes.data() + i, 4);
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

} // namespace

// Local, fully cached and downloading items come out of the mixer exactly as
// the file decodes, followed by silence; the channel's life is reported.
TEST_F(CachingAudioStreamTest, PullsExactlyThePlainDecodeThroughTheMixer)
{
    const std::string flac = AudioFixtures::Make(Format::Flac, kRate, 2, kFrames);
    ASSERT_FALSE(flac.empty());
    const std::string flacData = ReadWholeFile(flac);
    // Held back halfway until the stream has opened, so the open sees a
    // download in progress.
    const std::string longFlac = AudioFixtures::Make(Format::Flac, kRate, 2, kFrames * 8);
    ASSERT_FALSE(longFlac.empty());
    auto held = FileResponse(ReadWholeFile(longFlac));
    held.stallAfter = 100000;
    m_server.serve("/download.flac", held);

    struct Case {
        std::shared_ptr<MediaItem> item;
        int warmUp; // -1: either way
        std::string file;
    };
    const Case cases[] = {
        {makeItem("local",
             std::make_shared<MediaPart>("file://" + flac, 900, "flac", "flac", kRate, 2, false), 500),
            -1, flac},
        {makeItem("cached", ServerPart("/never.flac", 900, "flac"), 500), 0, flac},
        {makeItem("download", ServerPart("/download.flac", 900, "flac"), 4000), 1, longFlac},
    };
    prefill(cases[1].item->uuid, flacData);
    for (const auto& c : cases) {
        const std::string expected = DecodeFile(c.file);
        SCOPED_TRACE(c.item->identifier);
        LogCapture::Clear();
        auto stream = openStream(c.item);
        EXPECT_NE(stream->channel(), 0u);
        if (c.warmUp >= 0) {
            EXPECT_EQ(LogCapture::Contains("warmed up"), c.warmUp == 1);
        }
        if (c.warmUp == 1) {
            // The open found the reader buffering, so the channel waits paused,
            // as the player keeps it until buffering ends.
            m_server.openGate();
            ASSERT_TRUE(m_handler.waitFor(Slot::CompletedCaching, stream.get()));
            stream->setMixerState(true);
        }
        const std::string out = m_mixer->pull(expected.size() + 8192);
        ASSERT_GE(out.size(), expected.size());
        EXPECT_TRUE(out.compare(0, expected.size(), expected) == 0);
        EXPECT_EQ(out.substr(expected.size()), std::string(out.size() - expected.size(), '\0'));
        EXPECT_TRUE(m_handler.waitFor(Slot::SprangToLife, stream.get()));
        EXPECT_TRUE(m_handler.waitFor(Slot::GaveLastByte, stream.get()));
        EXPECT_TRUE(m_handler.waitFor(Slot::Ended, stream.get()));
        EXPECT_EQ(m_handler.count(Slot::GaveLastByte, stream.get()), 1u);
        EXPECT_EQ(m_handler.count(Slot::Ended, stream.get()), 1u);
        EXPECT_FALSE(stream->isErrored());
        stream->close();
        EXPECT_EQ(stream->channel(), 0u);
        EXPECT_EQ(stream->sourceChannel(), 0u);
        stream->close(); // twice is harmless
    }
}

// The warm-up bytes wait in the peek buffer and are served first, in pieces.
TEST_F(CachingAudioStreamTest, PeekBufferIsServedBeforeTheDecoder)
{
    const std::string flac = AudioFixtures::Make(Format::Flac, kRate, 2, kFrames * 8);
    auto held = FileResponse(ReadWholeFile(flac));
    held.stallAfter = 100000;
    m_server.serve("/peek.flac", held);
    auto stream = openStream(makeItem("peek", ServerPart("/peek.flac", 900, "flac"), 500), true);
    m_server.openGate();
    const std::string expected = DecodeFile(flac);
    char buffer[4096];
    ASSERT_EQ(stream->readData(buffer, 8), 8u);
    EXPECT_TRUE(LogCapture::Contains("BASS: Reading 8 bytes from peek buffer."));
    std::string got(buffer, 8);
    ASSERT_EQ(stream->readData(buffer, 8), 8u);
    got.append(buffer, 8);
    ASSERT_EQ(stream->readData(buffer, 64), 64u);
    got.append(buffer, 64);
    EXPECT_EQ(got, expected.substr(0, 80));
}

// Opening again, opening a dying stream, and a stream that cannot open.
TEST_F(CachingAudioStreamTest, OpenEdgeCases)
{
    auto item = localItem("twice", 0, 1000);
    auto stream = openStream(item, true);
    const DWORD channel = stream->channel();
    bool alreadyOpen = false;
    EXPECT_FALSE(stream->open(m_mixer, m_playQueue, false, alreadyOpen));
    EXPECT_TRUE(alreadyOpen);
    EXPECT_EQ(stream->channel(), channel);

    auto dying = std::make_shared<CachingAudioStream>(m_settings, &m_handler, localItem("dying", 0, 1000));
    dying->setDying(true);
    EXPECT_FALSE(dying->open(m_mixer, m_playQueue, false, alreadyOpen));
    EXPECT_FALSE(alreadyOpen);
    EXPECT_EQ(dying->channel(), 0u);
    EXPECT_TRUE(dying->isErrored());
    EXPECT_FALSE(dying->isOpening());
    EXPECT_TRUE(LogCapture::Contains("was opened, but we don't care about it."));
    dying->close();

    // The listener's wish, given while the stream waited for its open, wins
    // over the request's flag either way.
    for (const bool play : {false, true}) {
        auto wished
            = std::make_shared<CachingAudioStream>(m_settings, &m_handler, localItem("wished", 0, 1000));
        wished->setPlaybackIntent(play);
        const bool requestPaused = play; // the opposite of the wish
        ASSERT_TRUE(wished->open(m_mixer, m_playQueue, requestPaused, alreadyOpen));
        EXPECT_EQ((BASS_Mixer_ChannelFlags(wished->channel(), 0, 0) & BASS_MIXER_PAUSE) == 0, play);
        wished->close();
    }

    // Closed before it opened (taken out of the queue meanwhile): no reader is
    // made, so nothing is left waiting for the network.
    auto closed = std::make_shared<CachingAudioStream>(m_settings, &m_handler, localItem("closed", 0, 1000));
    closed->close();
    EXPECT_FALSE(closed->open(m_mixer, m_playQueue, false, alreadyOpen));
    EXPECT_FALSE(alreadyOpen);
    EXPECT_EQ(closed->channel(), 0u);
    EXPECT_FALSE(closed->isOpening());
    EXPECT_EQ(closed->cachedPath(), "");

    const std::string junk = m_root + "/junk.wav";
    {
        std::ofstream out(junk);
        out << std::string(5000, 'x');
    }
    auto broken = std::make_shared<CachingAudioStream>(m_settings, &m_handler,
        makeItem("broken", std::make_shared<MediaPart>("file://" + junk, 0, "wav", "pcm", 0, 0, false), 0));
    EXPECT_FALSE(broken->open(m_mixer, m_playQueue, false, alreadyOpen));
    EXPECT_TRUE(broken->isErrored());
    EXPECT_TRUE(LogCapture::Contains("BASS: Opening stream broken failed. Sad."));
    broken->close();

    // Before opening: the stored start offset, and no progress without a duration.
    auto item2 = localItem("offset", 0, 1000);
    auto idle = std::make_shared<MediaItem>(item2->source, item2->parts, "offset", "/k", "rk", 2500, -1, 0);
    CachingAudioStream unopened(m_settings, &m_handler, idle);
    EXPECT_DOUBLE_EQ(unopened.position(), 2.5);
    EXPECT_DOUBLE_EQ(unopened.progress(), 0.0);
    EXPECT_EQ(unopened.channel(), 0u);
    EXPECT_FALSE(unopened.isBuffering());
    EXPECT_EQ(unopened.cachedPath(), "");
}

// Reader notifications reach the handler: buffering only on a change, caching
// complete after the flag is set.
TEST_F(CachingAudioStreamTest, ReaderNotificationsArePassedOn)
{
    const std::string flac = AudioFixtures::Make(Format::Flac, kRate, 2, kFrames);
    const std::string data = ReadWholeFile(flac);
    m_server.serve("/complete.flac", FileResponse(data));
    auto stream = openStream(makeItem("complete", ServerPart("/complete.flac", 900, "flac"), 500), true);
    ASSERT_TRUE(m_handler.waitFor(Slot::CompletedCaching, stream.get()));
    EXPECT_TRUE(stream->isCachingCompleted());
    for (const auto& e : m_handler.events()) {
        if (e.slot == Slot::CompletedCaching) {
            EXPECT_TRUE(e.buffering); // isCachingCompleted() as seen by the handler
        }
    }

    const size_t before = m_handler.count(Slot::Buffering, stream.get());
    stream->onBuffering(true);
    stream->onBuffering(true);
    stream->onBuffering(false);
    EXPECT_EQ(m_handler.count(Slot::Buffering, stream.get()), before + 2);

    // An end sync for an object that is not alive does nothing.
    LogCapture::Clear();
    CachingAudioStream::OnChannelEnded(0, 0x1234, 0, nullptr);
    EXPECT_TRUE(LogCapture::Contains("BASS: Channel ended for INVALID stream (channel 0x00001234)."));
}

// The gain effect follows the item gain plus the preamp and never amplifies.
TEST_F(CachingAudioStreamTest, GainFromItemGainAndPreamp)
{
    const int frames = 4096;
    const std::string plain = FloatBytes(AudioFixtures::Counting(0, frames, 2));
    struct Case {
        float gain;
        double factor;
    };
    const Case cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 1.0}, // no item gain: no preamp either
        {-3.0f, 1.0}, // -3 + 4 = +1, capped to 0: no effect
        {-8.0f, std::pow(10.0, -4.0 / 20.0)}, // -4 dB
    };
    m_settings->preampGain = 4.0f;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gain);
        auto stream = openStream(localItem("gain" + std::to_string(n++), 0, frames, 2, kRate, c.gain));
        const std::string out = m_mixer->pull(plain.size());
        ASSERT_EQ(out.size(), plain.size());
        for (size_t i = 0; i < plain.size(); i += 4) {
            float a, b;
            std::memcpy(&a, plain.data() + i, 4);
            std::memcpy(&b, out.data() + i, 4);
            ASSERT_NEAR(b, a * c.factor, 1e-6) << i;
        }
        stream->close();
    }
}

// Limiter, dynamic boost and the tempo stage where they can be measured.
TEST_F(CachingAudioStreamTest, LimiterBoostAndTempo)
{
    const std::string loudPath = m_root + "/loud.wav";
    AudioFixtures::WriteWav(loudPath, AudioFixtures::Sine(kRate, 2, kFrames, 440.0, 1.0), kRate, 2, 32);
    auto loudPart = std::make_shared<MediaPart>("file://" + loudPath, 1411, "wav", "pcm", kRate, 2, false);

    auto music = openStream(makeItem("music", loudPart, 500, -1.0f));
    music->setDynamicBoost(true);
    EXPECT_FALSE(music->dynamicBoost()); // music items get no boost
    music->setLimiter(true);
    music->setLimiter(true);
    const float limited = Peak(m_mixer->pull(size_t(kFrames) * 8).substr(size_t(kFrames) * 4));
    EXPECT_LT(limited, 0.99f);
    EXPECT_GT(limited, 0.5f);
    music->close();

    auto book = openStream(makeItem("book", loudPart, 500, std::numeric_limits<float>::quiet_NaN(), true));
    book->setLimiter(true); // long-form items get no limiter
    EXPECT_NEAR(Peak(m_mixer->pull(8192)), 1.0f, 1e-3);
    book->setDynamicBoost(true);
    book->setDynamicBoost(true);
    EXPECT_TRUE(book->dynamicBoost());
    book->setDynamicBoost(false);
    EXPECT_FALSE(book->dynamicBoost());
    book->close();

    // Rate 2.0 plays the item in about half the bytes; 1.5 then 1.0 leaves no stage.
    const int frames = 44100;
    auto fast = openStream(localItem("fast", 0, frames));
    fast->setRate(1.5f);
    fast->setRate(2.0f);
    EXPECT_DOUBLE_EQ(fast->rate(), 2.0);
    std::string out = m_mixer->pull(size_t(frames) * 8);
    size_t end = out.size();
    while (end >= 4 && std::memcmp(out.data() + end - 4, "\0\0\0\0", 4) == 0)
        end -= 4;
    EXPECT_NEAR(double(end) / (frames * 8), 0.5, 0.05);
    fast->close();

    auto normal = openStream(localItem("normal", 0, 2048));
    normal->setRate(1.5f);
    normal->setRate(1.0f);
    EXPECT_DOUBLE_EQ(normal->rate(), 1.0);
    EXPECT_TRUE(m_mixer->pull(2048 * 8) == FloatBytes(AudioFixtures::Counting(0, 2048, 2)));
}

// Silence compression shortens long pauses of long-form items and reports the
// compressor's speed; a tempo stage made before it is rebuilt over it.
TEST_F(CachingAudioStreamTest, SilenceCompressionJoinsTheReadChain)
{
    std::vector<float> samples = AudioFixtures::Sine(kRate, 2, kRate, 440.0, 0.5);
    for (size_t i = samples.size() / 4; i < samples.size() * 3 / 4; ++i)
        samples[i] = 0.0f; // half a second of silence
    const std::string path = m_root + "/speech.wav";
    AudioFixtures::WriteWav(path, samples, kRate, 2, 32);
    auto part = std::make_shared<MediaPart>("file://" + path, 1411, "wav", "pcm", kRate, 2, false);

    auto music = openStream(makeItem("music", part, 1000));
    music->setSilenceCompression(true);
    EXPECT_FALSE(music->silenceCompression());
    music->close();

    auto book = openStream(makeItem("book", part, 1000, std::numeric_limits<float>::quiet_NaN(), true));
    book->setRate(1.25f);
    book->setSilenceCompression(true);
    EXPECT_TRUE(book->silenceCompression());
    std::string out = m_mixer->pull(samples.size() * 4);
    size_t end = out.size();
    while (end >= 4 && std::memcmp(out.data() + end - 4, "\0\0\0\0", 4) == 0)
        end -= 4;
    // Half the item was silence and the tempo stage plays the rest faster.
    EXPECT_LT(double(end) / (samples.size() * 4), 0.5);
    EXPECT_GT(book->rate(), 1.0);
    book->setSilenceCompression(false);
    EXPECT_FALSE(book->silenceCompression());
    EXPECT_DOUBLE_EQ(book->rate(), 1.25);
}

// A tempo stage or compressor taken out of the chain while the mixer thread
// pulls never makes a pull fail: the item plays on to the decoder's end.
TEST_F(CachingAudioStreamTest, StagesChangedUnderAPullNeverEndTheItem)
{
    // The race is narrow: several rounds of a few thousand changes each.
    auto item = localItem("toggled", 0, kRate * 20, 2, kRate, std::numeric_limits<float>::quiet_NaN(), true);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto stream = openStream(item, true);
        std::atomic<size_t> reads {0};
        std::atomic<bool> ended {false};
        std::thread toggler([&] {
            for (int i = 0; i < 3000 && !ended.load(); ++i) {
                stream->setRate(i % 2 ? 1.0f : 1.5f);
                if (i % 7 == 0)
                    stream->setSilenceCompression(i % 14 == 0);
                // At least one read between two changes.
                const size_t seen = reads.load();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (reads.load() == seen && !ended.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            }
        });
        char buffer[64];
        while (stream->readData(buffer, sizeof(buffer)) != CachingAudioStream::kReadFailed)
            ++reads;
        ended = true;
        toggler.join();
        const DWORD decoder = stream->sourceChannel();
        EXPECT_EQ(
            BASS_ChannelGetPosition(decoder, BASS_POS_BYTE), BASS_ChannelGetLength(decoder, BASS_POS_BYTE))
            << "ended after " << reads.load() << " reads";
        stream->close();
    }
}

// Switching silence compression off, or the rate back to 1.0, hands on what
// the stage held instead of dropping it.
TEST_F(CachingAudioStreamTest, RetiredStagesHandOnWhatTheyHeld)
{
    auto readAll = [](const std::shared_ptr<CachingAudioStream>& stream, std::string& out, size_t limit) {
        char buffer[4096];
        while (out.size() < limit) {
            const DWORD got = stream->readData(buffer, DWORD(std::min(sizeof(buffer), limit - out.size())));
            if (got == CachingAudioStream::kReadFailed)
                return false;
            out.append(buffer, got);
        }
        return true;
    };
    // Loud enough throughout that the compressor passes every block as it is.
    const int frames = 40000;
    const int first = 2000;
    auto book = openStream(
        localItem("book", first, frames, 2, kRate, std::numeric_limits<float>::quiet_NaN(), true), true);
    std::string out;
    ASSERT_TRUE(readAll(book, out, 10000));
    book->setSilenceCompression(true);
    ASSERT_TRUE(readAll(book, out, 60000));
    book->setSilenceCompression(false);
    readAll(book, out, size_t(frames) * 8 + 8);
    EXPECT_TRUE(out == FloatBytes(AudioFixtures::Counting(first, frames, 2))) << out.size();

    // The tempo stage's last output reaches up to where the plain chain goes on.
    auto music = openStream(localItem("music", 0, frames), true);
    std::string fast;
    music->setRate(1.5f);
    ASSERT_TRUE(readAll(music, fast, 40000));
    music->setRate(1.0f);
    std::string rest;
    readAll(music, rest, size_t(frames) * 8);
    auto sample = [](const std::string& bytes, size_t frame) {
        float v;
        std::memcpy(&v, bytes.data() + frame * 8, 4);
        return v * 65536.0f;
    };
    // The plain chain's frames count on from some frame k; the stage's held
    // audio ends shortly before it.
    ASSERT_GE(rest.size(), size_t(16384));
    size_t plainFrom = rest.size() / 8 - 1;
    while (plainFrom > 0 && sample(rest, plainFrom - 1) + 1.0f == sample(rest, plainFrom))
        --plainFrom;
    const float firstPlain = sample(rest, plainFrom);
    float heldUpTo = 0.0f;
    for (size_t f = 0; f < plainFrom; ++f)
        heldUpTo = std::max(heldUpTo, sample(rest, f));
    EXPECT_GT(plainFrom, 0u);
    EXPECT_GT(heldUpTo, firstPlain - 1000.0f) << "held " << plainFrom << " frames";

    // Nobody pulls while the rate changes again and again: stages that were
    // never pulled held nothing, and the item starts where it was.
    auto waiting = openStream(localItem("waiting", 0, frames), true);
    for (int i = 0; i < 200; ++i)
        waiting->setRate(i % 2 ? 1.0f : 1.5f);
    std::string plain;
    readAll(waiting, plain, size_t(frames) * 8 + 8);
    EXPECT_TRUE(plain == FloatBytes(AudioFixtures::Counting(0, frames, 2))) << plain.size();
}

// Format checks apply only under per-track source matching: a part that
// states no rate or channel count matches any mixer.
TEST_F(CachingAudioStreamTest, FormatChecksUnderPerTrackMatching)
{
    const std::string path = m_root + "/fmt.wav";
    AudioFixtures::WriteWav(path, AudioFixtures::Counting(0, 1000, 2), kRate, 2, 32);
    struct Case {
        int rate;
        int chans;
        bool compatible;
    };
    const Case cases[]
        = {{0, 0, true}, {44100, 2, true}, {48000, 2, false}, {44100, 1, false}, {0, 6, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        auto part = std::make_shared<MediaPart>("file://" + path, 1411, "wav", "pcm", c.rate, c.chans, false);
        auto stream = openStream(makeItem("fmt" + std::to_string(n++), part, 0), true);
        m_settings->sourceMatchingMode = DeviceSourceMatching::Off;
        EXPECT_TRUE(stream->isMixerFormatCompatible(true));
        m_settings->sourceMatchingMode = DeviceSourceMatching::PerTrack;
        EXPECT_EQ(stream->isMixerFormatCompatible(true), c.compatible);
        stream->close();
    }
    EXPECT_TRUE(LogCapture::Contains("BASS: Stream fmt2 (48000/2) mismatch with mixer (44100/2)."));

    // Stream against stream: the gapless test of equal rate and channels.
    auto stereo = openStream(localItem("stereo", 0, 1000), true);
    auto mono = openStream(localItem("mono", 0, 1000, 1), true);
    EXPECT_FALSE(stereo->isStreamCompatible(mono));
    m_settings->sourceMatchingMode = DeviceSourceMatching::Off;
    EXPECT_TRUE(stereo->isStreamCompatible(mono));
}

// A part above the cellular limit becomes a server transcode: decoded by the
// transcode decoder while it downloads, and by a plain file stream over the
// disk entry once the whole file is cached.
TEST_F(CachingAudioStreamTest, TranscodeDecoderFollowsTheCacheState)
{
    BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC);
    const std::string opus = AudioFixtures::Make(Format::Opus, 48000, 2, 48000);
    ASSERT_FALSE(opus.empty());
    const std::string data = ReadWholeFile(opus);
    m_server.serve("/audio/:/transcode/universal/start", FileResponse(data));
    auto mixer = std::make_shared<TestMixer>(48000, 2);
    const std::string expected = OpusReference(opus);

    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        auto item = makeItem(cached ? "tc-cached" : "tc-live", ServerPart("/big.flac", 5000, "flac"), 1000);
        if (cached)
            prefill(item->uuid, data);
        LogCapture::Clear();
        auto stream = std::make_shared<CachingAudioStream>(m_settings, &m_handler, item);
        m_streams.push_back(stream);
        stream->onNetworkSwitch(NetworkType::Cellular);
        bool alreadyOpen = false;
        ASSERT_TRUE(stream->open(mixer, m_playQueue, true, alreadyOpen));
        EXPECT_TRUE(stream->transcoding());
        EXPECT_EQ(stream->codec(), "opus");
        EXPECT_EQ(LogCapture::Contains("Cache: Media was fully cached, just reading from disk."), cached);
        if (!cached) {
            ASSERT_TRUE(m_handler.waitFor(Slot::CompletedCaching, stream.get()));
        }
        stream->setMixerState(true);
        const std::string out = mixer->pull(expected.size());
        EXPECT_TRUE(out == expected);
        stream->close();
    }
}
