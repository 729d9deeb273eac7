/*
 * Offers the disk cache to the host as C functions that forward to the DiskCacheManager singleton.
 * GuardedExport turns an exception into a log line and a fallback result. A NULL text is logged
 * too and gives the same result as a failure: 0, or PromoteFailed for a promotion.
 */
#include "api/HostApiArguments.h"
#include "api/HostApiGuard.h"
#include "api/HostApiJson.h"
#include "api/tavrin.h"
#include "cache/DiskCacheManager.h"

#include <cstdint>
#include <string>
#include <vector>

// The disk cache and the host's offline storage. None of these creates the
// player: the cache manager is a singleton of its own.

extern "C" TAVRIN_EXPORT void tavrin_clear_cache(void)
{
    GuardedExport("tavrin_clear_cache", [] { DiskCacheManager::Get().resetCache(); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_cache_max_size(int megabytes)
{
    GuardedExport("tavrin_set_cache_max_size", [&] {
        // Widened with its sign a negative size would read as a limit of
        // billions of terabytes, so it is refused instead.
        if (RequireNonNegative("tavrin_set_cache_max_size", megabytes)) {
            // The number is passed on unscaled: 512 arrives as 512, and 0 is let through as well.
            DiskCacheManager::Get().setCacheMaxSize(static_cast<uint64_t>(megabytes));
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_offline_media_paths(const char* foldersJson)
{
    GuardedExport("tavrin_set_offline_media_paths", [&] {
        if (!RequireText("tavrin_set_offline_media_paths", foldersJson)) {
            return;
        }
        std::vector<std::string> folders;
        // Anything but a JSON array keeps the present folders. An empty array is passed on, and
        // elements that are not strings are skipped.
        if (ReadTextArray(foldersJson, folders)) {
            DiskCacheManager::Get().setOfflinePaths(folders);
        }
    });
}

extern "C" TAVRIN_EXPORT int tavrin_assimilate_offline_media_file(const char* uuid, const char* cachePath)
{
    return GuardedExport("tavrin_assimilate_offline_media_file", 0, [&] {
        const char* name = "tavrin_assimilate_offline_media_file";
        // The test stops at the first NULL, so two missing texts give one log line.
        if (!RequireText(name, uuid) || !RequireText(name, cachePath)) {
            return 0;
        }
        uint64_t bitrate = 0;
        // The bitrate stays here; the host learns only success or failure.
        return DiskCacheManager::Get().assimilateOfflineMediaFile(uuid, cachePath, bitrate) ? 1 : 0;
    });
}

extern "C" TAVRIN_EXPORT int tavrin_promote_cached_media_file(const char* uuid, const char* destination)
{
    return GuardedExport(
        "tavrin_promote_cached_media_file", static_cast<int>(DiskCacheManager::PromoteFailed), [&] {
            const char* name = "tavrin_promote_cached_media_file";
            if (!RequireText(name, uuid) || !RequireText(name, destination)) {
                // The cast is needed because a lambda without a declared return type must return
                // the same type everywhere, here int.
                return static_cast<int>(DiskCacheManager::PromoteFailed);
            }
            return DiskCacheManager::Get().promoteCachedMediaFile(uuid, destination);
        });
}

extern "C" TAVRIN_EXPORT int tavrin_hard_link_file(const char* source, const char* destination)
{
    return GuardedExport("tavrin_hard_link_file", 0, [&] {
        const char* name = "tavrin_hard_link_file";
        if (!RequireText(name, source) || !RequireText(name, destination)) {
            return 0;
        }
        // A refused argument, an exception and a false from tryHardLink all reach the host as 0.
        return DiskCacheManager::Get().tryHardLink(source, destination) ? 1 : 0;
    });
}

extern "C" TAVRIN_EXPORT int tavrin_offline_filesystem_supports_hardlinks(void)
{
    // If the question itself throws, the answer is 0, as for a filesystem without hard links.
    return GuardedExport("tavrin_offline_filesystem_supports_hardlinks", 0,
        [] { return DiskCacheManager::Get().offlineFilesystemSupportsHardLinks() ? 1 : 0; });
}
