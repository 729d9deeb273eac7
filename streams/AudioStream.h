#pragma once

#include "core/Mutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

class CachingFileReader;

// The four characters of a code, lowest byte first (0x63616C61 is "alac").
std::string FourCC2Str(int code);

// A decoder of one item: it owns one decode-only channel of the audio library
// that produces 32-bit float samples, and reads the item's bytes from a
// caching reader. The channel itself is freed by the caching stream that owns
// the decoder; close() only lets go of what feeds it.
class AudioStream {
public:
    // reader is null only for the streams of the Opus add-on.
    AudioStream(const std::shared_ptr<CachingFileReader>& reader, double durationSeconds);
    virtual ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Closes what feeds the channel; closing again does nothing new.
    virtual void close();
    // Moves to a time of the item; true also when the library refused.
    virtual bool seek(double seconds) = 0;
    // Seconds played of the channel.
    virtual double position();
    virtual double duration() = 0;
    // Percent of the item the reader holds.
    virtual double buffered();
    virtual bool transcoding() const { return false; }
    virtual int bitrate();
    virtual std::string codec();
    virtual std::string container();

    // Opens the channel (offsets in ms of the file's own time; 0 for none).
    // Runs on the opening worker thread. 0 on failure.
    uint32_t open(int startMs, int endMs);
    uint32_t getStream();
    // (container, codec) of the open channel; both empty when unknown.
    std::pair<std::string, std::string> formatAndCodec();

protected:
    virtual uint32_t doOpen(int startMs, int endMs) = 0;
    // With m_mutex held, from close().
    virtual void doClose() REQUIRES(m_mutex) { }

    std::shared_ptr<CachingFileReader> m_reader;
    // Written under m_mutex; atomic because decoder calls (seek, duration) read
    // it while the player may close the stream from another thread.
    std::atomic<uint32_t> m_stream {0};
    double m_duration = 0.0;
    int m_channels = 0;
    Mutex m_mutex;
};
