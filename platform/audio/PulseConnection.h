#pragma once

#include "core/Mutex.h"
#include "platform/lib/pulse/Context.h"
#include "platform/lib/pulse/ThreadedMainLoop.h"

#include <pulse/introspect.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One output sink of the sound server, as the layer lists it.
struct PulseSinkInfo {
    std::string name; // the stable uid (the driver text of the device)
    std::string description; // the device name shown to users
    uint32_t index = 0; // the server's index of the sink
    unsigned rate = 0;
    unsigned channels = 0;
    unsigned bits = 0;
    pa_sample_format_t format = PA_SAMPLE_INVALID; // the sink's own sample format
    std::string transport; // four characters: "usb ", "blue", "hdmi", "bltn", "virt"
    uint32_t typeFlags = 0; // the BASS_DEVICE_TYPE_* value of its form factor, 0 when unknown
    bool present = true; // false once the server dropped it; its number stays taken
};

// The process-wide connection to the sound server (PulseAudio or PipeWire's
// PulseAudio service): one threaded main loop and one context, made on first
// use and never destroyed. Device queries make a round trip with a time limit,
// so a server that stops answering costs a caller two seconds, never a hang.
// Callbacks of libpulse run on the main loop's thread with its lock held; no
// method here may be called from there.
class PulseConnection {
public:
    static PulseConnection& Get();

    // Connects when not connected (at most every two seconds after a failure);
    // false when no server answers. The first failure is logged once.
    bool connect();

    // Sinks in the order the layer first saw them; a sink that disappeared keeps
    // its place (not present), so device numbers never shift. Empty without a
    // server. defaultSink, when given, gets the default sink of the same query.
    std::vector<PulseSinkInfo> sinks(std::string* defaultSink = nullptr);

    // The server's default sink name; empty without a server or default.
    std::string defaultSinkName();

    // Called on the main loop's thread once per change of the default sink
    // (the caller only posts work elsewhere). Replaces an earlier listener.
    void setDefaultSinkListener(std::function<void()> listener);

    // For output streams: the loop and context (valid while connected()).
    pa_threaded_mainloop* loop() const { return m_loop ? m_loop->get() : nullptr; }
    pa_context* context() const { return m_context.get(); }
    bool connected();

private:
    PulseConnection() = default;

    bool connectLocked() REQUIRES(m_connectMutex);
    bool refresh();
    static void OnContextState(pa_context* context, void* self);
    static void OnSubscribe(
        pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void OnServerInfoForListener(pa_context* context, const pa_server_info* info, void* self);

    Mutex m_connectMutex; // serialises connecting; taken before m_mutex
    // Made once, on the first connect, and kept: read without the lock.
    std::unique_ptr<ThreadedMainLoop> m_loop;
    PulseContext m_context; // touched with the main loop's lock held
    std::chrono::steady_clock::time_point m_lastAttempt GUARDED_BY(m_connectMutex) {};
    bool m_loggedUnavailable GUARDED_BY(m_connectMutex) = false;

    Mutex m_mutex;
    ConditionVariable m_condition; // context state changes
    bool m_ready GUARDED_BY(m_mutex) = false;
    bool m_failed GUARDED_BY(m_mutex) = false;
    std::vector<PulseSinkInfo> m_sinks GUARDED_BY(m_mutex);
    std::string m_defaultSink GUARDED_BY(m_mutex); // as the last query found it
    std::string m_listenerDefault GUARDED_BY(m_mutex); // as the listener last saw it (loop thread)
    bool m_defaultKnown GUARDED_BY(m_mutex) = false;
    std::function<void()> m_listener GUARDED_BY(m_mutex);
};
