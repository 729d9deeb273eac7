/*
 * Keeps one shared connection to the PulseAudio server and a list of its sinks. Queries start on
 * the caller's thread, are answered on the main loop's thread and are waited for with a time
 * limit. Server events separately lead to a listener call when the default sink changes.
 * m_connectMutex lets one connection attempt run at a time, and m_mutex guards the flags, the sink
 * list and the listener. Callbacks take m_mutex while the loop's lock is held, so the loop's lock
 * must never be requested with m_mutex held.
 */
#include "platform/audio/PulseConnection.h"

#include "core/Logger.h"
#include "core/ThreadUtils.h"
#include "platform/lib/pulse/Operation.h"

#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

#include <algorithm>

namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(2);
constexpr auto kRetryInterval = std::chrono::seconds(2);

// A missing list or key gives an empty string, so the result can always go into a std::string.
const char* PropertyOf(const pa_proplist* list, const char* key)
{
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

bool Contains(const std::string& text, const char* word)
{
    return text.find(word) != std::string::npos;
}

unsigned BitsOf(pa_sample_format_t format)
{
    switch (format) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
        return 8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
        return 16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    // 24 bits in a 32-bit container count as 24, the bits that carry sound.
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
        return 24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
        return 32;
    default:
        return 0;
    }
}

PulseSinkInfo SinkFromInfo(const pa_sink_info& info)
{
    PulseSinkInfo sink;
    sink.name = info.name ? info.name : "";
    sink.description = info.description ? info.description : sink.name;
    sink.index = info.index;
    sink.rate = info.sample_spec.rate;
    sink.channels = info.sample_spec.channels;
    sink.bits = BitsOf(info.sample_spec.format);
    sink.format = info.sample_spec.format;

    const std::string bus = PropertyOf(info.proplist, PA_PROP_DEVICE_BUS);
    const std::string api = PropertyOf(info.proplist, PA_PROP_DEVICE_API);
    const std::string form = PropertyOf(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    const std::string deviceClass = PropertyOf(info.proplist, PA_PROP_DEVICE_CLASS);
    std::string port = PropertyOf(info.proplist, PA_PROP_DEVICE_PROFILE_NAME);
    if (info.active_port && info.active_port->name)
        port += std::string(" ") + info.active_port->name;
    // Lower case lets one spelling match: profile "HiFi" with port "HDMI1" becomes "hifi hdmi1".
    // The unsigned char parameter matters because tolower is undefined for negative values.
    std::transform(
        port.begin(), port.end(), port.begin(), [](unsigned char c) { return char(std::tolower(c)); });

    const bool hdmi = Contains(port, "hdmi") || Contains(port, "displayport");
    // The first match wins, so a USB device with an HDMI port is "usb " here, while its type below
    // is still the HDMI one. Each code is four characters long, hence the trailing space.
    if (bus == "usb")
        sink.transport = "usb ";
    else if (bus == "bluetooth" || api == "bluez")
        sink.transport = "blue";
    else if (hdmi)
        sink.transport = "hdmi";
    else if (deviceClass == "abstract" || deviceClass == "filter" || !(info.flags & PA_SINK_HARDWARE))
        sink.transport = "virt";
    else
        sink.transport = "bltn";

    // The BASS_DEVICE_TYPE_* values of the device's form factor.
    if (hdmi)
        sink.typeFlags = 0x0a000000;
    else if (form == "headphone")
        sink.typeFlags = 0x04000000;
    else if (form == "headset" || form == "hands-free")
        sink.typeFlags = 0x06000000;
    else if (form == "handset")
        sink.typeFlags = 0x07000000;
    else if (Contains(port, "iec958") || Contains(port, "spdif"))
        sink.typeFlags = 0x09000000;
    else if (Contains(port, "lineout") || Contains(port, "line-out"))
        sink.typeFlags = 0x03000000;
    else if (form == "speaker" || form == "internal")
        sink.typeFlags = 0x02000000;
    return sink;
}

// One synchronous query: started and cancelled under the main loop's lock,
// answered on the loop's thread, waited for on the caller's thread without it.
struct RoundTrip {
    Mutex mutex;
    ConditionVariable condition;
    // Answers still awaited; refresh sets it before the loop's thread can deliver the first one.
    int pending GUARDED_BY(mutex) = 0;
    bool failed GUARDED_BY(mutex) = false;
    std::vector<PulseSinkInfo> sinks GUARDED_BY(mutex);
    std::string defaultSink GUARDED_BY(mutex);

    void finishOne(bool ok)
    {
        LockGuard<Mutex> guard(mutex);
        failed = failed || !ok;
        --pending;
        // Notifying under the lock matters: the trip lives on the waiter's stack, and the waiter
        // could otherwise see zero and destroy it before this call is done.
        condition.notify_all();
    }
};

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user)
{
    auto* trip = static_cast<RoundTrip*>(user);
    // libpulse calls this once per sink with eol 0, then one last time with a positive eol at the
    // end of the list or a negative one on error. Only that last call counts as the answer.
    if (eol != 0) {
        trip->finishOne(eol > 0);
        return;
    }
    if (info) {
        LockGuard<Mutex> guard(trip->mutex);
        trip->sinks.push_back(SinkFromInfo(*info));
    }
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* user)
{
    auto* trip = static_cast<RoundTrip*>(user);
    {
        // The scope ends before finishOne, which takes the same mutex itself.
        LockGuard<Mutex> guard(trip->mutex);
        if (info && info->default_sink_name)
            trip->defaultSink = info->default_sink_name;
    }
    trip->finishOne(info != nullptr);
}

void NameLoopThread(pa_threaded_mainloop*, void*)
{
    ThreadUtils::SetCurrentThreadName("Audio Server");
}

} // namespace

PulseConnection& PulseConnection::Get()
{
    // Never deleted, so no destructor runs at exit while the loop's thread may still call back
    // into the object.
    static PulseConnection* instance = new PulseConnection();
    return *instance;
}

bool PulseConnection::connected()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_ready;
}

bool PulseConnection::connect()
{
    // Callers arriving during an attempt wait here for its outcome instead of starting a second
    // one.
    LockGuard<Mutex> lock(m_connectMutex);
    return connectLocked();
}

bool PulseConnection::connectLocked()
{
    m_connectMutex.assertHeld();
    {
        LockGuard<Mutex> guard(m_mutex);
        if (m_ready)
            return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // The interval runs from the start of the last attempt: if one fails at once at second 10,
    // calls before second 12 return false without trying. The zero time point means no attempt has
    // been made.
    if (m_lastAttempt != std::chrono::steady_clock::time_point {} && now - m_lastAttempt < kRetryInterval)
        return false;
    m_lastAttempt = now;

    if (!m_loop) {
        auto loop = std::make_unique<ThreadedMainLoop>();
        // Queued before the loop runs: libpulse sets the one-time event up in
        // two steps, and a running loop thread could fire and free it between
        // them.
        if (*loop)
            pa_threaded_mainloop_once_unlocked(loop->get(), NameLoopThread, nullptr);
        if (!*loop || !loop->start()) {
            Logger::output(LogLevel::Error, "", "BASS: Unable to start the sound server main loop.");
            return false;
        }
        // Stored only once it runs, then reused by later reconnects. A loop that failed to start
        // is discarded and the next attempt builds another.
        m_loop = std::move(loop);
    }

    {
        LockGuard<Mutex> guard(m_mutex);
        m_ready = false;
        // A failure left from an earlier connection would end the wait below before the new
        // context had answered.
        m_failed = false;
    }
    bool started = false;
    {
        PulseLock pulse(m_loop->get());
        m_context.reset(pa_context_new(m_loop->api(), "tavrin"));
        if (m_context) {
            // Set before connecting so that no state change is missed. It may already run inside
            // pa_context_connect, and it takes m_mutex, so that mutex must be free here.
            pa_context_set_state_callback(m_context.get(), OnContextState, this);
            started = pa_context_connect(m_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
        }
    }

    bool ready = false;
    if (started) {
        UniqueLock<Mutex> guard(m_mutex);
        const auto until = std::chrono::steady_clock::now() + kAnswerTimeout;
        // The callback wakes this for intermediate states too, so the flags are tested again each
        // time.
        while (!m_ready && !m_failed) {
            if (m_condition.wait_until(guard, until) == std::cv_status::timeout)
                break;
        }
        ready = m_ready;
    }

    if (!ready) {
        {
            PulseLock pulse(m_loop->get());
            m_context.reset();
        }
        // Logged once per outage, not at each retry; the flag also decides whether the later
        // success is worth a message.
        if (!m_loggedUnavailable) {
            m_loggedUnavailable = true;
            Logger::output(LogLevel::Warning, "",
                "BASS: No sound server answers; only the no-sound device (0) is available.");
        }
        return false;
    }

    {
        PulseLock pulse(m_loop->get());
        pa_context_set_subscribe_callback(m_context.get(), OnSubscribe, this);
        // Requested ahead of the server query, so a default that changes after that query's answer
        // still raises an event. Neither answer is waited for.
        PulseOperation subscribe(pa_context_subscribe(m_context.get(),
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
            nullptr));
        // The listener's view of the default starts from what the server says now.
        PulseOperation info(pa_context_get_server_info(m_context.get(), OnServerInfoForListener, this));
    }
    if (m_loggedUnavailable)
        Logger::output(LogLevel::Info, "", "BASS: Connected to the sound server.");
    m_loggedUnavailable = false;
    return true;
}

void PulseConnection::OnContextState(pa_context* context, void* user)
{
    auto* self = static_cast<PulseConnection*>(user);
    const pa_context_state_t state = pa_context_get_state(context);
    LockGuard<Mutex> guard(self->m_mutex);
    if (state == PA_CONTEXT_READY) {
        self->m_ready = true;
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        self->m_ready = false;
        self->m_failed = true;
        // The first answer after a reconnect then becomes the new starting point and does not call
        // the listener.
        self->m_defaultKnown = false;
    }
    self->m_condition.notify_all();
}

void PulseConnection::OnSubscribe(
    pa_context* context, pa_subscription_event_type_t type, uint32_t, void* user)
{
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SERVER && facility != PA_SUBSCRIPTION_EVENT_SINK)
        return;
    // A new or removed sink can move the default too; the comparison below
    // makes every change count once, however many events announce it.
    PulseOperation info(pa_context_get_server_info(context, OnServerInfoForListener, user));
}

void PulseConnection::OnServerInfoForListener(pa_context*, const pa_server_info* info, void* user)
{
    auto* self = static_cast<PulseConnection*>(user);
    if (!info)
        return;
    const std::string name = info->default_sink_name ? info->default_sink_name : "";
    std::function<void()> listener;
    {
        LockGuard<Mutex> guard(self->m_mutex);
        // The first answer only records the starting point; there is no earlier default to compare
        // it with.
        if (!self->m_defaultKnown) {
            self->m_defaultKnown = true;
            self->m_listenerDefault = name;
            return;
        }
        if (name == self->m_listenerDefault)
            return;
        self->m_listenerDefault = name;
        // Copied out and called after the lock is released, so the listener may use methods that
        // take m_mutex. It runs on the loop's thread, so it must not call refresh or anything that
        // does: the answers it would wait for come on this same thread.
        listener = self->m_listener;
    }
    if (listener)
        listener();
}

void PulseConnection::setDefaultSinkListener(std::function<void()> listener)
{
    LockGuard<Mutex> guard(m_mutex);
    // An empty function turns the notices off. A call already copied out by
    // OnServerInfoForListener can still reach the old listener after this returns.
    m_listener = std::move(listener);
}

bool PulseConnection::refresh()
{
    if (!connect())
        return false;

    RoundTrip trip;
    PulseOperation sinkList;
    PulseOperation serverInfo;
    {
        PulseLock pulse(m_loop->get());
        // Between connect and this lock, another thread's failed reconnect may have dropped the
        // context.
        if (!m_context)
            return false;
        // The answers come on the loop's thread, which cannot run them
        // before this lets the loop's lock go.
        sinkList.reset(pa_context_get_sink_info_list(m_context.get(), OnSinkInfo, &trip));
        serverInfo.reset(pa_context_get_server_info(m_context.get(), OnServerInfo, &trip));
        LockGuard<Mutex> guard(trip.mutex);
        // Counts only the queries that started, since one that did not will never call finishOne.
        // With none started, the wait below ends at once and the check after it returns false.
        trip.pending = (sinkList ? 1 : 0) + (serverInfo ? 1 : 0);
    }
    bool answered;
    bool failed;
    std::vector<PulseSinkInfo> found;
    std::string defaultSink;
    {
        UniqueLock<Mutex> guard(trip.mutex);
        const auto until = std::chrono::steady_clock::now() + kAnswerTimeout;
        while (trip.pending != 0) {
            if (trip.condition.wait_until(guard, until) == std::cv_status::timeout)
                break;
        }
        answered = trip.pending == 0;
        failed = trip.failed;
        if (answered) {
            found = std::move(trip.sinks);
            defaultSink = std::move(trip.defaultSink);
        }
    }
    if (!answered) {
        // Once cancelled under the loop's lock, neither callback can still run
        // on the trip that is about to go out of scope.
        PulseLock pulse(m_loop->get());
        sinkList.cancel();
        serverInfo.cancel();
        Logger::output(
            LogLevel::Warning, "", "BASS: The sound server did not answer a device query in time.");
        return false;
    }
    // An incomplete answer leaves the stored list and default untouched.
    if (!sinkList || !serverInfo || failed)
        return false;

    LockGuard<Mutex> guard(m_mutex);
    // Sinks are matched by name, and vanished ones stay in the list marked absent, so positions
    // never shift. With A and B known and B and C found, A becomes absent, B is replaced in place
    // and C is appended.
    for (PulseSinkInfo& known : m_sinks)
        known.present = false;
    for (PulseSinkInfo& sink : found) {
        auto it = std::find_if(m_sinks.begin(), m_sinks.end(),
            [&](const PulseSinkInfo& known) { return known.name == sink.name; });
        if (it != m_sinks.end())
            *it = std::move(sink);
        else
            m_sinks.push_back(std::move(sink));
    }
    // Kept apart from m_listenerDefault, so a refresh that sees a new default first does not
    // swallow the listener's notice.
    m_defaultSink = std::move(defaultSink);
    return true;
}

std::vector<PulseSinkInfo> PulseConnection::sinks(std::string* defaultSink)
{
    // The result is ignored on purpose: if the query fails while the connection stands, the last
    // known list is returned. Without a connection the list and the default are empty. The call
    // can block for the connection wait and the query wait in turn.
    refresh();
    LockGuard<Mutex> guard(m_mutex);
    if (defaultSink)
        *defaultSink = m_ready ? m_defaultSink : std::string();
    if (!m_ready)
        return {};
    return m_sinks;
}

std::string PulseConnection::defaultSinkName()
{
    // Asks the server each time, so it can block just as sinks does.
    refresh();
    LockGuard<Mutex> guard(m_mutex);
    return m_ready ? m_defaultSink : std::string();
}
