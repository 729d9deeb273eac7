// Makes the seeds of the decoder harnesses: the test signal, a twentieth of a
// second long, in every format the built-in decoders and the Opus add-on read.
// Usage: make_audio_seeds FOLDER [FORMAT...] (FORMAT as AudioFixtures names it)
#include "tests/support/AudioFixtures.h"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [FORMAT...]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    using Format = AudioFixtures::Format;
    const Format formats[] = {Format::Wav16, Format::Wav24, Format::WavFloat, Format::Aiff, Format::Flac,
        Format::Flac24, Format::Mp3, Format::Mp2, Format::Vorbis, Format::AacM4a, Format::AacAdts,
        Format::AlacM4a, Format::Musepack, Format::Opus, Format::Dsf};
    int made = 0;
    for (Format format : formats) {
        bool wanted = argc == 2;
        for (int i = 2; i < argc; ++i)
            wanted = wanted || std::string(argv[i]) == AudioFixtures::Name(format);
        if (!wanted)
            continue;
        const bool mono = format == Format::Mp3 || format == Format::Flac;
        const int rate = format == Format::Opus ? 48000 : 44100;
        // DSD holds 64 bits for every sample of the others: a shorter one.
        const int frames = format == Format::Dsf ? rate / 100 : rate / 20;
        const std::string path = AudioFixtures::Make(format, rate, mono ? 1 : 2, frames);
        if (path.empty()) {
            std::fprintf(
                stderr, "make_audio_seeds: no %s seed (its encoder failed)\n", AudioFixtures::Name(format));
            continue;
        }
        if (format == Format::Opus) {
            // A surround file too, whose channels the decoder reorders.
            const std::string surround = AudioFixtures::Make(format, rate, 6, frames);
            std::error_code ignored;
            if (!surround.empty())
                std::filesystem::copy_file(surround, folder / "opus-6ch.opus",
                    std::filesystem::copy_options::overwrite_existing, ignored);
        }
        std::error_code error;
        const auto target = folder
            / (std::string(AudioFixtures::Name(format)) + std::filesystem::path(path).extension().string());
        std::filesystem::copy_file(path, target, std::filesystem::copy_options::overwrite_existing, error);
        made += error ? 0 : 1;
    }
    std::printf("make_audio_seeds: %d seeds in %s\n", made, folder.c_str());
    return made > 0 ? 0 : 1;
}
