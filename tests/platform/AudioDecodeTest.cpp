/*
 * Decodes generated audio files through the layer and compares the samples with FFmpeg's decode,
 * with the signal that was encoded, or with the same file opened another way. Lossless formats
 * have to match bit for bit; lossy ones are held to their length, their timing and a floor on the
 * noise. TrickleReader serves a file's bytes slowly through user callbacks, as a download would.
 * Further tests rewrite bytes of good files to get damaged or untrue headers, which must be
 * refused or decoded to a definite end. The usual path is Fixture for a file, Open for a handle,
 * PullAll for the samples and BASS_StreamFree at the end.
 */
#include "platform/audio/bass.h"
#include "tests/platform/AudioTestUtil.h"
#include "tests/support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unistd.h>

using Format = AudioFixtures::Format;

namespace {

constexpr int kRate = 44100;
constexpr int kChans = 2;
// Two seconds at 44100 Hz, or 705600 bytes as stereo floats.
constexpr int kFrames = 88200; // not a multiple of any codec's frame size
constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

// A format to generate and the type its stream has to report.
struct FormatCase {
    Format format;
    DWORD ctype;
};

// Returns a value, so it cannot use a fatal assertion: when no file could be made the failure is
// recorded and the test goes on with an empty path.
std::string Fixture(Format format)
{
    const std::string path = AudioFixtures::Make(format, kRate, kChans, kFrames);
    EXPECT_FALSE(path.empty()) << "could not make " << AudioFixtures::Name(format);
    return path;
}

// Gives 0 on failure, with the reason in BASS_ErrorGetCode. The caller frees the stream.
HSTREAM Open(const std::string& path, DWORD flags = kDecodeFloat)
{
    // FALSE says that the second argument is a path and not memory; offset and length 0 take the
    // whole file.
    return BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, flags);
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<unsigned char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// A reader that delivers a file the way a download does: a feeder thread
// makes it available a few kilobytes at a time, reads block until their
// bytes have arrived and hand out at most `maxRead` bytes per call.
class TrickleReader {
public:
    explicit TrickleReader(std::vector<unsigned char> bytes, size_t maxRead = 777)
        : m_bytes(std::move(bytes))
        , m_maxRead(maxRead)
    {
        // Started in the body, once the members the thread uses are constructed. A 20000-byte file
        // arrives in three rounds: 8192, 16384, 20000.
        m_feeder = std::thread([this] {
            while (true) {
                // Slept without the lock, so reads can go on between two arrivals.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                std::lock_guard<std::mutex> lock(m_mutex);
                m_available = std::min(m_bytes.size(), m_available + 8192);
                m_arrived.notify_all();
                // Checked after the notification, so the last bytes are announced before the
                // thread leaves.
                if (m_available == m_bytes.size() || m_stop) {
                    return;
                }
            }
        });
    }
    // Asks the feeder to stop and joins it, since destroying a running std::thread would end the
    // program. A stream made on the reader has to be freed before this.
    ~TrickleReader()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_feeder.join();
    }

    static BASS_FILEPROCS Procs() { return {&Close, &Length, &Read, &Seek}; }
    int closes() const { return m_closes; }

private:
    static void Close(void* user) { ++static_cast<TrickleReader*>(user)->m_closes; }
    static QWORD Length(void* user) { return static_cast<TrickleReader*>(user)->m_bytes.size(); }
    static DWORD Read(void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<TrickleReader*>(user);
        std::unique_lock<std::mutex> lock(self->m_mutex);
        // The end is judged by the whole file, not by what has arrived: running out of arrived
        // bytes means waiting, not the end.
        if (self->m_position >= self->m_bytes.size()) {
            return 0xFFFFFFFFu;
        }
        // The position is below the file's size here, so the wait ends at the latest when the
        // feeder has delivered everything.
        self->m_arrived.wait(lock, [&] { return self->m_available > self->m_position; });
        // The smallest of the request, the limit per call and what has arrived: at position 8000
        // with 8192 bytes there, a large request gets 192 even though 777 are allowed.
        const size_t n = std::min<size_t>({length, self->m_maxRead, self->m_available - self->m_position});
        std::memcpy(buffer, self->m_bytes.data() + self->m_position, n);
        self->m_position += n;
        return static_cast<DWORD>(n);
    }
    static BOOL Seek(QWORD offset, void* user)
    {
        auto* self = static_cast<TrickleReader*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // Seeking to the very end or beyond the arrived bytes is fine; the next read then reports
        // the end or waits.
        if (offset > self->m_bytes.size()) {
            return FALSE;
        }
        self->m_position = offset;
        return TRUE;
    }

    std::vector<unsigned char> m_bytes;
    const size_t m_maxRead;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    // Bytes that have arrived. It grows up to the file's size, and a seek may put the position
    // ahead of it. Both are guarded by the mutex.
    size_t m_available = 0;
    size_t m_position = 0;
    bool m_stop = false;
    // Atomic because the test reads it without taking the mutex.
    std::atomic<int> m_closes {0};
    std::thread m_feeder;
};

} // namespace

// Formats that lose nothing, so a single differing bit in the output is an error.
class LosslessDecode : public ::testing::TestWithParam<FormatCase> { };

TEST_P(LosslessDecode, IsSampleExactAgainstFfmpeg)
{
    const std::string path = Fixture(GetParam().format);
    const HSTREAM stream = Open(path);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
    EXPECT_EQ(info.freq, 44100u);
    EXPECT_EQ(info.chans, 2u);
    EXPECT_EQ(info.ctype, GetParam().ctype);
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(kFrames) * 8);

    const auto ours = PullAll(stream, kChans);
    const auto reference = AudioFixtures::FfmpegDecode(path);
    // Both sizes are checked first, because the comparison below reads the same number of bytes
    // from each vector.
    ASSERT_EQ(ours.size(), size_t(kFrames) * kChans);
    ASSERT_EQ(reference.size(), ours.size());
    // Compares bits, not values: even 0.0 against -0.0 would count as a difference.
    EXPECT_EQ(std::memcmp(ours.data(), reference.data(), ours.size() * sizeof(float)), 0);
    // At the end: 0xFFFFFFFF with the "ended" code.
    float sample[2];
    EXPECT_EQ(BASS_ChannelGetData(stream, sample, sizeof(sample)), 0xFFFFFFFFu);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_STOPPED));
    EXPECT_TRUE(BASS_StreamFree(stream));
}

TEST_P(LosslessDecode, SeeksLandOnTheExactSample)
{
    const std::string path = Fixture(GetParam().format);
    const auto reference = AudioFixtures::FfmpegDecode(path);
    const HSTREAM stream = Open(path);
    ASSERT_NE(stream, 0u);
    // Middle, back, start, last frame, then back again, so the seeks go in both directions and
    // touch both ends.
    for (QWORD frame : {44100ull, 12345ull, 0ull, 88199ull, 70001ull}) {
        ASSERT_TRUE(BASS_ChannelSetPosition(stream, frame * 8, BASS_POS_BYTE)) << frame;
        EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), frame * 8);
        std::vector<float> got(2000);
        const DWORD n = BASS_ChannelGetData(stream, got.data(), 8000);
        // Near the end fewer frames are left than the 1000 asked for: from 88199 just one, 8
        // bytes.
        const size_t frames = std::min<size_t>(1000, kFrames - frame);
        ASSERT_EQ(n, frames * 8) << frame;
        EXPECT_EQ(std::memcmp(got.data(), reference.data() + frame * 2, n), 0) << frame;
        // The position counts what was handed out, not what the decoder may have read ahead.
        EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), (frame + frames) * 8);
    }
    // Past the end is refused; at the end the stream has ended.
    EXPECT_FALSE(BASS_ChannelSetPosition(stream, QWORD(kFrames + 1) * 8, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    // The end itself is a valid position, one frame more is not; the pull after it says "ended" at
    // once.
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, QWORD(kFrames) * 8, BASS_POS_BYTE));
    float sample[2];
    EXPECT_EQ(BASS_ChannelGetData(stream, sample, sizeof(sample)), 0xFFFFFFFFu);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    BASS_StreamFree(stream);
}

// Frames decoded side by side on the codec's threads come out in order: the
// same samples as one thread gives, whole and after seeks, and the same end.
TEST_P(LosslessDecode, DecodeThreadsGiveTheSameSamples)
{
    const std::string path = Fixture(GetParam().format);
    const auto reference = AudioFixtures::FfmpegDecode(path);
    const HSTREAM stream = Open(path, kDecodeFloat | BASS_STREAM_DECODE_THREADS);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    const auto whole = PullAll(stream, kChans, 50'000'000, 4000);
    ASSERT_EQ(whole.size(), reference.size());
    EXPECT_EQ(std::memcmp(whole.data(), reference.data(), whole.size() * sizeof(float)), 0);
    // After each seek the whole remainder is compared. A frame that was decoded for the old
    // position and still came out would change the samples or their number.
    for (QWORD frame : {70001ull, 0ull, 12345ull, 88199ull}) {
        ASSERT_TRUE(BASS_ChannelSetPosition(stream, frame * 8, BASS_POS_BYTE)) << frame;
        const auto rest = PullAll(stream, kChans);
        // From 70001 that is 18199 frames, 36398 samples; from 88199 it is the last frame alone.
        ASSERT_EQ(rest.size(), (kFrames - frame) * kChans) << frame;
        EXPECT_EQ(std::memcmp(rest.data(), reference.data() + frame * 2, rest.size() * sizeof(float)), 0)
            << frame;
    }
    BASS_StreamFree(stream);
}

// The last argument names each case after its format; the names have to be unique and made of
// characters that gtest accepts.
INSTANTIATE_TEST_SUITE_P(Formats, LosslessDecode,
    ::testing::Values(FormatCase {Format::Wav16, BASS_CTYPE_STREAM_WAV},
        FormatCase {Format::Wav24, BASS_CTYPE_STREAM_WAV},
        FormatCase {Format::WavFloat, BASS_CTYPE_STREAM_WAV},
        FormatCase {Format::Aiff, BASS_CTYPE_STREAM_AIFF}, FormatCase {Format::Flac, BASS_CTYPE_STREAM_FLAC},
        FormatCase {Format::Flac24, BASS_CTYPE_STREAM_FLAC},
        FormatCase {Format::AlacM4a, BASS_CTYPE_STREAM_ALAC}),
    [](const auto& info) { return std::string(AudioFixtures::Name(info.param.format)); });

// Formats that change the samples, so the original signal is the yardstick and not a bit
// comparison.
class LossyDecode : public ::testing::TestWithParam<FormatCase> { };

TEST_P(LossyDecode, KeepsTheOriginalLengthAndTiming)
{
    const std::string path = Fixture(GetParam().format);
    const HSTREAM stream = Open(path);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
    EXPECT_EQ(info.ctype, GetParam().ctype);
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(kFrames) * 8);
    const auto ours = PullAll(stream, kChans);
    // A codec adds samples at the start and fills up its last frame; both have to be cut for the
    // count to match exactly.
    ASSERT_EQ(ours.size(), size_t(kFrames) * kChans) << "encoder delay or padding left in";
    const auto original = AudioFixtures::Signal(kRate, kChans, kFrames);
    // The right count alone would not notice delay left in at the start with as much real audio
    // cut from the end. The lag shows it.
    EXPECT_EQ(BestLag(original, ours, kChans, 2500), 0);
    // A floor, since the loss depends on the codec; noise this far down still proves that the
    // right signal came out.
    EXPECT_GT(SnrDb(original, ours), 15.0);
    float bitrate = 0;
    EXPECT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_BITRATE, &bitrate));
    EXPECT_GT(bitrate, 32.0f);
    BASS_StreamFree(stream);
}

INSTANTIATE_TEST_SUITE_P(Formats, LossyDecode,
    ::testing::Values(FormatCase {Format::Mp3, BASS_CTYPE_STREAM_MP3},
        FormatCase {Format::Vorbis, BASS_CTYPE_STREAM_VORBIS},
        FormatCase {Format::AacM4a, BASS_CTYPE_STREAM_MP4},
        FormatCase {Format::Musepack, BASS_CTYPE_STREAM_MPC}),
    [](const auto& info) { return std::string(AudioFixtures::Name(info.param.format)); });

// MP3s as the encoders write them. LAME puts its encoder delay (576) and the
// padding that fills the last frame into its tag, and the decoder adds 529 of
// its own; FFmpeg's encoder writes the same tag. Whatever the frame size
// (1152 samples in MPEG-1, 576 in MPEG-2 and 2.5), the bitrate mode (Info or
// Xing frame), the channels or a tag before the audio, the decode gives
// exactly the frames the encoder was given, in time with them.
TEST(Decode, Mp3EncoderTagsGiveTheEncodedLength)
{
    struct Case {
        const char* name;
        int rate;
        int chans;
        int frames;
        const char* encode; // IN and OUT stand for the files' names
    };
    // No count is a multiple of its frame size, so there is padding to remove: 100003 is 86 × 1152
    // + 931.
    const Case cases[] = {
        {"lame_cbr", 44100, 2, 100003, "lame --quiet -b 192 IN OUT"},
        {"lame_vbr_mono", 44100, 1, 12345, "lame --quiet -V 2 IN OUT"},
        {"lame_mpeg2", 22050, 2, 30001, "lame --quiet -b 64 IN OUT"},
        {"lame_mpeg25_mono", 8000, 1, 24001, "lame --quiet -b 24 IN OUT"},
        {"lame_id3v2", 48000, 2, 48000, "lame --quiet -b 128 --add-id3v2 --tt Gapless IN OUT"},
        {"ffmpeg", 44100, 2, 50000, "ffmpeg -nostdin -v error -y -i IN -c:a libmp3lame -b:a 128k OUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The process number keeps parallel runs apart, and the case name keeps the cases apart.
        const std::string base = AudioFixtures::Dir() + "/tag_" + c.name + "_" + std::to_string(::getpid());
        const auto original = AudioFixtures::Signal(c.rate, c.chans, c.frames);
        ASSERT_TRUE(AudioFixtures::WriteWav(base + ".wav", original, c.rate, c.chans, 16));
        std::string command = c.encode;
        // Replaces the first match, so neither word may stand earlier in the command. For OUT that
        // includes the path just inserted for IN.
        command.replace(command.find("IN"), 2, base + ".wav");
        command.replace(command.find("OUT"), 3, base + ".mp3");
        ASSERT_TRUE(AudioFixtures::Run(command)) << command;
        const HSTREAM stream = Open(base + ".mp3");
        ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
        BASS_CHANNELINFO info;
        ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
        // Fatal, because at another rate the frame counts below could not be compared.
        ASSERT_EQ(info.freq, DWORD(c.rate)) << "the encoder resampled";
        // Four bytes a sample: the mono case with 12345 frames has 49380 bytes.
        EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(c.frames) * c.chans * 4);
        const auto ours = PullAll(stream, c.chans);
        EXPECT_EQ(ours.size(), size_t(c.frames) * c.chans);
        EXPECT_EQ(BestLag(original, ours, c.chans, 2500), 0);
        EXPECT_GT(SnrDb(original, ours), 10.0);
        BASS_StreamFree(stream);
        std::remove((base + ".wav").c_str());
        std::remove((base + ".mp3").c_str());
    }
}

// AAC in MP4 as iTunes writes it: no edit list, and the encoder delay,
// padding and length in an iTunSMPB comment ("00000000 delay padding
// length ..." in hexadecimal). FFmpeg's AAC encoder delays by 1024 samples;
// the fixture is its file without an edit list, with the comment the
// encoder would have written added to the movie's user data.
TEST(Decode, AacWithAnItunesGaplessCommentGivesTheEncodedLength)
{
    constexpr int kTrackFrames = 100001;
    constexpr int kPriming = 1024;
    const std::string base = AudioFixtures::Dir() + "/itunsmpb_" + std::to_string(::getpid());
    const auto original = AudioFixtures::Signal(kRate, kChans, kTrackFrames);
    ASSERT_TRUE(AudioFixtures::WriteWav(base + ".wav", original, kRate, kChans, 16));
    ASSERT_TRUE(AudioFixtures::Run("ffmpeg -nostdin -v error -y -i " + base + ".wav -c:a aac -b:a 160k "
        + "-use_editlist 0 " + base + "_plain.m4a"));
    // Every coded frame, priming and padding included.
    const size_t coded = AudioFixtures::FfmpegDecode(base + "_plain.m4a").size() / kChans;
    ASSERT_GT(coded, size_t(kPriming + kTrackFrames));
    // What is left after the delay and the audio: if 101376 samples were coded, 101376 - 1024 -
    // 100001 = 351. The check above keeps this unsigned subtraction from wrapping.
    const size_t padding = coded - kPriming - kTrackFrames;

    // Builds an MP4 box: size, four-character type, body. The size counts its own 8-byte header
    // and is stored high byte first, so a body of 4 bytes gives 00 00 00 0C.
    auto box = [](const char* type, const std::string& body) {
        std::string out(4, '\0');
        const uint32_t size = uint32_t(body.size() + 8);
        for (int i = 0; i < 4; ++i)
            out[size_t(i)] = char(size >> (24 - 8 * i));
        return out + type + body;
    };
    // The version and flags, four zero bytes, with which some of the boxes below begin.
    const std::string flags(4, '\0');
    char text[128];
    // In hexadecimal the delay of 1024 becomes 00000400 and the length of 100001 becomes
    // 00000000000186A1.
    std::snprintf(text, sizeof(text), " 00000000 %08X %08X %016llX 00000000 00000000", unsigned(kPriming),
        unsigned(padding), static_cast<unsigned long long>(kTrackFrames));
    // A freeform item names its owner, its key and its value in three inner boxes. The value
    // starts with type 1, text. The explicit length of 4 is needed because the literal begins with
    // a zero byte, where a plain string would stop.
    const std::string comment = box("----",
        box("mean", flags + "com.apple.iTunes") + box("name", flags + "iTunSMPB")
            + box("data", std::string("\0\0\0\1", 4) + std::string(4, '\0') + text));
    // The "mdir" handler marks the enclosing box as iTunes-style metadata.
    const std::string handler = box("hdlr", flags + std::string(4, '\0') + "mdirappl" + std::string(9, '\0'));
    const std::string udta = box("udta", box("meta", flags + handler + box("ilst", comment)));

    // ffmpeg writes the movie box last: it grows by the user data at the end.
    auto bytes = ReadBytes(base + "_plain.m4a");
    size_t moov = 0;
    // Walks the top-level boxes by their sizes; the condition keeps the 8 header bytes of a box
    // inside the file.
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const uint32_t size = (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16)
            | (uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
        // Sizes 0 and 1 have a special meaning in MP4, and a size of 0 would keep the loop on the
        // same box, so the walk stops there.
        if (size < 8)
            break;
        if (std::memcmp(&bytes[at + 4], "moov", 4) == 0)
            moov = at;
        at += size;
    }
    // Measured to the end of the file, which is the box's size because the box comes last.
    const uint32_t moovSize = uint32_t(bytes.size() - moov);
    // Zero stands for "not found": the movie box cannot be first here, as the file type box
    // precedes it.
    ASSERT_TRUE(moov > 0 && std::memcmp(&bytes[moov + 4], "moov", 4) == 0);
    // The new box goes inside the movie box, so that box's size has to grow too. Nothing before it
    // moves, and the offsets of the audio data stay right.
    const uint32_t grown = moovSize + uint32_t(udta.size());
    for (int i = 0; i < 4; ++i)
        bytes[moov + size_t(i)] = static_cast<unsigned char>(grown >> (24 - 8 * i));
    bytes.insert(bytes.end(), udta.begin(), udta.end());
    const std::string path = base + ".m4a";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    const HSTREAM stream = Open(path);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(kTrackFrames) * kChans * 4);
    const auto ours = PullAll(stream, kChans);
    EXPECT_EQ(ours.size(), size_t(kTrackFrames) * kChans) << "priming or padding left in";
    EXPECT_EQ(BestLag(original, ours, kChans, 2500), 0);
    EXPECT_GT(SnrDb(original, ours), 15.0);
    BASS_StreamFree(stream);
    // After a failure the files are left in place.
    if (!HasFailure())
        for (const char* suffix : {".wav", "_plain.m4a", ".m4a"})
            std::remove((base + suffix).c_str());
}

TEST(Decode, FormatsWithoutGaplessInformationDecode)
{
    // MP2 and ADTS AAC carry no delay or padding information: they decode in
    // full, with the codec tag for ADTS.
    const HSTREAM mp2 = Open(Fixture(Format::Mp2));
    ASSERT_NE(mp2, 0u);
    BASS_CHANNELINFO info;
    BASS_ChannelGetInfo(mp2, &info);
    EXPECT_EQ(info.ctype, DWORD(BASS_CTYPE_STREAM_MP2));
    // At least the encoded length: the codec's delay and padding stay in, so an exact count cannot
    // be asked for.
    EXPECT_GE(PullAll(mp2, kChans).size() / kChans, size_t(kFrames));

    const HSTREAM adts = Open(Fixture(Format::AacAdts));
    ASSERT_NE(adts, 0u);
    BASS_ChannelGetInfo(adts, &info);
    EXPECT_EQ(info.ctype, DWORD(BASS_CTYPE_STREAM_CA));
    // The tag holds four-character codes as numbers, with the first character in the highest byte.
    const auto* tag = reinterpret_cast<const TAG_CA_CODEC*>(BASS_ChannelGetTags(adts, BASS_TAG_CA_CODEC));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->ftype, 0x61647473u); // 'adts'
    EXPECT_EQ(tag->atype, 0x61616320u); // 'aac '
    EXPECT_GE(PullAll(adts, kChans).size() / kChans, size_t(kFrames));

    // The same codec in an MP4 file: the file type in the tag tells the two containers apart.
    const HSTREAM m4a = Open(Fixture(Format::AacM4a));
    tag = reinterpret_cast<const TAG_CA_CODEC*>(BASS_ChannelGetTags(m4a, BASS_TAG_CA_CODEC));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->ftype, 0x6D346166u); // 'm4af'
    // MP2 has no such tag: a null pointer with its own error code, on a stream that is otherwise
    // fine.
    EXPECT_EQ(BASS_ChannelGetTags(mp2, BASS_TAG_CA_CODEC), nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    BASS_StreamFree(mp2);
    BASS_StreamFree(adts);
    BASS_StreamFree(m4a);
}

TEST(Decode, DsdDecodesToPcmWithItsSampleCount)
{
    const HSTREAM stream = Open(Fixture(Format::Dsf));
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    BASS_CHANNELINFO info;
    BASS_ChannelGetInfo(stream, &info);
    EXPECT_EQ(info.ctype, DWORD(BASS_CTYPE_STREAM_DSD));
    // 44100 × 8: the one-bit signal runs at 64 times 44100 Hz, and eight bits make one output
    // sample.
    EXPECT_EQ(info.freq, 352800u);
    const QWORD expected = QWORD(kFrames) * 8; // 2 s at 352.8 kHz
    // 705600 frames of 8 bytes, 5644800 in all.
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), expected * 8);
    const auto pcm = PullAll(stream, kChans);
    EXPECT_EQ(pcm.size() / kChans, expected);
    // The modulator's tones: 441 Hz on the first channel, 882 Hz on the second.
    EXPECT_GT(ToneDb(pcm, kChans, 0, 352800, 441.0), ToneDb(pcm, kChans, 0, 352800, 882.0) + 30.0);
    EXPECT_GT(ToneDb(pcm, kChans, 1, 352800, 882.0), ToneDb(pcm, kChans, 1, 352800, 441.0) + 30.0);
    // The modulator ran at half scale; the default DSD gain of 6 dB brings it
    // to full scale, the engine's gain of 0 leaves it.
    const double halfScaleDb = 20.0 * std::log10(0.5 / std::sqrt(2.0));
    EXPECT_NEAR(ToneDb(pcm, kChans, 0, 352800, 441.0), halfScaleDb + 6.0, 0.5);
    BASS_StreamFree(stream);
    // Set before the second open, so the new stream is the one measured with a gain of 0.
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_DSD_GAIN, 0));
    const HSTREAM plain = Open(Fixture(Format::Dsf));
    EXPECT_NEAR(ToneDb(PullAll(plain, kChans), kChans, 0, 352800, 441.0), halfScaleDb, 0.5);
    BASS_StreamFree(plain);
}

TEST(Decode, SurroundKeepsTheWaveChannelOrder)
{
    // Channel c of the test signal is a sine of 441 × (c + 1) Hz.
    for (Format format : {Format::Wav16, Format::Flac}) {
        const std::string path = AudioFixtures::Make(format, kRate, 6, kRate);
        const HSTREAM stream = Open(path);
        ASSERT_NE(stream, 0u) << AudioFixtures::Name(format);
        BASS_CHANNELINFO info;
        BASS_ChannelGetInfo(stream, &info);
        ASSERT_EQ(info.chans, 6u);
        const auto pcm = PullAll(stream, 6);
        ASSERT_EQ(pcm.size(), size_t(kRate) * 6);
        for (int c = 0; c < 6; ++c) {
            // Two exchanged channels would both miss their tone: c = 2 carries 1323 Hz and c = 3
            // carries 1764 Hz.
            EXPECT_GT(ToneDb(pcm, 6, c, kRate, 441.0 * (c + 1)), -15.0)
                << AudioFixtures::Name(format) << " channel " << c;
        }
        BASS_StreamFree(stream);
    }
}

TEST(Decode, MonoFlagAveragesTheChannels)
{
    const std::string path = Fixture(Format::Flac);
    const auto stereo = AudioFixtures::FfmpegDecode(path);
    const HSTREAM stream = Open(path, kDecodeFloat | BASS_SAMPLE_MONO);
    ASSERT_NE(stream, 0u);
    BASS_CHANNELINFO info;
    BASS_ChannelGetInfo(stream, &info);
    EXPECT_EQ(info.chans, 1u);
    // One float a frame, half the bytes of the stereo stream.
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(kFrames) * 4);
    const auto mono = PullAll(stream, 1);
    ASSERT_EQ(mono.size(), size_t(kFrames));
    // A sample of the frames is enough; stepping by 97 spreads the checks over the whole stream.
    for (size_t i = 0; i < mono.size(); i += 97) {
        // Exact equality: frame i is the plain mean of stereo samples 2i and 2i + 1, with no extra
        // gain or dither.
        ASSERT_EQ(mono[i], (stereo[2 * i] + stereo[2 * i + 1]) / 2.0f) << i;
    }
    BASS_StreamFree(stream);
}

TEST(Decode, SixteenBitOutputWithoutTheFloatFlag)
{
    const std::string path = Fixture(Format::Wav16);
    const auto reference = AudioFixtures::FfmpegDecode(path);
    const HSTREAM stream = Open(path, BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u);
    // Without the float flag a sample has two bytes and a stereo frame four.
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(kFrames) * 4);
    std::vector<int16_t> samples(4096);
    // Requests are rounded down to whole frames: 4095 bytes give 1023 frames.
    ASSERT_EQ(BASS_ChannelGetData(stream, samples.data(), 4095), 4092u);
    // 1023 frames of two channels are 2046 samples.
    for (size_t i = 0; i < 2046; ++i) {
        // The file holds 16-bit samples, so scaling the float reference by 32768 and rounding
        // gives back the stored value.
        ASSERT_EQ(samples[i], static_cast<int16_t>(std::lrint(reference[i] * 32768.0f))) << i;
    }
    // 44100 frames of 4 bytes are one second.
    EXPECT_EQ(BASS_ChannelBytes2Seconds(stream, 44100 * 4), 1.0);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(stream, 0.5), QWORD(22050 * 4));
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(stream, 1.0 / 44100 * 2.5), QWORD(2 * 4)); // whole frames
    BASS_StreamFree(stream);
}

TEST(Decode, EndPositionCutsTheStream)
{
    const HSTREAM stream = Open(Fixture(Format::Flac));
    // With the end flag the call moves the point where the stream stops and not the place it reads
    // from.
    ASSERT_TRUE(BASS_ChannelSetPosition(
        stream, BASS_ChannelSeconds2Bytes(stream, 0.5), BASS_POS_END | BASS_POS_BYTE));
    ASSERT_TRUE(BASS_ChannelSetPosition(
        stream, BASS_ChannelSeconds2Bytes(stream, 0.25), BASS_POS_BYTE | BASS_POS_INEXACT));
    // From 0.25 s, frame 11025, to the new end at 0.5 s, frame 22050, although the file goes on
    // for another second and a half.
    EXPECT_EQ(PullAll(stream, kChans).size() / kChans, size_t(22050 - 11025));
    BASS_StreamFree(stream);
}

TEST(Decode, LargeId3TagBeforeTheAudio)
{
    // Cover art makes the tag larger than a probe would read.
    const std::string plain = Fixture(Format::Mp3);
    // An ID3v2.3 header: the signature, version 3.0 and no flags; the size follows in four more
    // bytes.
    std::vector<unsigned char> bytes = {'I', 'D', '3', 3, 0, 0};
    const uint32_t frameSize = 600000;
    // The tag's size covers its single frame with the frame's 10-byte header but not the tag's own
    // header.
    const uint32_t tagSize = frameSize + 10;
    // The tag's size uses 7 bits a byte, so that no byte has its top bit set: 600010 becomes 00 24
    // 4F 4A.
    for (int shift : {21, 14, 7, 0}) {
        bytes.push_back(static_cast<unsigned char>((tagSize >> shift) & 0x7F));
    }
    bytes.insert(bytes.end(), {'P', 'R', 'I', 'V'});
    // In version 2.3 a frame's size is a plain 32-bit number, high byte first: 600000 becomes 00
    // 09 27 C0.
    for (int shift : {24, 16, 8, 0}) {
        bytes.push_back(static_cast<unsigned char>(frameSize >> shift));
    }
    bytes.insert(bytes.end(), {0, 0});
    for (uint32_t i = 0; i < frameSize; ++i) {
        // The top byte of a product that wraps at 32 bits, giving varied but repeatable contents:
        // 0x00, 0x9E, 0x3C and so on.
        bytes.push_back(static_cast<unsigned char>((i * 2654435761u) >> 24));
    }
    const auto audio = ReadBytes(plain);
    bytes.insert(bytes.end(), audio.begin(), audio.end());
    const std::string tagged = AudioFixtures::Dir() + "/tagged_" + std::to_string(::getpid()) + ".mp3";
    std::ofstream(tagged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    const HSTREAM reference = Open(plain);
    const auto expected = PullAll(reference, kChans);
    BASS_StreamFree(reference);
    const HSTREAM stream = Open(tagged);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(kFrames) * 8);
    const auto got = PullAll(stream, kChans);
    // The tag must change nothing: the same count and the same bits as the file without it.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    BASS_StreamFree(stream);
    std::remove(tagged.c_str());
}

TEST(Decode, PlaylistsNeverOpenWhatTheyName)
{
    // A file is decoded as audio or not at all: a playlist naming another
    // file (or a URL) is not followed.
    const std::string playlist = AudioFixtures::Dir() + "/list_" + std::to_string(::getpid()) + ".m3u8";
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\n"
                            << Fixture(Format::Flac) << "\n#EXT-X-ENDLIST\n";
    // The entry names a real file that opens on its own, so a handle here would mean that the
    // playlist was followed.
    EXPECT_EQ(Open(playlist), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    std::remove(playlist.c_str());
}

TEST(Decode, DamagedFilesDecodeWhatIsThereAndEnd)
{
    // Truncated, or with bytes overwritten after the header: the stream opens
    // or fails cleanly, and a pull always reaches an end.
    for (Format format : {Format::Flac, Format::Mp3, Format::AacM4a, Format::Vorbis, Format::Wav16}) {
        const auto bytes = ReadBytes(Fixture(format));
        for (int damage = 0; damage < 3; ++damage) {
            std::vector<unsigned char> broken = bytes;
            // The first variant cuts the file in half; the other two overwrite bytes, each from a
            // different seed.
            if (damage == 0) {
                broken.resize(broken.size() / 2);
            } else {
                uint32_t seed = 12345u * damage;
                // Writes as many bytes as 2 % of the file. The seed is fixed, so a failing case
                // comes back on the next run.
                for (size_t i = 0; i < broken.size() / 50; ++i) {
                    seed = seed * 1664525u + 1013904223u;
                    // The first 2048 bytes are spared, so the start of the file stays readable and
                    // the damage falls behind it.
                    const size_t at = 2048 + seed % (broken.size() - 2048);
                    broken[at] = static_cast<unsigned char>(seed >> 24);
                }
            }
            const std::string path = AudioFixtures::Dir() + "/damaged_" + std::to_string(::getpid()) + "_"
                + AudioFixtures::Name(format) + "_" + std::to_string(damage);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(broken.data()), broken.size());
            const HSTREAM stream = Open(path);
            if (stream) {
                BASS_CHANNELINFO info;
                ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
                // The limit is there for a decoder that would go on without an end; a cut stream
                // would then show up in the checks below.
                const auto pcm = PullAll(stream, static_cast<int>(info.chans), size_t(kFrames) * 4);
                // Damage may confuse the timing, but not beyond twice the original length.
                EXPECT_LE(pcm.size() / info.chans, size_t(kFrames) * 2) << path;
                float tail[16];
                // Shows that the pull stopped at a real end and not at its limit.
                EXPECT_EQ(BASS_ChannelGetData(stream, tail, sizeof(tail)), 0xFFFFFFFFu) << path;
                // The result is left open, as a damaged file may refuse the seek. Either way the
                // pull after it has to come back.
                BASS_ChannelSetPosition(stream, 8 * 40000, BASS_POS_BYTE);
                PullAll(stream, static_cast<int>(info.chans), size_t(kFrames) * 4);
                BASS_StreamFree(stream);
            } else {
                // A refusal is fine as long as it gives a reason.
                EXPECT_NE(BASS_ErrorGetCode(), 0);
            }
            std::remove(path.c_str());
        }
    }
}

TEST(Decode, FailuresGiveTheirCodes)
{
    EXPECT_EQ(Open("/nonexistent/file.flac"), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
    EXPECT_EQ(Open(AudioFixtures::Dir()), 0u); // a folder
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);

    const std::string garbage = AudioFixtures::Dir() + "/garbage.bin";
    {
        // The inner scope closes the file, so that its contents are on disk before it is opened
        // below.
        std::ofstream out(garbage, std::ios::binary);
        for (int i = 0; i < 50000; ++i) {
            // A pattern that repeats every 251 bytes and matches no audio format's signature.
            out.put(static_cast<char>((i * 7919) % 251));
        }
    }
    EXPECT_EQ(Open(garbage), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    // Ogg Opus is left to the add-ons; with none loaded it is not a format.
    EXPECT_EQ(Open(Fixture(Format::Opus)), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    // Only decode streams are made.
    EXPECT_EQ(Open(Fixture(Format::Flac), BASS_SAMPLE_FLOAT), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DECODE);
}

// Formats read through slow callbacks and compared with the same file opened by its path.
class UserFileDecode : public ::testing::TestWithParam<Format> { };

TEST_P(UserFileDecode, BlockingSmallReadsGiveTheSameAudio)
{
    const std::string path = Fixture(GetParam());
    const HSTREAM direct = Open(path);
    ASSERT_NE(direct, 0u);
    const auto expected = PullAll(direct, kChans);

    // Declared before the stream and freed after it, because the callbacks use it as long as the
    // stream lives.
    TrickleReader reader(ReadBytes(path));
    const BASS_FILEPROCS procs = TrickleReader::Procs();
    const HSTREAM stream
        = BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, BASS_ASYNCFILE | kDecodeFloat, &procs, &reader);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    // Ogg keeps its length at its end, which is not read while probing a
    // download: until the end is decoded the length is an estimate.
    if (GetParam() != Format::Vorbis) {
        EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(kFrames) * 8);
    }
    const auto got = PullAll(stream, kChans, 50'000'000, 4096);
    // Holds for Vorbis as well now: the decode has reached the end and replaced the estimate.
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(kFrames) * 8);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    // Seeks through the procedures land where seeks in the file land.
    for (QWORD frame : {30000ull, 1000ull, 60000ull}) {
        // Both streams seek to the same frame and are read side by side; 512 floats are 256
        // frames.
        ASSERT_TRUE(BASS_ChannelSetPosition(stream, frame * 8, BASS_POS_BYTE));
        ASSERT_TRUE(BASS_ChannelSetPosition(direct, frame * 8, BASS_POS_BYTE));
        float fromFile[512];
        float fromProcs[512];
        ASSERT_EQ(BASS_ChannelGetData(direct, fromFile, sizeof(fromFile)), sizeof(fromFile));
        ASSERT_EQ(BASS_ChannelGetData(stream, fromProcs, sizeof(fromProcs)), sizeof(fromProcs));
        EXPECT_EQ(std::memcmp(fromFile, fromProcs, sizeof(fromFile)), 0) << frame;
    }
    // Neither the end nor the seeks closed the file, which has to stay open as long as a seek may
    // still come.
    EXPECT_EQ(reader.closes(), 0);
    BASS_StreamFree(stream);
    EXPECT_EQ(reader.closes(), 1);
    BASS_StreamFree(direct);
}

INSTANTIATE_TEST_SUITE_P(Formats, UserFileDecode,
    ::testing::Values(Format::Flac, Format::Mp3, Format::AacM4a, Format::Vorbis),
    [](const auto& info) { return std::string(AudioFixtures::Name(info.param)); });

// Every format that opens from a path opens the same way through seekable
// file procedures, whatever the size of their reads (Musepack SV8 jumps to
// its seek table while it reads its header).
class ProcedureOpen : public ::testing::TestWithParam<Format> { };

TEST_P(ProcedureOpen, GivesWhatThePathGivesWhateverTheReadSize)
{
    // Ten seconds: a seek table far enough from the header.
    const std::string path = AudioFixtures::Make(GetParam(), kRate, kChans, kRate * 10);
    ASSERT_FALSE(path.empty());
    const HSTREAM direct = Open(path);
    ASSERT_NE(direct, 0u);
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(direct, &info));
    const auto expected = PullAll(direct, int(info.chans));
    // Asked after the full decode, so it is the final length that the other stream is held to
    // after its own decode.
    const QWORD length = BASS_ChannelGetLength(direct, BASS_POS_BYTE);
    BASS_StreamFree(direct);
    const auto bytes = ReadBytes(path);
    // One byte a call splits every header field over several reads; 65536 is more than arrives in
    // one round, so at first the arrival sets the size and not the limit.
    for (size_t maxRead : {size_t(1), size_t(777), size_t(65536)}) {
        SCOPED_TRACE(maxRead);
        // A fresh reader for each size: its position and the bytes that have arrived start again
        // from zero.
        TrickleReader reader(bytes, maxRead);
        const BASS_FILEPROCS procs = TrickleReader::Procs();
        const HSTREAM stream = BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, kDecodeFloat, &procs, &reader);
        ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
        const auto got = PullAll(stream, int(info.chans));
        EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), length);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
        BASS_StreamFree(stream);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ProcedureOpen,
    ::testing::Values(Format::Wav16, Format::Aiff, Format::Flac, Format::Mp3, Format::Mp2, Format::Vorbis,
        Format::AacM4a, Format::AacAdts, Format::AlacM4a, Format::Musepack, Format::Dsf),
    [](const auto& info) { return std::string(AudioFixtures::Name(info.param)); });

namespace {

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Appends a number in groups of 7 bits, highest group first, with the top bit set on each byte but
// the last: 300 becomes 82 2C. Zero still gives one byte, and ten groups are enough for 64 bits.
void PutVarlen(std::vector<unsigned char>& out, uint64_t value)
{
    unsigned char groups[10];
    int n = 0;
    do {
        groups[n++] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 0) {
        --n;
        out.push_back(static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0)));
    }
}

// Reads such a number and moves the position behind it: 82 2C gives 2 × 128 + 44 = 300. Returns
// false when the bytes run out or nine of them, 63 bits, hold no last byte; the position has moved
// by then too.
bool GetVarlen(const std::vector<unsigned char>& bytes, size_t& at, uint64_t& value)
{
    value = 0;
    for (int i = 0; i < 9 && at < bytes.size(); ++i) {
        const unsigned char b = bytes[at++];
        value = (value << 7) | (b & 0x7F);
        if (!(b & 0x80)) {
            return true;
        }
    }
    return false;
}

// A Musepack SV8 file whose stream header claims `samples` and `silence`.
std::vector<unsigned char> WithMusepackCounts(
    std::vector<unsigned char> bytes, uint64_t samples, uint64_t silence)
{
    // Starts behind the four-byte file signature, at the first packet.
    size_t at = 4;
    while (at + 3 < bytes.size()) {
        const size_t packet = at;
        const bool header = bytes[at] == 'S' && bytes[at + 1] == 'H';
        at += 2;
        uint64_t size = 0;
        // The size includes the two key bytes and at least one byte of its own, so less than 3 is
        // not a packet, and following it might not move the walk forward.
        if (!GetVarlen(bytes, at, size) || size < 3) {
            break;
        }
        if (!header) {
            // Sizes count from the start of the packet, not from the payload.
            at = packet + size;
            continue;
        }
        size_t field = at + 5; // CRC and version
        uint64_t oldSamples = 0;
        uint64_t oldSilence = 0;
        // The old counts are read just to learn where they end, as their width in bytes depends on
        // their values.
        GetVarlen(bytes, field, oldSamples);
        GetVarlen(bytes, field, oldSilence);
        // The new payload is the five leading bytes as they were, the two new counts, and whatever
        // followed the old ones.
        std::vector<unsigned char> payload(bytes.begin() + long(at), bytes.begin() + long(at + 5));
        PutVarlen(payload, samples);
        PutVarlen(payload, silence);
        payload.insert(payload.end(), bytes.begin() + long(field), bytes.begin() + long(packet + size));
        // The size counts the key and itself; two bytes of it are enough here.
        std::vector<unsigned char> rebuilt = {'S', 'H'};
        // Two key bytes, two size bytes and the payload. Two bytes of size reach up to 16383; a
        // total of 30 is written as 80 1E.
        const uint64_t total = 2 + 2 + payload.size();
        rebuilt.push_back(static_cast<unsigned char>(0x80 | (total >> 7)));
        rebuilt.push_back(static_cast<unsigned char>(total & 0x7F));
        rebuilt.insert(rebuilt.end(), payload.begin(), payload.end());
        // Removed and inserted rather than overwritten, because the new counts may take more bytes
        // than the old.
        bytes.erase(bytes.begin() + long(packet), bytes.begin() + long(packet + size));
        bytes.insert(bytes.begin() + long(packet), rebuilt.begin(), rebuilt.end());
        return bytes;
    }
    // Fails the test and hands back the bytes unchanged.
    ADD_FAILURE() << "no stream header";
    return bytes;
}

} // namespace

// A header's length that the decode does not reach is replaced by what the
// decode gave once it has ended.
TEST(Decode, LengthsTheDecodeFallsShortOfAreCorrectedAtTheEnd)
{
    // MP4 with its index first, so that a cut file still opens.
    const std::string m4a = AudioFixtures::Dir() + "/faststart_" + std::to_string(::getpid()) + ".m4a";
    ASSERT_TRUE(
        AudioFixtures::Run("ffmpeg -nostdin -v error -y -i " + AudioFixtures::Quote(Fixture(Format::AacM4a))
            + " -c copy -movflags +faststart " + AudioFixtures::Quote(m4a)));
    for (const std::string& file :
        {m4a, Fixture(Format::Mp3), Fixture(Format::Musepack), Fixture(Format::Dsf)}) {
        SCOPED_TRACE(file);
        auto bytes = ReadBytes(file);
        // Keeps the first 60 %: the header still promises the full length, but the audio stops
        // before it.
        bytes.resize(bytes.size() * 6 / 10);
        const std::string cut = AudioFixtures::Dir() + "/cut_" + std::to_string(::getpid());
        WriteBytes(cut, bytes);
        const HSTREAM stream = Open(cut);
        ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
        BASS_CHANNELINFO info;
        BASS_ChannelGetInfo(stream, &info);
        // Asked before the first pull, while the header is all there is to go by.
        const QWORD claimed = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
        const auto pcm = PullAll(stream, int(info.chans));
        const QWORD decoded = QWORD(pcm.size()) * sizeof(float);
        // Makes sure that the cut took audio away; otherwise the check after it would prove
        // nothing.
        EXPECT_LT(decoded, claimed);
        EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), decoded);
        BASS_StreamFree(stream);
        std::remove(cut.c_str());
    }
    std::remove(m4a.c_str());
}

// Sample counts whose byte length cannot be given are refused, never wrapped
// (2^61 Musepack samples were 0 bytes, a maximal DSF count 2^64 - 8), and a
// count that would overflow the gapless arithmetic is no count either.
TEST(Decode, LengthsThatCannotFitAreRefused)
{
    const auto musepack = ReadBytes(Fixture(Format::Musepack));
    auto dsf = ReadBytes(Fixture(Format::Dsf));
    // Bytes 64 to 71 of a DSF file hold the sample count of a channel; this sets it to the largest
    // 64-bit value.
    for (int i = 0; i < 8; ++i) {
        dsf[64 + size_t(i)] = 0xFF;
    }
    // In the first, 2^61 frames of 8 bytes are 2^64 and would wrap to 0. In the second, samples
    // less silence is just 99, so a check of the difference alone would miss how large the counts
    // are.
    const std::vector<std::vector<unsigned char>> files = {WithMusepackCounts(musepack, uint64_t(1) << 61, 0),
        WithMusepackCounts(musepack, (uint64_t(1) << 63) - 1, (uint64_t(1) << 63) - 100), dsf};
    int n = 0;
    for (const auto& bytes : files) {
        SCOPED_TRACE(n);
        const std::string path
            = AudioFixtures::Dir() + "/huge_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
        WriteBytes(path, bytes);
        const HSTREAM stream = Open(path);
        // The name can go while the stream is open: on POSIX systems the data stays readable until
        // the file is closed.
        std::remove(path.c_str());
        // Refusing the file and opening it without the impossible length are both accepted; a
        // refusal has to carry an error code.
        if (stream == 0) {
            EXPECT_NE(BASS_ErrorGetCode(), BASS_OK);
            continue;
        }
        BASS_CHANNELINFO info;
        BASS_ChannelGetInfo(stream, &info);
        // Unknown until the end, or a length a file of this size can have.
        const QWORD before = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
        if (before != ~QWORD(0)) {
            EXPECT_GT(before, 0u);
            EXPECT_LT(before, QWORD(1) << 40);
        }
        // Wherever the length stood at the start, after the decode it has to equal the bytes that
        // really came out.
        const auto pcm = PullAll(stream, int(info.chans), size_t(kFrames) * 64);
        EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(pcm.size()) * sizeof(float));
        BASS_StreamFree(stream);
    }
}

// DSF keeps its bits in blocks of 4096 bytes a channel: a header that claims
// one-byte blocks (every output sample a packet, decoded slower than it
// plays) is refused.
TEST(Decode, DsfWithTinyBlocksIsRefused)
{
    auto bytes = ReadBytes(Fixture(Format::Dsf));
    // Fatal, since the writes below go up to byte 75.
    ASSERT_GT(bytes.size(), 80u);
    // Bytes 72 to 75 hold the block size for each channel, low byte first, so this makes it 1.
    bytes[72] = 1;
    bytes[73] = bytes[74] = bytes[75] = 0;
    const std::string path = AudioFixtures::Dir() + "/tiny_blocks_" + std::to_string(::getpid()) + ".dsf";
    WriteBytes(path, bytes);
    EXPECT_EQ(Open(path), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    std::remove(path.c_str());
}

// A header's sample rate no recording has is refused when the file opens:
// played, a 1 Hz second of samples would last a day.
TEST(Decode, AbsurdSampleRatesAreRefused)
{
    // The same one second of samples is written under each rate; only the rate in the header
    // differs.
    const auto samples = AudioFixtures::Signal(kRate, 1, kRate);
    struct Case {
        int rate;
        bool opens;
    };
    // Both limits are tested from either side: 1000 and 1000000 still open, 999 and 1000001 do
    // not.
    for (const Case& c : {Case {1, false}, Case {999, false}, Case {1000, true}, Case {1000000, true},
             Case {1000001, false}, Case {2000000, false}}) {
        SCOPED_TRACE(c.rate);
        const std::string path = AudioFixtures::Dir() + "/rate_" + std::to_string(::getpid()) + ".wav";
        ASSERT_TRUE(AudioFixtures::WriteWav(path, samples, c.rate, 1, 16));
        const HSTREAM stream = Open(path);
        std::remove(path.c_str());
        EXPECT_EQ(stream != 0, c.opens);
        if (stream) {
            BASS_StreamFree(stream);
        } else {
            // A different code from that for unknown files: the format was recognised, its rate
            // was not accepted.
            EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FORMAT);
        }
    }
}

TEST(Decode, UserFileProceduresCloseOnceWhenCreationFails)
{
    // Bytes of no format, long enough to arrive in several rounds, so the refusal comes while the
    // feeder may still be running.
    TrickleReader reader(std::vector<unsigned char>(20000, 0x55));
    const BASS_FILEPROCS procs = TrickleReader::Procs();
    EXPECT_EQ(BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, kDecodeFloat, &procs, &reader), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    // The layer closes the file when the creation fails, and just once, although there is no
    // handle to free.
    EXPECT_EQ(reader.closes(), 1);
}
