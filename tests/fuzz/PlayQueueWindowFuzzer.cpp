// The server's play-queue window answer: parsed into items, and each item's
// part chosen as the pre-cache does (direct play or a transcode URL).
#include "core/Settings.h"
#include "media/MediaItem.h"
#include "media/PlayQueue.h"
#include "tests/fuzz/FuzzSupport.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto settings = std::make_shared<Settings>();
    const auto items = PlayQueue::ParseWindow(AsText(data, size), "server://fuzz-queue/");
    for (const auto& item : items) {
        FUZZ_CHECK(item && item->source);
        for (const auto& part : item->parts) {
            // Server data names paths on the server only.
            FUZZ_CHECK(part && (part->endpoint.empty() || part->endpoint[0] == '/'));
        }
        for (int threshold : {0, 320}) {
            bool transcoded = false;
            const auto part = item->selectPart(settings, threshold, false, transcoded);
            FUZZ_CHECK(part);
        }
        (void)PlayQueue::NormalizeIdentifier(item->source->source);
    }
    return 0;
}
