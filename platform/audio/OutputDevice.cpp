#include "platform/audio/OutputDevice.h"

#include "core/Logger.h"
#include "platform/audio/AudioConfig.h"
#include "platform/audio/ErrorCode.h"
#include "platform/audio/FormatLimits.h"
#include "platform/audio/MixerStream.h"
#include "platform/audio/NoSoundSink.h"
#include "platform/audio/PulseConnection.h"
#include "platform/audio/PulseSink.h"

#include <algorithm>

namespace {

constexpr unsigned kFallbackRate = 44100;

// The sound server's buffer and its requests. The server wakes for every
// request, and a stream that asks for low latency makes the sink play out in
// short blocks: each costs it a wake-up, several messages and a round of
// mixing, which outweighs the stream itself many times over. Requests of two
// update periods (at least a device period) and a buffer of four of them let
// the sink play in blocks of one request. What the buffer holds delays
// nothing a listener waits for: a new item's first sound, a seek and a pause
// drop it (or cork the stream) at once, and the heard position counts it.
unsigned ServerRequestMs()
{
    const unsigned period = std::clamp(AudioConfig::value(BASS_CONFIG_DEV_PERIOD, 10), 5u, 500u);
    const unsigned update = std::clamp(AudioConfig::value(BASS_CONFIG_UPDATEPERIOD, 25), 5u, 100u);
    return std::max(period, 2 * update);
}

unsigned ServerBufferMs()
{
    return 4 * ServerRequestMs();
}

} // namespace

OutputDevice& OutputDevice::Get()
{
    static OutputDevice* instance = new OutputDevice();
    return *instance;
}

const char* OutputDevice::intern(const std::string& text)
{
    m_mutex.assertHeld();
    return m_strings.insert(text).first->c_str();
}

bool OutputDevice::deviceInfo(DWORD device, BASS_DEVICEINFO& info)
{
    if (device == 0) {
        LockGuard<Mutex> guard(m_mutex);
        info.name = intern("No sound");
        info.driver = nullptr;
        info.flags = BASS_DEVICE_ENABLED | (m_initialised && m_device == 0 ? BASS_DEVICE_INIT : 0);
        return ErrorCode::ok(true);
    }
    PulseConnection& server = PulseConnection::Get();
    std::string defaultSink;
    const std::vector<PulseSinkInfo> sinks = server.sinks(&defaultSink);
    if (!server.connected() || device > sinks.size() + 1)
        return ErrorCode::fail(BASS_ERROR_DEVICE, false);

    LockGuard<Mutex> guard(m_mutex);
    const bool current = m_initialised && m_device == device;
    if (device == 1) {
        info.name = intern("Default");
        // "default" names the server's default sink, whichever it is.
        info.driver = intern("default");
        info.flags = BASS_DEVICE_ENABLED | (current ? BASS_DEVICE_INIT : 0);
        return ErrorCode::ok(true);
    }
    const PulseSinkInfo& sink = sinks[device - 2];
    info.name = intern(sink.description);
    info.driver = intern(sink.name);
    info.flags = (sink.present ? BASS_DEVICE_ENABLED : 0)
        | (sink.present && sink.name == defaultSink ? BASS_DEVICE_DEFAULT : 0)
        | (current ? BASS_DEVICE_INIT : 0) | sink.typeFlags;
    return ErrorCode::ok(true);
}

bool OutputDevice::init(int requested, DWORD freq, DWORD flags)
{
    PulseConnection& server = PulseConnection::Get();
    DWORD device;
    if (requested == -1)
        device = server.connect() ? 1 : 0;
    else if (requested < 0)
        return ErrorCode::fail(BASS_ERROR_DEVICE, false);
    else
        device = DWORD(requested);

    std::string sinkName;
    unsigned rate = freq > 0 ? freq : kFallbackRate;
    if (device > 0) {
        std::string name;
        const std::vector<PulseSinkInfo> sinks = server.sinks(&name);
        if (!server.connected() || device > sinks.size() + 1)
            return ErrorCode::fail(BASS_ERROR_DEVICE, false);
        unsigned sinkRate = 0;
        if (device == 1) {
            for (const PulseSinkInfo& sink : sinks)
                if (sink.present && sink.name == name)
                    sinkRate = sink.rate;
        } else {
            const PulseSinkInfo& sink = sinks[device - 2];
            if (!sink.present)
                return ErrorCode::fail(BASS_ERROR_DEVICE, false);
            sinkName = sink.name;
            sinkRate = sink.rate;
        }
        // Without BASS_DEVICE_FREQ the device runs at the sink's own rate;
        // with it, at the asked rate (the server converts).
        if (!(flags & BASS_DEVICE_FREQ) || freq == 0)
            rate = sinkRate > 0 ? sinkRate : kFallbackRate;
    }

    bool moved = false;
    {
        LockGuard<Mutex> guard(m_mutex);
        if (m_initialised && !(flags & BASS_DEVICE_REINIT))
            return ErrorCode::fail(BASS_ERROR_ALREADY, false);
        moved = m_initialised && (device != m_device || sinkName != m_sinkName);
        m_initialised = true;
        m_device = device;
        m_sinkName = sinkName;
        m_rate = rate;
        m_initFlags = flags;
        m_started = true;
    }
    if (moved) {
        // Re-initialised on another device: the playing mixers carry on there.
        for (const std::shared_ptr<MixerStream>& mixer : playingMixers()) {
            const bool paused = mixer->isActive() == BASS_ACTIVE_PAUSED;
            mixer->detachOutput();
            mixer->setDevice(device);
            mixer->play(false);
            if (paused)
                mixer->pause();
        }
    }
    return ErrorCode::ok(true);
}

bool OutputDevice::getInfo(BASS_INFO& info)
{
    LockGuard<Mutex> guard(m_mutex);
    if (!m_initialised)
        return ErrorCode::fail(BASS_ERROR_INIT, false);
    info = BASS_INFO {};
    info.freq = m_rate > 0 ? m_rate : kFallbackRate;
    info.minrate = FormatLimits::kOutputMinRate;
    info.maxrate = FormatLimits::kOutputMaxRate;
    info.minbuf = AudioConfig::value(BASS_CONFIG_UPDATEPERIOD, 25);
    info.latency = m_device == 0 ? 0 : ServerBufferMs();
    info.initflags = m_initFlags;
    info.speakers = 2;
    return ErrorCode::ok(true);
}

DWORD OutputDevice::getDevice()
{
    LockGuard<Mutex> guard(m_mutex);
    if (!m_initialised)
        return ErrorCode::fail(BASS_ERROR_INIT, DWORD(0xFFFFFFFF));
    return ErrorCode::ok(m_device);
}

bool OutputDevice::currentDevice(DWORD& device)
{
    LockGuard<Mutex> guard(m_mutex);
    device = m_device;
    return m_initialised;
}

bool OutputDevice::isStarted() const
{
    LockGuard<Mutex> guard(m_mutex);
    return m_initialised && m_started;
}

DWORD OutputDevice::startedState()
{
    return ErrorCode::ok(DWORD(isStarted() ? 1 : 0));
}

bool OutputDevice::start()
{
    {
        LockGuard<Mutex> guard(m_mutex);
        if (!m_initialised)
            return ErrorCode::fail(BASS_ERROR_INIT, false);
        m_started = true;
    }
    for (const std::shared_ptr<MixerStream>& mixer : playingMixers())
        mixer->setDevicePaused(false);
    return ErrorCode::ok(true);
}

bool OutputDevice::pause()
{
    {
        LockGuard<Mutex> guard(m_mutex);
        if (!m_initialised)
            return ErrorCode::fail(BASS_ERROR_INIT, false);
        m_started = false;
    }
    for (const std::shared_ptr<MixerStream>& mixer : playingMixers())
        mixer->setDevicePaused(true);
    return ErrorCode::ok(true);
}

bool OutputDevice::stop()
{
    {
        LockGuard<Mutex> guard(m_mutex);
        if (!m_initialised)
            return ErrorCode::fail(BASS_ERROR_INIT, false);
        m_started = false;
    }
    // Stopping the output stops the channels playing on it; they need
    // BASS_ChannelPlay again once it is started.
    for (const std::shared_ptr<MixerStream>& mixer : playingMixers())
        mixer->detachOutput();
    return ErrorCode::ok(true);
}

bool OutputDevice::free()
{
    {
        LockGuard<Mutex> guard(m_mutex);
        if (!m_initialised)
            return ErrorCode::fail(BASS_ERROR_INIT, false);
        m_initialised = false;
        m_started = false;
    }
    // Mixers that played stop; decoding channels are not touched.
    for (const std::shared_ptr<MixerStream>& mixer : playingMixers())
        mixer->detachOutput();
    return ErrorCode::ok(true);
}

std::unique_ptr<OutputSink> OutputDevice::openSink(unsigned rate, unsigned channels)
{
    DWORD device;
    std::string sinkName;
    {
        LockGuard<Mutex> guard(m_mutex);
        if (!m_initialised)
            return nullptr;
        device = m_device;
        sinkName = m_sinkName;
    }
    std::unique_ptr<OutputSink> result;
    if (device == 0) {
        result
            = std::make_unique<NoSoundSink>(rate, channels, AudioConfig::value(BASS_CONFIG_UPDATEPERIOD, 25));
    } else {
        auto sink = std::make_unique<PulseSink>(rate, channels);
        if (sink->open(sinkName, ServerBufferMs(), ServerRequestMs()))
            result = std::move(sink);
    }
    return result;
}

void OutputDevice::remember(const std::shared_ptr<MixerStream>& mixer)
{
    LockGuard<Mutex> guard(m_mutex);
    m_mixers.erase(std::remove_if(m_mixers.begin(), m_mixers.end(),
                       [&](const std::weak_ptr<MixerStream>& known) {
                           auto live = known.lock();
                           return !live || live == mixer;
                       }),
        m_mixers.end());
    m_mixers.push_back(mixer);
}

void OutputDevice::forget(const MixerStream* mixer)
{
    LockGuard<Mutex> guard(m_mutex);
    m_mixers.erase(std::remove_if(m_mixers.begin(), m_mixers.end(),
                       [&](const std::weak_ptr<MixerStream>& known) {
                           auto live = known.lock();
                           return !live || live.get() == mixer;
                       }),
        m_mixers.end());
}

std::vector<std::shared_ptr<MixerStream>> OutputDevice::playingMixers()
{
    std::vector<std::shared_ptr<MixerStream>> mixers;
    LockGuard<Mutex> guard(m_mutex);
    for (const auto& known : m_mixers)
        if (auto live = known.lock())
            mixers.push_back(live);
    return mixers;
}
