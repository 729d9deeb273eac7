/*
 * Joins two views of the output devices: the audio library's numbered list and the sound server's
 * facts, matched through the driver text that serves as the device's uid. Listing, logging and
 * rate selection all get formats from getDeviceSampleRatesAndTransport(). Opening a device may
 * first choose a rate from those formats, then records the opened device in currentDevice, which
 * isVirtual() reads. Default-output changes take a separate path, from the provider's listener
 * through CallbackFunction to the registered callback.
 */
#include "player/AudioDeviceManager.h"

#include "core/Logger.h"
#include "core/Settings.h"
#include "platform/audio/BassLog.h"
#include "platform/audio/DeviceProvider.h"
#include "platform/audio/bass.h"
#include "player/AudioSession.h"

#include <fmt/format.h>

#include <set>

namespace {

// The word for a device type in the device's log line; empty for types
// without one.
const char* DeviceTypeWord(DWORD flags)
{
    // The mask drops the state bits and keeps the type: 0x02000003 becomes 0x02000000 and gives
    // "speakers ". The words end in a space because printDevice() appends more text directly.
    switch (flags & BASS_DEVICE_TYPE_MASK) {
    case 0x08000000:
        return "digital ";
    case 0x40000000:
        return "displayport ";
    case 0x07000000:
        return "handset ";
    case 0x0a000000:
        return "hdmi ";
    case 0x04000000:
        return "headphones ";
    case 0x06000000:
        return "headset ";
    case 0x03000000:
        return "line ";
    case 0x09000000:
        return "spdif ";
    case 0x02000000:
        return "speakers ";
    default:
        return "";
    }
}

// The first library device, counting from 1, whose driver text is `uid`.
int FindDeviceByDriver(const std::string& uid)
{
    // An unknown default output arrives here as empty text and must not match a device.
    if (uid.empty())
        return -1;
    BASS_DEVICEINFO info {};
    // Device numbers are contiguous, so the first failed query marks the end of the list. Entries
    // without driver text are passed over.
    for (DWORD device = 1; BASS_GetDeviceInfo(device, &info); ++device) {
        if (info.driver && uid == info.driver)
            return int(device);
    }
    return -1;
}

} // namespace

AudioDeviceManager::AudioDeviceManager(std::shared_ptr<Settings> settings_)
    : settings(std::move(settings_))
{
    // Starts at 1 because device 0 is the library's "no sound" device. Called from a constructor,
    // printDevice() resolves to this class's version even in a derived manager.
    for (unsigned device = 1; printDevice(device); ++device) { }
}

AudioDeviceManager::~AudioDeviceManager()
{
    // Runs in the destructor's body, while the members still exist, so that a job already queued
    // with this address can find the manager gone in CallbackFunction.
    PointerTracker::Destroy(this);
}

std::vector<std::shared_ptr<AudioDevice>> AudioDeviceManager::getDevices()
{
    std::vector<std::shared_ptr<AudioDevice>> devices;
    const int defaultDevice = getDefaultOutputDevice();
    BASS_DEVICEINFO info {};
    for (DWORD id = 1; BASS_GetDeviceInfo(id, &info); ++id) {
        auto device = std::make_shared<AudioDevice>();
        device->id = id;
        // When there is no default the lookup gives -1, which no id counted from 1 equals, so no
        // device is marked.
        device->defaulted = int(id) == defaultDevice;
        device->enabled = (info.flags & BASS_DEVICE_ENABLED) != 0 || device->defaulted;
        device->flags = info.flags;
        if (info.driver)
            device->uuid = info.driver;
        if (info.name)
            device->name = info.name;
        // If the server knows nothing of the device, these fields keep their empty defaults and
        // the device is still listed.
        getDeviceSampleRatesAndTransport(id, device->formats, device->transport, device->activeFormat);
        devices.push_back(std::move(device));
    }
    return devices;
}

int AudioDeviceManager::getDefaultOutputDevice()
{
    return FindDeviceByDriver(DeviceProvider::DefaultOutputUid());
}

int AudioDeviceManager::findDeviceByUuid(const std::string& uuid)
{
    return FindDeviceByDriver(uuid);
}

bool AudioDeviceManager::printDevice(unsigned device)
{
    BASS_DEVICEINFO info {};
    if (!BASS_GetDeviceInfo(device, &info))
        return false;
    std::string description;
    if (info.flags & BASS_DEVICE_ENABLED)
        description += "enabled ";
    if (info.flags & BASS_DEVICE_DEFAULT)
        description += "default ";
    description += DeviceTypeWord(info.flags);

    std::vector<AudioDeviceFormat> formats;
    std::string transport;
    AudioDeviceFormat active;
    getDeviceSampleRatesAndTransport(device, formats, transport, active);
    description += "- sample rates: ";
    for (const AudioDeviceFormat& format : formats)
        description += std::to_string(format.sampleRate) + "/";
    // Removes the last "/", or the space after the colon when there are no formats. Flags
    // 0x02000003 with rates 44100 and 48000 give "enabled default speakers - sample rates:
    // 44100/48000".
    description.pop_back();

    Logger::output(LogLevel::Info, "", "BASS: Device %zu: %s - %s (%s) - active %d/%d", size_t(device),
        info.name ? info.name : "", description, transport, active.sampleRate, active.channels);
    return true;
}

// Appends to formats without clearing it, so callers pass an empty vector. When the device or its
// facts cannot be found, the three outputs stay as they were.
void AudioDeviceManager::getDeviceSampleRatesAndTransport(unsigned device,
    std::vector<AudioDeviceFormat>& formats, std::string& transport, AudioDeviceFormat& activeFormat)
{
    BASS_DEVICEINFO info {};
    if (!BASS_GetDeviceInfo(device, &info) || !info.driver) {
        Logger::output(LogLevel::Error, "",
            "BASS: Couldn't get device info and driver for device %d (error: %d).", int(device),
            BASS_ErrorGetCode());
        return;
    }
    DeviceFacts facts;
    if (!DeviceProvider::Facts(info.driver, facts))
        return;

    std::set<std::string> seen;
    for (const DeviceFormat& format : facts.formats) {
        // Rate, channels and depth together form the key, such as "44100.000000-2-16". The same
        // rate at another depth is therefore a separate format.
        const std::string key
            = fmt::format("{:f}-{}-{}", double(format.sampleRate), format.channels, format.bitDepth);
        if (seen.insert(key).second)
            formats.emplace_back(format.sampleRate, format.bitDepth, format.channels);
    }
    activeFormat = AudioDeviceFormat(
        facts.activeFormat.sampleRate, facts.activeFormat.bitDepth, facts.activeFormat.channels);

    // Four bytes from the most significant one, up to the first zero byte.
    transport.clear();
    // For the code 0x75736220 the shifts 24, 16, 8 and 0 yield 0x75, 0x73, 0x62 and 0x20, which is
    // "usb ". A code of 0 gives an empty string.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((facts.transportCode >> shift) & 0xff);
        if (c == 0)
            break;
        transport += c;
    }
}

// Prefers the exact rate, then the first whole multiple, then the last format listed. For 44100,
// the rates 48000, 88200 and 96000 give 88200; with 48000, 96000 and 192000 no multiple exists and
// the result is 192000.
std::pair<int, int> AudioDeviceManager::findBestFormatMatch(
    int rate, int, const std::vector<AudioDeviceFormat>& formats)
{
    for (const AudioDeviceFormat& format : formats) {
        if (format.sampleRate == rate)
            return {format.sampleRate, format.channels};
    }
    // Keeps a rate of 0 away from the modulo below, where it would divide by zero.
    if (rate >= 1) {
        for (const AudioDeviceFormat& format : formats) {
            if (format.sampleRate > 0 && format.sampleRate % rate == 0)
                return {format.sampleRate, format.channels};
        }
    }
    if (formats.empty())
        return {44100, 2};
    return {formats.back().sampleRate, formats.back().channels};
}

int AudioDeviceManager::findBestSampleRate(unsigned device, int rate)
{
    // -1 is the library's default and 1 its "Default" entry: both mean the
    // system's default output.
    if (device == unsigned(-1) || device == 1)
        device = unsigned(getDefaultOutputDevice());
    // With no default output the device is -1 here, the lookup fails and formats stays empty, so
    // the answer is 44100.
    std::vector<AudioDeviceFormat> formats;
    std::string transport;
    AudioDeviceFormat active;
    getDeviceSampleRatesAndTransport(device, formats, transport, active);
    return findBestFormatMatch(rate, 2, formats).first;
}

// On success latency and freq hold what the library reports; on failure they are left untouched. A
// failed open falls back to the default device, except on a reinit or for devices 0 and 1.
bool AudioDeviceManager::initializeDevice(unsigned device, int rate, int channels, int& latency, int& freq,
    const std::string&, int, bool matchRate, bool reinit)
{
    // These are milliseconds. The device period takes effect when a device is initialised, so it
    // has to be set before BASS_Init.
    BASS_SetConfig(BASS_CONFIG_DEV_PERIOD, 30);
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 25);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 500);

    int initFreq = rate;
    DWORD flags = 0;
    if (matchRate) {
        const int best = findBestSampleRate(device, rate);
        if (best > 0) {
            // Without this flag the library may ignore the requested rate and run the device at
            // its own.
            flags |= BASS_DEVICE_FREQ;
            initFreq = best;
        }
    }
    if (reinit)
        flags |= BASS_DEVICE_REINIT;
    if (matchRate)
        SetAudioSessionPreferredSampleRate(rate);

    BASS_INFO info {};
    // A device that is already open counts as success. Its rate may then differ from initFreq,
    // which is why freq is read back from the library.
    if (BASS_Init(int(device), DWORD(initFreq), flags, nullptr, nullptr)
        || BASS_ErrorGetCode() == BASS_ERROR_ALREADY) {
        if (!BASS_GetInfo(&info)) {
            LogBassError("BASS_GetInfo(&info)");
            // The device is open even when its details cannot be read, so the call still succeeds,
            // with latency and freq reported as 0.
            info = BASS_INFO {};
        }
        Logger::output(LogLevel::Info, "",
            "BASS: Device %d opened and sample rate is %d (preferred was %d, best was %d), latency is %dms "
            "(period: %dms).",
            int(device), int(info.freq), rate, initFreq, int(info.latency), int(info.minbuf));
        currentDevice = int32_t(device);
        latency = int(info.latency);
        freq = int(info.freq);
        if (matchRate)
            SetAudioSessionPreferredNumberOfChannels(channels);
        return true;
    }

    Logger::output(LogLevel::Error, "",
        "BASS: Error initializing device %d with sample rate %d and flags %08lx (%d).", int(device), initFreq,
        (unsigned long)flags, BASS_ErrorGetCode());
    if (reinit || device <= 1)
        return false;

    Logger::output(LogLevel::Warning, "", "BASS: Falling back to default device.");
    // Reuses the rate and flags worked out for the device that failed.
    if (!BASS_Init(-1, DWORD(initFreq), flags, nullptr, nullptr)
        && BASS_ErrorGetCode() != BASS_ERROR_ALREADY) {
        Logger::output(
            LogLevel::Error, "", "BASS: Fallback to default device also failed (%d).", BASS_ErrorGetCode());
        return false;
    }
    if (!BASS_GetInfo(&info)) {
        LogBassError("BASS_GetInfo(&info)");
        info = BASS_INFO {};
    }
    Logger::output(LogLevel::Info, "", "BASS: Default device opened, sample rate is %d, latency is %dms.",
        int(info.freq), int(info.latency));
    // The device was asked for as -1, so its real number has to come from the library.
    currentDevice = int32_t(BASS_GetDevice());
    latency = int(info.latency);
    freq = int(info.freq);
    return true;
}

bool AudioDeviceManager::reinitializeDevice(
    unsigned device, int rate, int channels, const std::string& implementation, bool matchRate)
{
    // The reported latency and rate are dropped here; the caller learns just whether the device
    // opened.
    int latency = 0;
    int freq = 0;
    return initializeDevice(device, rate, channels, latency, freq, implementation, -1, matchRate, true);
}

bool AudioDeviceManager::isVirtual()
{
    // Device 0 is the library's "no sound" device. It is also the initial value, so this is true
    // until a device has been opened.
    return currentDevice == 0;
}

bool AudioDeviceManager::startHardware()
{
    return true;
}

bool AudioDeviceManager::isHardwareStarted()
{
    return true;
}

void AudioDeviceManager::pauseHardware() { }

bool AudioDeviceManager::stopHardware()
{
    return true;
}

bool AudioDeviceManager::freeHardware()
{
    return true;
}

void AudioDeviceManager::getHardwareFftData(unsigned, void*) { }

bool AudioDeviceManager::isMixerDecodeOnly()
{
    return false;
}

int AudioDeviceManager::getHardwareSampleRate()
{
    return 0;
}

void AudioDeviceManager::registerForDefaultDeviceChange(DefaultDeviceChangedCallback callback, void* context)
{
    // The context is stored before the callback, and CallbackFunction reads them in the opposite
    // order, so a job that sees the new callback cannot pair it with the previous context.
    defaultDeviceChangedContext = context;
    defaultDeviceChangedCallback = callback;
    // The provider's listener only queues a worker-pool job, which runs
    // CallbackFunction; the server's own thread never reaches the player. A
    // null callback stops the jobs.
    if (callback)
        DeviceProvider::SetDefaultOutputListener(&AudioDeviceManager::CallbackFunction, this);
    else
        DeviceProvider::SetDefaultOutputListener(nullptr, nullptr);
}

void AudioDeviceManager::registerForAudioRouteChange(RouteChangedCallback callback, void* context)
{
    routeChangedCallback = callback;
    routeChangedContext = context;
}

void AudioDeviceManager::setMixer(std::shared_ptr<Mixer> mixer_)
{
    mixer = std::move(mixer_);
}

void AudioDeviceManager::CallbackFunction(void* context)
{
    DefaultDeviceChangedCallback callback = nullptr;
    void* callbackContext = nullptr;
    {
        // Both values are copied while the lock keeps the manager valid. The call below then uses
        // the copies alone, so it does not touch the manager after the lock is released.
        PointerTracker::ScopedLock lock(static_cast<AudioDeviceManager*>(context));
        if (!lock.isValid())
            return;
        auto* manager = static_cast<AudioDeviceManager*>(context);
        callback = manager->defaultDeviceChangedCallback;
        callbackContext = manager->defaultDeviceChangedContext;
    }
    if (callback)
        callback(callbackContext);
}
