#pragma once

#include "core/Mutex.h"
#include "platform/audio/OutputSink.h"
#include "platform/audio/bass.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

class MixerStream;

// The output device of the layer (one at a time, as the engine uses it):
// device 0 "No sound" (no hardware, paced by a thread of ours), device 1
// "Default" (the sound server's default sink, followed when it changes),
// devices 2 and up the server's sinks in the order first seen (driver text =
// sink name). Without a sound server only device 0 exists.
//
// m_mutex guards the device state; it is never held while a mixer's output
// is started, paused or stopped (those take the mixer's own lock).
class OutputDevice {
public:
    static OutputDevice& Get();

    // The BASS_* device calls; each sets the error code.
    bool deviceInfo(DWORD device, BASS_DEVICEINFO& info);
    bool init(int device, DWORD freq, DWORD flags);
    bool getInfo(BASS_INFO& info);
    DWORD getDevice();
    bool start();
    bool stop();
    bool pause();
    DWORD startedState();
    bool free();

    // For mixers. currentDevice is false while no device is initialised.
    bool currentDevice(DWORD& device);
    bool isStarted() const;
    // A sink on the current device for a mixer of that format; null (logged)
    // when the device cannot play.
    std::unique_ptr<OutputSink> openSink(unsigned rate, unsigned channels);
    void remember(const std::shared_ptr<MixerStream>& mixer);
    void forget(const MixerStream* mixer);

private:
    OutputDevice() = default;
    std::vector<std::shared_ptr<MixerStream>> playingMixers();
    const char* intern(const std::string& text) REQUIRES(m_mutex);

    mutable Mutex m_mutex;
    bool m_initialised GUARDED_BY(m_mutex) = false;
    DWORD m_device GUARDED_BY(m_mutex) = 0;
    std::string m_sinkName GUARDED_BY(m_mutex); // empty: the default sink
    unsigned m_rate GUARDED_BY(m_mutex) = 0;
    DWORD m_initFlags GUARDED_BY(m_mutex) = 0;
    bool m_started GUARDED_BY(m_mutex) = false;
    std::vector<std::weak_ptr<MixerStream>> m_mixers GUARDED_BY(m_mutex);
    std::set<std::string> m_strings GUARDED_BY(m_mutex); // device texts handed out; never freed
};
