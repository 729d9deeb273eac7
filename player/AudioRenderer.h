#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CachingAudioStream;
class Mixer;
class NetworkConnection;

// What a renderer asks of the player. The player implements it; the
// library's own renderer never calls it.
class AudioRendererObserver {
public:
    virtual void onFlushRequested(double seconds) = 0;

protected:
    // Nobody deletes a player or a renderer through this interface.
    ~AudioRendererObserver() = default;
};

// Where mixed audio goes. The player consults it on every transport decision:
// whether it is virtual, renders ahead of the mixer, wants soft fades, and
// what position and state it reports.
class AudioRenderer : public std::enable_shared_from_this<AudioRenderer> {
public:
    explicit AudioRenderer(AudioRendererObserver* observer)
        : m_observer(observer)
    {
    }

    virtual void setMixer(unsigned mixerHandle) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void stop(bool flush, bool release) = 0;
    // Renderers that cannot seek ahead never call `done`.
    virtual void fastSeek(double seconds, const std::function<void(bool)>& done);
    virtual std::string state() = 0;
    // The stream's own exact position, for renderers that play what the mixer plays.
    virtual double position(const std::shared_ptr<CachingAudioStream>& stream);
    virtual double position();
    virtual void prepStreamForImmediatePlayback(
        const std::shared_ptr<Mixer>& mixer, const std::shared_ptr<CachingAudioStream>& stream);
    virtual void adjustSampleRateAndChannels(int& rate, int& channels) = 0;
    virtual bool isVirtual() = 0;
    virtual bool rendersAhead();
    virtual bool useSoftFades();
    virtual void suspendDevice();
    virtual std::string name() = 0;

protected:
    // The last owner releases a renderer through its own type (shared_ptr
    // keeps the deleter of the type it was made with).
    ~AudioRenderer() = default;

    AudioRendererObserver* observer() const { return m_observer; }

private:
    AudioRendererObserver* const m_observer; // not owned: the player outlives every renderer
};

// The renderer for a route. Every route plays through the audio library's
// own output, so `route` and `connections` choose nothing yet.
std::shared_ptr<AudioRenderer> CreateAudioRenderer(AudioRendererObserver* observer, const std::string& route,
    const std::vector<std::shared_ptr<NetworkConnection>>& connections);
