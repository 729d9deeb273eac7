#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Audio fixtures for tests: test signals, WAVE and DSF writers, encoded files
// made with Debian's encoders, and FFmpeg's own decode of a file for
// comparison. Encoded files are cached in a folder under the system's temp
// folder, so the many test processes of a run make each file once.
class AudioFixtures {
public:
    enum class Format {
        Wav16,
        Wav24,
        WavFloat,
        Aiff,
        Flac,
        Flac24,
        Mp3,
        Mp2,
        Vorbis,
        AacM4a,
        AacAdts,
        AlacM4a,
        Musepack,
        Opus,
        Dsf,
    };

    // The folder fixtures are written to (made on first use).
    static const std::string& Dir();

    // The test signal: channel c is a sine of 441 × (c + 1) Hz (swapped
    // channels show) with a slow amplitude wobble, plus a quiet sweep shared
    // by all channels, so that a gap, a repeated block or a shift shows.
    static std::vector<float> Signal(int rate, int chans, int frames);
    static std::vector<float> Sine(int rate, int chans, int frames, double hz, double amplitude);
    // Frames firstFrame .. firstFrame + frames - 1 whose samples count up
    // (left k, right -k, in steps of 2^-16), so that a lost, repeated or
    // reordered frame shows in the output.
    static std::vector<float> Counting(int firstFrame, int frames, int chans);

    // 16- or 24-bit integer or 32-bit float (bits = 32) WAVE.
    static bool WriteWav(
        const std::string& path, const std::vector<float>& samples, int rate, int chans, int bits);
    // A DSF (DSD64, 2822400 Hz, 1 bit) of a sine at `hz`, made with a
    // first-order sigma-delta modulator.
    static bool WriteDsf(const std::string& path, int chans, double seconds, double hz);

    // The file of the test signal in `format` (`frames` at `rate`), made if
    // it is not there yet; "" when the encoder failed.
    static std::string Make(Format format, int rate, int chans, int frames);
    static const char* Name(Format format);

    // FFmpeg's own decode of the file as interleaved float (its native
    // channels and rate); empty on failure.
    static std::vector<float> FfmpegDecode(const std::string& path);

    // Makes good the checksum of the Ogg page at `page` after its header was
    // changed (CRC-32, polynomial 0x04C11DB7, over the page with the field
    // zeroed); false when no whole page is there.
    static bool FixOggPageChecksum(unsigned char* bytes, size_t size, size_t page);

    // Runs a shell command line; true on exit status 0.
    static bool Run(const std::string& command);
    // `text` in single quotes for the shell.
    static std::string Quote(const std::string& text);
};
