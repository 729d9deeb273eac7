#pragma once

#include "core/Mutex.h"

#include <map>
#include <memory>

class CachingFileReader;

// What the audio library's file procedures are given for a stream read from a
// caching reader. The procedures look their context up in a registry of live
// contexts by the raw address they get, so a call that comes after the stream
// is gone finds nothing and touches nothing.
class BassFileContext {
public:
    explicit BassFileContext(const std::shared_ptr<CachingFileReader>& reader);
    ~BassFileContext();
    BassFileContext(const BassFileContext&) = delete;
    BassFileContext& operator=(const BassFileContext&) = delete;

    // A new context, registered.
    static std::shared_ptr<BassFileContext> Create(const std::shared_ptr<CachingFileReader>& reader);
    // Unregisters the context; an unknown (or null) address is ignored, so a
    // second call is harmless. When the registry held the last reference the
    // context is destroyed here, which closes its reader.
    static void Destroy(BassFileContext* context);
    // The registered context at that address, or null.
    static std::shared_ptr<BassFileContext> Find(void* user);
    static size_t NumberLive();

    std::shared_ptr<CachingFileReader> reader();
    // Closes the reader and lets go of it.
    void close();
    bool closed();

private:
    std::shared_ptr<CachingFileReader> m_reader GUARDED_BY(m_mutex);
    bool m_closed GUARDED_BY(m_mutex) = false;
    Mutex m_mutex;

    // Never destroyed, so late procedure calls at process exit still find a
    // registry.
    static std::map<void*, std::shared_ptr<BassFileContext>>& LiveContexts() REQUIRES(GlobalMutex());
    static Mutex& GlobalMutex();
};
