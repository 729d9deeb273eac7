/*
 * Builds audio test material: sample vectors computed from formulas, WAV and DSF files written
 * byte by byte, and compressed files made by command-line encoders. Files live in one per-user
 * temp folder and are named after format, rate, channels and frame count, so a request that was
 * met before returns the existing file. New files are written under a temporary name holding the
 * process id and then renamed, so a reader does not meet a half-written one under the final name.
 * Failures come back as false, an empty string or an empty vector.
 */
#include "tests/support/AudioFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <unistd.h>

namespace {

// Bump when the signal or the encoder settings change, so cached files are
// made again.
constexpr const char* kFixtureVersion = "v3";

// Appends the low 16 bits, low byte first, whatever the host's byte order; higher bits are
// dropped. 0xFFFE is written as FE FF.
void Put16(std::vector<unsigned char>& out, uint32_t value)
{
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}

// Low half first, so 0x12345678 becomes 78 56 34 12.
void Put32(std::vector<unsigned char>& out, uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

void Put64(std::vector<unsigned char>& out, uint64_t value)
{
    Put32(out, static_cast<uint32_t>(value));
    Put32(out, static_cast<uint32_t>(value >> 32));
}

bool WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes)
{
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            return false;
        }
    }
    // The error_code overload reports a failed rename through the return value instead of
    // throwing.
    std::error_code error;
    std::filesystem::rename(temp, path, error);
    return !error;
}

} // namespace

const std::string& AudioFixtures::Dir()
{
    // Built on the first call and kept until the process exits, so the returned reference stays
    // valid and the folder is created once per process. Version and user id are part of the name:
    // a version bump starts with an empty folder, and users do not share one.
    static const std::string dir = [] {
        const auto path = std::filesystem::temp_directory_path()
            / (std::string("tavrin-audio-fixtures-") + kFixtureVersion + "-" + std::to_string(::getuid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return dir;
}

// Interleaved samples. Channel c carries a tone of 441 * (c + 1) Hz, so swapped channels show,
// while the sweep is the same in all of them. The peak is at most 0.4 * 1.0 + 0.1 = 0.5, which
// leaves the integer formats room without clipping.
std::vector<float> AudioFixtures::Signal(int rate, int chans, int frames)
{
    std::vector<float> out(static_cast<size_t>(frames) * chans);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double wobble = 0.8 + 0.2 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
        // A quiet sweep from 100 Hz upwards makes every stretch unlike every
        // other, so a shift of any size shows.
        const double sweep = 0.1 * std::sin(2.0 * std::numbers::pi * (100.0 + 500.0 * t) * t);
        for (int c = 0; c < chans; ++c) {
            out[static_cast<size_t>(i) * chans + c] = static_cast<float>(
                0.4 * wobble * std::sin(2.0 * std::numbers::pi * 441.0 * (c + 1) * t) + sweep);
        }
    }
    return out;
}

std::vector<float> AudioFixtures::Sine(int rate, int chans, int frames, double hz, double amplitude)
{
    std::vector<float> out(static_cast<size_t>(frames) * chans);
    for (int i = 0; i < frames; ++i) {
        const float value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate));
        for (int c = 0; c < chans; ++c) {
            out[static_cast<size_t>(i) * chans + c] = value;
        }
    }
    return out;
}

// Each frame holds its own 1-based number divided by 65536, negated in odd channels. Frame 0 gives
// 1/65536 and -1/65536, so no counted frame looks like silence. A second call whose firstFrame is
// the first call's end continues the sequence without a break.
std::vector<float> AudioFixtures::Counting(int firstFrame, int frames, int chans)
{
    std::vector<float> samples(static_cast<size_t>(frames) * chans);
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < chans; ++c) {
            samples[static_cast<size_t>(f) * chans + c]
                = static_cast<float>(firstFrame + f + 1) / 65536.0f * (c % 2 ? -1.0f : 1.0f);
        }
    }
    return samples;
}

// Takes interleaved samples and writes 16- or 24-bit integers or, for 32 bits, floats.
bool AudioFixtures::WriteWav(
    const std::string& path, const std::vector<float>& samples, int rate, int chans, int bits)
{
    const int bytesPerSample = bits / 8;
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * bytesPerSample);
    // More than two channels need the extensible format with a channel mask
    // (the WAVE order: FL FR FC LFE BL BR, then side channels).
    const bool extensible = chans > 2;
    // Indexed by channel count; each mask has as many bits set as there are channels, for example
    // 0x33 for four.
    static const uint32_t kMasks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    // Format code 3 is IEEE float, 1 is integer PCM.
    const uint32_t format = bits == 32 ? 3 : 1;
    std::vector<unsigned char> out;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 8 + 16 for the format chunk and 8
    // for the data header make 36. The extensible format chunk is 24 bytes longer, hence 60.
    Put32(out, (extensible ? 60 : 36) + dataBytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(out, extensible ? 40 : 16);
    Put16(out, extensible ? 0xFFFE : format);
    Put16(out, static_cast<uint32_t>(chans));
    Put32(out, static_cast<uint32_t>(rate));
    Put32(out, static_cast<uint32_t>(rate * chans * bytesPerSample));
    Put16(out, static_cast<uint32_t>(chans * bytesPerSample));
    Put16(out, static_cast<uint32_t>(bits));
    if (extensible) {
        // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of
        // GUID.
        Put16(out, 22);
        Put16(out, static_cast<uint32_t>(bits));
        Put32(out, chans < 9 ? kMasks[chans] : 0);
        // The sub-format GUID: the format code, then the fixed tail.
        Put32(out, format);
        out.insert(out.end(), {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    }
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Put32(out, dataBytes);
    for (float sample : samples) {
        // Floats keep their exact bit pattern and are not clamped, unlike the integer formats
        // below.
        if (bits == 32) {
            uint32_t raw;
            std::memcpy(&raw, &sample, 4);
            Put32(out, raw);
            continue;
        }
        // The scale is the same for both signs, so -1.0 in 16 bits becomes -32767, not -32768.
        // Clamping comes first, so louder samples saturate rather than wrap. 0.5 gives 16383.5,
        // which lround takes to 16384.
        const double scale = bits == 16 ? 32767.0 : 8388607.0;
        const auto value
            = static_cast<int32_t>(std::lround(std::clamp(static_cast<double>(sample), -1.0, 1.0) * scale));
        const auto raw = static_cast<uint32_t>(value);
        for (int b = 0; b < bytesPerSample; ++b) {
            out.push_back(static_cast<unsigned char>((raw >> (8 * b)) & 0xFF));
        }
    }
    return WriteFileAtomically(path, out);
}

// Writes a one-bit recording at a fixed 2.8224 MHz, with a tone of hz * (c + 1) in channel c.
bool AudioFixtures::WriteDsf(const std::string& path, int chans, double seconds, double hz)
{
    constexpr uint32_t kRate = 2822400;
    constexpr uint32_t kBlock = 4096; // bytes per channel per block
    const uint64_t samples = static_cast<uint64_t>(seconds * kRate);
    const uint64_t blocks = (samples / 8 + kBlock - 1) / kBlock;
    // 0x69 has four ones and four zeros, so padding left after the last sample averages to zero,
    // which is silence in one-bit audio.
    std::vector<std::vector<unsigned char>> bits(chans, std::vector<unsigned char>(blocks * kBlock, 0x69));
    for (int c = 0; c < chans; ++c) {
        double integrator = 0.0;
        for (uint64_t i = 0; i < samples; ++i) {
            const double x
                = 0.5 * std::sin(2.0 * std::numbers::pi * hz * (c + 1) * static_cast<double>(i) / kRate);
            // First-order sigma-delta modulation: the integrator sums the difference between the
            // input and the +1 or -1 already put out, and its sign picks the next bit. With x held
            // at 0 it goes 0, -1, 0, -1, giving bits 1, 0, 1, 0. As x stays within 0.5, the
            // integrator stays within 1.5 of zero.
            const int bit = integrator >= 0.0 ? 1 : 0;
            integrator += x - (bit ? 1.0 : -1.0);
            // Both branches must write, because the byte starts as 0x69 rather than zero.
            if (bit) {
                bits[c][i / 8] |= static_cast<unsigned char>(1u << (i % 8)); // LSB first
            } else {
                bits[c][i / 8] &= static_cast<unsigned char>(~(1u << (i % 8)));
            }
        }
    }
    const uint64_t dataBytes = blocks * kBlock * chans;
    std::vector<unsigned char> out;
    out.reserve(28 + 52 + 12 + dataBytes); // the whole file, written once
    out.insert(out.end(), {'D', 'S', 'D', ' '});
    // Chunk sizes here include their own headers: 28 for this one, 52 for the format chunk and 12
    // plus the samples for the data chunk.
    Put64(out, 28);
    Put64(out, 28 + 52 + 12 + dataBytes);
    // Offset of the metadata; zero means there is none.
    Put64(out, 0);
    out.insert(out.end(), {'f', 'm', 't', ' '});
    Put64(out, 52);
    Put32(out, 1); // version
    Put32(out, 0); // DSD raw
    Put32(out, chans == 1 ? 1 : 2); // channel type: mono or stereo
    Put32(out, static_cast<uint32_t>(chans));
    Put32(out, kRate);
    Put32(out, 1); // bits per sample: LSB first
    Put64(out, samples);
    Put32(out, kBlock);
    Put32(out, 0);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Put64(out, 12 + dataBytes);
    // Channels alternate in whole 4096-byte blocks, not byte by byte.
    for (uint64_t b = 0; b < blocks; ++b) {
        for (int c = 0; c < chans; ++c) {
            out.insert(out.end(), bits[c].begin() + static_cast<long>(b * kBlock),
                bits[c].begin() + static_cast<long>((b + 1) * kBlock));
        }
    }
    return WriteFileAtomically(path, out);
}

// The names become part of the cached file names, so they must differ from each other; formats
// sharing an extension, such as the three WAV kinds, would otherwise collide.
const char* AudioFixtures::Name(Format format)
{
    switch (format) {
    case Format::Wav16:
        return "wav16";
    case Format::Wav24:
        return "wav24";
    case Format::WavFloat:
        return "wavfloat";
    case Format::Aiff:
        return "aiff";
    case Format::Flac:
        return "flac";
    case Format::Flac24:
        return "flac24";
    case Format::Mp3:
        return "mp3";
    case Format::Mp2:
        return "mp2";
    case Format::Vorbis:
        return "vorbis";
    case Format::AacM4a:
        return "aac_m4a";
    case Format::AacAdts:
        return "aac_adts";
    case Format::AlacM4a:
        return "alac_m4a";
    case Format::Musepack:
        return "musepack";
    case Format::Opus:
        return "opus";
    case Format::Dsf:
        return "dsf";
    }
    return "unknown";
}

// Recomputes the checksum of the page starting at offset `page`, in place, so a test can alter a
// page and still have it accepted. Returns false, with the bytes untouched, when the page does not
// fit in `size`.
bool AudioFixtures::FixOggPageChecksum(unsigned char* bytes, size_t size, size_t page)
{
    if (page + 27 > size) {
        return false;
    }
    const size_t segments = bytes[page + 26];
    // Page length is the 27-byte header, the segment table and the sum of its entries: two
    // segments of 255 and 10 give 27 + 2 + 265 = 294. A table cut off by the buffer's end ends the
    // loop early and then fails the length check.
    size_t length = 27 + segments;
    for (size_t i = 0; i < segments && page + 27 + i < size; ++i) {
        length += bytes[page + 27 + i];
    }
    if (page + length > size) {
        return false;
    }
    // The checksum is defined over the page with its own field zeroed, so this must come before
    // the loop.
    std::memset(bytes + page + 22, 0, 4);
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        // Ogg's CRC runs from the top bit down, starts at zero and has no final inversion, so the
        // common zlib crc32 gives a different value.
        crc ^= uint32_t(bytes[page + i]) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    for (int i = 0; i < 4; ++i) {
        bytes[page + 22 + size_t(i)] = static_cast<unsigned char>((crc >> (8 * i)) & 0xFF);
    }
    return true;
}

// Makes one shell word. Inside single quotes only the quote itself is special, so it is closed,
// escaped and reopened: it's becomes 'it'\''s'.
std::string AudioFixtures::Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// True only for exit status 0, so a tool that is not installed counts as a failure like any other.
bool AudioFixtures::Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns the path of the fixture, or an empty string when it could not be made.
std::string AudioFixtures::Make(Format format, int rate, int chans, int frames)
{
    // Indexed by the numeric value of the format, so the order must follow the enum.
    static const char* const kExtensions[] = {"wav", "wav", "wav", "aiff", "flac", "flac", "mp3", "mp2",
        "ogg", "m4a", "aac", "m4a", "mpc", "opus", "dsf"};
    const std::string base = Dir() + "/" + Name(format) + "_" + std::to_string(rate) + "_"
        + std::to_string(chans) + "_" + std::to_string(frames);
    const std::string path = base + "." + kExtensions[static_cast<int>(format)];
    if (std::filesystem::exists(path)) {
        return path;
    }
    // Here rate and frames only set the duration: 48000 frames at 48000 Hz give one second.
    if (format == Format::Dsf) {
        return WriteDsf(path, chans, static_cast<double>(frames) / rate, 441.0) ? path : "";
    }
    const auto signal = Signal(rate, chans, frames);
    const int bits
        = format == Format::Wav24 || format == Format::Flac24 ? 24 : (format == Format::WavFloat ? 32 : 16);
    if (format == Format::Wav16 || format == Format::Wav24 || format == Format::WavFloat) {
        return WriteWav(path, signal, rate, chans, bits) ? path : "";
    }
    const std::string source = base + ".source" + std::to_string(::getpid()) + ".wav";
    if (!WriteWav(source, signal, rate, chans, bits)) {
        return "";
    }
    // The real extension stays last because ffmpeg picks the container from it.
    const std::string temp
        = base + ".tmp" + std::to_string(::getpid()) + "." + kExtensions[static_cast<int>(format)];
    const std::string in = Quote(source);
    const std::string out = Quote(temp);
    const std::string ffmpeg = "ffmpeg -nostdin -v error -y -i " + in + " ";
    std::string command;
    switch (format) {
    case Format::Aiff:
        command = ffmpeg + "-c:a pcm_s16be " + out;
        break;
    case Format::Flac:
    case Format::Flac24:
        command = "flac --silent --force -o " + out + " " + in;
        break;
    case Format::Mp3:
        command = "lame --quiet -b 192 " + in + " " + out;
        break;
    case Format::Mp2:
        command = ffmpeg + "-c:a mp2 -b:a 192k " + out;
        break;
    case Format::Vorbis:
        command = ffmpeg + "-c:a libvorbis -q:a 5 " + out;
        break;
    case Format::AacM4a:
        command = ffmpeg + "-c:a aac -b:a 160k " + out;
        break;
    case Format::AacAdts:
        command = ffmpeg + "-c:a aac -b:a 160k -f adts " + out;
        break;
    case Format::AlacM4a:
        command = ffmpeg + "-c:a alac " + out;
        break;
    case Format::Musepack:
        command = "mpcenc --silent --overwrite " + in + " " + out;
        break;
    case Format::Opus:
        command = "opusenc --quiet " + in + " " + out;
        break;
    // A format without an encoder leaves the command empty, which counts as a failure below.
    default:
        break;
    }
    const bool ok = !command.empty() && Run(command);
    std::error_code error;
    std::filesystem::remove(source, error);
    if (!ok) {
        std::filesystem::remove(temp, error);
        return "";
    }
    // A successful rename clears `error`, so a failed removal of the source above does not spoil
    // the result.
    std::filesystem::rename(temp, path, error);
    return error ? "" : path;
}

// Decodes to interleaved floats at the file's own rate and channel count, since the command asks
// for no conversion of either.
std::vector<float> AudioFixtures::FfmpegDecode(const std::string& path)
{
    const std::string command = "ffmpeg -nostdin -v error -i " + Quote(path) + " -f f32le - 2>/dev/null";
    std::vector<float> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    std::vector<char> bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    // The exit status is known only here; a failed decode discards whatever samples had already
    // arrived.
    if (::pclose(pipe) != 0) {
        return {};
    }
    // The division drops an incomplete sample at the end.
    out.resize(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}
