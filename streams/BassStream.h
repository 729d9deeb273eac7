#pragma once

#include "platform/audio/bass.h"
#include "streams/AudioStream.h"

#include <memory>

class BassFileContext;

// The file procedures over a caching reader; `user` is the raw address of a
// BassFileContext. They run on the thread that pulls the stream (or inside
// its creation) and may block there on the reader.
void BassCachingNetworkFileClose(void* user);
QWORD BassCachingNetworkLen(void* user);
DWORD BassCachingNetworkRead(void* buffer, DWORD length, void* user);
BOOL BassCachingNetworkSeek(QWORD offset, void* user);

// The decoder that lets the audio library and its add-ons decode the item's
// file: straight from disk when the reader holds the whole file or the part is
// local, otherwise through the file procedures while the reader downloads.
class BassStream : public AudioStream {
public:
    BassStream(const std::shared_ptr<CachingFileReader>& reader, double durationSeconds);
    ~BassStream() override;

    bool seek(double seconds) override;
    double duration() override;

    static const BASS_FILEPROCS proc;

protected:
    uint32_t doOpen(int startMs, int endMs) override;
    void doClose() REQUIRES(m_mutex) override;

private:
    // Null when reading a file directly.
    std::shared_ptr<BassFileContext> m_context GUARDED_BY(m_mutex);
};
