#pragma once

#include "media/MediaItem.h"
#include "media/MediaPart.h"
#include "media/MediaSource.h"
#include "tests/support/AudioFixtures.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// What the player benchmarks play: FLAC tones made once in the fixtures'
// folder, and local items of them, at 44.1 kHz stereo.
namespace BenchPlayerItems {

inline constexpr int kRate = 44100;

// A FLAC whose 441 Hz tone sounds only from `loudFrom` to `loudTo` seconds
// (digital silence elsewhere), made once under `name`. Several benchmark
// processes may make it at once: each writes a file of its own and renames it.
inline std::string MakeFlac(const std::string& name, double seconds, double loudFrom, double loudTo)
{
    const std::string flac = AudioFixtures::Dir() + "/bench-player-" + name + ".flac";
    if (std::filesystem::exists(flac))
        return flac;
    const int frames = int(seconds * kRate);
    std::vector<float> samples = AudioFixtures::Sine(kRate, 2, frames, 441.0, 0.5);
    for (int f = 0; f < frames; ++f) {
        const double t = double(f) / kRate;
        if (t < loudFrom || t >= loudTo) {
            samples[size_t(f) * 2] = 0.0f;
            samples[size_t(f) * 2 + 1] = 0.0f;
        }
    }
    const std::string wav = flac + "." + std::to_string(getpid()) + ".wav";
    AudioFixtures::WriteWav(wav, samples, kRate, 2, 16);
    const std::string temp = flac + "." + std::to_string(getpid());
    AudioFixtures::Run("flac -s -f -o " + AudioFixtures::Quote(temp) + " " + AudioFixtures::Quote(wav));
    std::filesystem::remove(wav);
    std::error_code ignored;
    std::filesystem::rename(temp, flac, ignored);
    return flac;
}

// A queue item of a local FLAC made above.
inline std::shared_ptr<MediaItem> LocalItem(const std::string& id, const std::string& path, int durationMs)
{
    auto source = std::make_shared<MediaSource>(
        "server://bench", "", "1.0", std::vector<std::shared_ptr<NetworkConnection>> {});
    auto part = std::make_shared<MediaPart>("file://" + path, 900, "flac", "flac", kRate, 2, false);
    auto item = std::make_shared<MediaItem>(
        source, std::vector<std::shared_ptr<MediaPart>> {part}, id, "/key/" + id, "rk-" + id, 0, -1, 0);
    item->duration = durationMs;
    item->gain = std::nanf("");
    return item;
}

} // namespace BenchPlayerItems
