/*
 * Shared support for stream tests: a mixer the test can pull by hand, a handler that logs
 * notifications, and a fixture that ties both to real streams. The fixture makes an item, opens a
 * stream for it on the current mixer, and the test then pulls mixer output or reads the stream
 * itself. Notifications land in a mutex-guarded event list that a test can count, copy or wait on.
 * Streams opened through the fixture are remembered and closed at teardown, before the base class
 * tears down.
 */
#pragma once

#include "media/MediaItem.h"
#include "media/PlayQueue.h"
#include "streams/CachingAudioStream.h"
#include "streams/CachingAudioStreamHandler.h"
#include "streams/GaplessStream.h"
#include "streams/GaplessStreamMixer.h"
#include "tests/streams/StreamsTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

// The engine's mixer as the streams see it, over a decode-only mixer of the
// audio layer that the test pulls itself (or, with decode false, a mixer that
// plays to the device initialised before).
class TestMixer : public GaplessStreamMixer, public std::enable_shared_from_this<TestMixer> {
public:
    TestMixer(DWORD rate, DWORD chans, bool decode = true)
        : m_mixer(
            BASS_Mixer_StreamCreate(rate, chans, (decode ? BASS_STREAM_DECODE : 0u) | BASS_SAMPLE_FLOAT))
    {
    }
    ~TestMixer() override { BASS_StreamFree(m_mixer); }

    HSTREAM getStream() const override { return m_mixer; }
    void addStream(DWORD channel, bool paused) override
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // NORAMPIN keeps the mixer from fading the source in, which would alter the first samples
        // and spoil comparisons of exact bytes.
        BASS_Mixer_StreamAddChannel(m_mixer, channel, BASS_MIXER_NORAMPIN | (paused ? BASS_MIXER_PAUSE : 0u));
    }
    void setChannelSync(DWORD channel, DWORD type, QWORD param, SYNCPROC* procedure, void* user) override
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        BASS_Mixer_ChannelSetSync(channel, type, param, procedure, user);
    }
    std::shared_ptr<GaplessStream> createGaplessStream(const std::shared_ptr<CachingAudioStream>& stream,
        CachingAudioStreamHandler* handler, bool paused) override
    {
        // shared_from_this needs a shared_ptr to own this mixer already, so create it with
        // make_shared; on a stack object the call throws std::bad_weak_ptr.
        return GaplessStream::Create(shared_from_this(), stream, handler, paused);
    }

    // Exactly `bytes` of mixer output (silence where nothing plays).
    std::string pull(size_t bytes)
    {
        std::string out;
        std::vector<char> buffer(8192);
        while (out.size() < bytes) {
            // The last request is cut to what remains: pull(38400) asks for 8192 bytes four times,
            // then 5632.
            const DWORD want = DWORD(std::min(buffer.size(), bytes - out.size()));
            const DWORD got = BASS_ChannelGetData(m_mixer, buffer.data(), want);
            // An error or an empty read ends the loop early, so a caller notices it by a result
            // shorter than requested.
            if (got == 0xFFFFFFFF || got == 0)
                break;
            out.append(buffer.data(), got);
        }
        return out;
    }

    // Recursive, so a thread already holding it can still call addStream or setChannelSync without
    // deadlocking.
    std::recursive_mutex m_mutex;

private:
    HSTREAM m_mixer;
};

// Records the notifications of the streams it handles.
class RecordingHandler : public CachingAudioStreamHandler {
public:
    enum Slot { SprangToLife, GaveLastByte, Ended, Buffering, CompletedCaching };
    struct Event {
        Slot slot;
        // Serves as an identity to compare with; it does not keep the stream alive, so don't
        // dereference it later.
        const CachingAudioStream* stream;
        // Carries the reported state for Buffering and the stream's isCachingCompleted() for
        // CompletedCaching; false for the other slots.
        bool buffering;
    };

    void onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& s) override
    {
        add({SprangToLife, s.get(), false});
    }
    void onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& s) override
    {
        add({GaveLastByte, s.get(), false});
    }
    void onStreamEnded(const std::shared_ptr<CachingAudioStream>& s) override
    {
        add({Ended, s.get(), false});
    }
    void onStreamBuffering(const std::shared_ptr<CachingAudioStream>& s, bool buffering) override
    {
        add({Buffering, s.get(), buffering});
    }
    void onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>& s) override
    {
        // The stream is queried before add() takes m_mutex, so no call into the stream happens
        // under this lock.
        add({CompletedCaching, s.get(), s->isCachingCompleted()});
    }

    size_t count(Slot slot, const CachingAudioStream* stream)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        size_t n = 0;
        for (const auto& e : m_events)
            n += e.slot == slot && e.stream == stream;
        return n;
    }
    // Waits (bounded) until `stream` has at least n events of `slot`.
    bool waitFor(Slot slot, const CachingAudioStream* stream, size_t n = 1, int ms = 20000)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // The predicate runs with m_mutex held, so it counts inline: calling count() would lock
        // the non-recursive mutex twice. Events recorded before the call count too, so to await a
        // second one pass n = 2. A timeout returns false.
        return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            size_t seen = 0;
            for (const auto& e : m_events)
                seen += e.slot == slot && e.stream == stream;
            return seen >= n;
        });
    }
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

private:
    void add(const Event& event)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(event);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

inline std::string FloatBytes(const std::vector<float>& samples)
{
    // The explicit length keeps zero bytes inside the samples; two floats give eight bytes.
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

class CachingAudioStreamTest : public StreamsTest {
protected:
    void SetUp() override
    {
        StreamsTest::SetUp();
        m_playQueue = std::make_shared<PlayQueue>(m_settings);
    }

    std::shared_ptr<MediaItem> makeItem(const std::string& id, const std::shared_ptr<MediaPart>& part,
        int durationMs, float gain = std::numeric_limits<float>::quiet_NaN(), bool longForm = false)
    {
        auto source = std::make_shared<MediaSource>("server://test", "", "1.0", Connections(m_server));
        auto item = std::make_shared<MediaItem>(
            source, std::vector<std::shared_ptr<MediaPart>> {part}, id, "/key/" + id, "rk-" + id, 0, -1, 0);
        item->duration = durationMs;
        item->gain = gain;
        item->longFormAudio = longForm;
        return item;
    }

    // A local float WAVE of counting frames, as an item.
    std::shared_ptr<MediaItem> localItem(const std::string& id, int firstFrame, int frames, int chans = 2,
        int rate = 44100, float gain = std::numeric_limits<float>::quiet_NaN(), bool longForm = false)
    {
        // The id names the file, so two items with the same id in one test share a path.
        const std::string path = m_root + "/" + id + ".wav";
        AudioFixtures::WriteWav(path, AudioFixtures::Counting(firstFrame, frames, chans), rate, chans, 32);
        auto part = std::make_shared<MediaPart>("file://" + path, 1411, "wav", "pcm", rate, chans, false);
        return makeItem(id, part, 0, gain, longForm);
    }

    std::shared_ptr<CachingAudioStream> openStream(
        const std::shared_ptr<MediaItem>& item, bool paused = false, RecordingHandler* handler = nullptr)
    {
        auto stream = std::make_shared<CachingAudioStream>(m_settings, handler ? handler : &m_handler, item);
        // Starts true so that the check below proves open() itself set it to false.
        bool alreadyOpen = true;
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A stream that
        // failed to open is therefore still stored and closed at teardown.
        EXPECT_TRUE(stream->open(m_mixer, m_playQueue, paused, alreadyOpen));
        EXPECT_FALSE(alreadyOpen);
        m_streams.push_back(stream);
        return stream;
    }

    void TearDown() override
    {
        // Closing breaks the stream <-> channel ownership, as the player does.
        for (auto& stream : m_streams)
            stream->close();
        m_streams.clear();
        StreamsTest::TearDown();
    }

    // Built with the fixture, before SetUp runs. A test needing another rate replaces it before
    // openStream, which hands over whichever mixer is current.
    std::shared_ptr<TestMixer> m_mixer = std::make_shared<TestMixer>(44100, 2);
    std::shared_ptr<PlayQueue> m_playQueue;
    // Kept alive (and reachable) for the process: a pool job may still report
    // after the test ends.
    static RecordingHandler& NewHandler()
    {
        static auto* handlers = new std::vector<std::unique_ptr<RecordingHandler>>;
        // Growing the vector moves the unique_ptrs, not the handlers, so references returned
        // earlier stay valid.
        handlers->push_back(std::make_unique<RecordingHandler>());
        return *handlers->back();
    }

    // A new handler per fixture object, so late events from an earlier test don't enter this one's
    // counts.
    RecordingHandler& m_handler = NewHandler();
    std::vector<std::shared_ptr<CachingAudioStream>> m_streams;
};
