// The child half of the crash tests: a process of its own that works on the
// cache until it is killed (or kills itself at a chosen moment). Started by
// the crash tests with the cache folder in XDG_CACHE_HOME; not a test itself.
//
//   cache_crash_child cache <server url>   caches "crash" from <url>/slow until killed
//   cache_crash_child reset                opens "reset" for a 320 kbps part and dies
//                                          inside its first append, between the bytes
//                                          and the metadata

#include "cache/CachingFileReader.h"
#include "cache/DiskCacheFile.h"
#include "cache/DiskCacheManager.h"
#include "core/Settings.h"
#include "media/MediaPart.h"
#include "network/NetworkConnection.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

void KillSelf()
{
    raise(SIGKILL);
}

std::shared_ptr<MediaPart> Part(const std::string& endpoint, int bitrate)
{
    return std::make_shared<MediaPart>(endpoint, bitrate, "mp3", "mp3", 44100, 2, false);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    DiskCacheManager::Get().setSettings(std::make_shared<Settings>());
    const std::string mode = argv[1];
    if (mode == "cache" && argc == 3) {
        auto reader = std::make_shared<CachingFileReader>(nullptr, "crash", Part("/slow", 320),
            std::vector<std::shared_ptr<NetworkConnection>> {
                std::make_shared<NetworkConnection>(argv[2], true, false)},
            0);
        reader->open(0);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (mode == "reset") {
        DiskCacheFile entry("reset", Part("/p", 320), 0);
        DiskCacheFile::SetAfterAppendHookForTesting(&KillSelf);
        const std::string bytes(65536, 'n');
        entry.write(bytes.data(), bytes.size());
        return 3; // not reached
    }
    return 2;
}
