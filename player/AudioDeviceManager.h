#pragma once

#include "core/PointerTracker.h"
#include "player/AudioDevice.h"
#include "player/AudioDeviceFormat.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class Mixer;
class Settings;

// The engine's view of the output devices: lists the audio library's devices
// with what the sound server knows of them (uid, transport, formats), finds
// devices by uid and the system default, opens the output at a rate that
// suits the device, and passes the server's default-output changes on to the
// player through the worker pool.
//
// The hardware operations serve a manager that drives the output itself;
// here the audio library drives it, so they answer fixed values.
//
// No lock of its own: reads go to the library and the sound server, and
// currentDevice is written only while a device is initialised, under the
// mixer's lock.
//
// The listener's pool jobs carry the manager's raw address and may run after
// the manager is gone (tests make and drop managers); the liveness registry
// lets them find that out.
class AudioDeviceManager : public PointerTracker {
public:
    using DefaultDeviceChangedCallback = void (*)(void* context);
    using RouteChangedCallback = void (*)(void* context, const std::string& name, const std::string& type);

    // Lists every output device into the log.
    explicit AudioDeviceManager(std::shared_ptr<Settings> settings);
    ~AudioDeviceManager() override;

    // Host threads (the device list).
    virtual std::vector<std::shared_ptr<AudioDevice>> getDevices();
    // The library device whose uid is the system's default output; -1 when none.
    virtual int getDefaultOutputDevice();
    // The first library device with that uid; -1 (the library's default) when none.
    virtual int findDeviceByUuid(const std::string& uuid);
    // One INFO line describing the device; false when the library does not know it.
    virtual bool printDevice(unsigned device);
    // Opens the output (mixer lock held). latency (ms) and freq receive what
    // the device runs at. implementation and sessionId are not used here.
    virtual bool initializeDevice(unsigned device, int rate, int channels, int& latency, int& freq,
        const std::string& implementation, int sessionId, bool matchRate, bool reinit);
    virtual bool reinitializeDevice(
        unsigned device, int rate, int channels, const std::string& implementation, bool matchRate);
    virtual bool isVirtual();
    virtual bool startHardware();
    virtual bool isHardwareStarted();
    virtual void pauseHardware();
    virtual bool stopHardware();
    virtual bool freeHardware();
    virtual void getHardwareFftData(unsigned channel, void* buffer);
    virtual bool isMixerDecodeOnly();
    virtual int getHardwareSampleRate();

    void registerForDefaultDeviceChange(DefaultDeviceChangedCallback callback, void* context);
    void registerForAudioRouteChange(RouteChangedCallback callback, void* context);
    void setMixer(std::shared_ptr<Mixer> mixer);

    int findBestSampleRate(unsigned device, int rate);
    // (rate, channels) of the format that suits `rate` best; `channels` is not used.
    static std::pair<int, int> findBestFormatMatch(
        int rate, int channels, const std::vector<AudioDeviceFormat>& formats);
    void getDeviceSampleRatesAndTransport(unsigned device, std::vector<AudioDeviceFormat>& formats,
        std::string& transport, AudioDeviceFormat& activeFormat);

    // The sound server's default-output listener (runs as a worker-pool job);
    // a manager destroyed meanwhile is skipped. The stored callback runs with
    // no lock held.
    static void CallbackFunction(void* manager);

private:
    std::atomic<DefaultDeviceChangedCallback> defaultDeviceChangedCallback {nullptr};
    std::atomic<void*> defaultDeviceChangedContext {nullptr};
    std::atomic<int32_t> currentDevice {0};
    RouteChangedCallback routeChangedCallback = nullptr; // stored only; nothing reports routes here
    void* routeChangedContext = nullptr;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Mixer> mixer;
};
