// Loudness ramp texts (from the host's item JSON) through the parser and the
// overlap computation of two items.
#include "media/MediaItem.h"
#include "media/RampElement.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Ramp ramp = ParseRamp(text);
    for (const auto& element : ramp) {
        if (!std::isfinite(element->db) || !std::isfinite(element->time) || element->time < 0.0f)
            std::abort();
    }
    for (float loudness : {-16.0f, -40.0f, 0.0f, -1e30f, 1e30f, NAN})
        (void)ComputeTimeForLoudness(ramp, loudness);

    // The first half as the end ramp of one item, the rest as the start ramp
    // of the next; the gains come from the text's first bytes.
    auto source = std::make_shared<MediaSource>(
        "server://fuzz/", "", "", std::vector<std::shared_ptr<NetworkConnection>> {});
    auto previous = std::make_shared<MediaItem>(
        source, std::vector<std::shared_ptr<MediaPart>> {}, "a", "", "1", 0, -1, 0);
    auto next = std::make_shared<MediaItem>(
        source, std::vector<std::shared_ptr<MediaPart>> {}, "b", "", "2", 0, -1, 0);
    previous->endRamp = text.substr(0, text.size() / 2);
    next->startRamp = text.substr(text.size() / 2);
    if (size >= 2) {
        previous->gain = static_cast<float>(static_cast<int8_t>(data[0]));
        next->gain = data[1] == 0x7f ? NAN : static_cast<float>(static_cast<int8_t>(data[1]));
    }
    int overlap = -1;
    int rampIn = -1;
    MediaItem::ComputeOverlap(previous, next, overlap, rampIn);
    if (overlap != -1 && (overlap < 0 || overlap > 15000 || rampIn < 0 || rampIn > 15000))
        std::abort();
    return 0;
}
