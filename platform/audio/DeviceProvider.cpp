/*
 * Answers questions about output devices from the sink list of the shared PulseConnection, asked
 * anew on each call. Changes of the default sink travel the other way: the connection's listener
 * queues a job, and the job runs the callback on the thread pool.
 */
#include "platform/audio/DeviceProvider.h"

#include "core/ThreadPool.h"
#include "platform/audio/PulseConnection.h"

bool DeviceProvider::Facts(const std::string& uid, DeviceFacts& facts)
{
    std::string defaultSink;
    const std::vector<PulseSinkInfo> sinks = PulseConnection::Get().sinks(&defaultSink);
    // "default" resolves to the name delivered with this same list, so both belong together. An
    // empty name matches no sink.
    const std::string& name = uid == "default" ? defaultSink : uid;
    for (const PulseSinkInfo& sink : sinks) {
        if (!sink.present || sink.name != name || name.empty())
            continue;
        facts = DeviceFacts {};
        facts.transport = sink.transport;
        // "usb " becomes 0x75736220; the cast stops a negative char from setting the higher bits.
        for (char c : sink.transport)
            facts.transportCode = (facts.transportCode << 8) | uint8_t(c);
        // A sink runs at one sample spec: that is both its format and the
        // active one.
        const DeviceFormat format {int(sink.rate), int(sink.bits), int(sink.channels)};
        facts.formats.push_back(format);
        facts.activeFormat = format;
        return true;
    }
    return false;
}

std::string DeviceProvider::DefaultOutputUid()
{
    return PulseConnection::Get().defaultSinkName();
}

void DeviceProvider::SetDefaultOutputListener(void (*callback)(void*), void* context)
{
    PulseConnection& connection = PulseConnection::Get();
    if (!callback) {
        connection.setDefaultSinkListener({});
        return;
    }
    // Jobs already queued still run after the listener is cleared, so `context` must outlive them.
    connection.setDefaultSinkListener([callback, context] {
        ThreadPool::Get().pool().push_task([callback, context] { callback(context); });
    });
    // The listener hears the server from the first connection on.
    connection.connect();
}
