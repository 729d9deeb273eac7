#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Splits the text of a server-sent event stream into messages as it arrives,
// in chunks cut anywhere: a chunk boundary never changes what is reported.
// Servers end lines with CR LF, LF or CR; the text is kept with single "\n"
// line breaks. Used by one thread at a time.
class EventStreamParser {
public:
    using Handler = std::function<void(const std::string& event, const std::string& data)>;

    // What the text may reach without the end of a message before feed()
    // refuses it, instead of the process running out of memory.
    static constexpr size_t kMaxBufferSize = 16u * 1024u * 1024u;

    // Adds a chunk of the stream and reports every message it completes, in
    // order. False once the text held back has grown beyond kMaxBufferSize.
    bool feed(const char* data, size_t n, const Handler& handler);

    // The text not yet taken as messages.
    const std::string& buffer() const { return m_buffer; }

    // Takes one message from the front of an event-stream text whose line
    // breaks are single "\n": a leading comment line (":" first) gives the
    // event "ping" with empty data; otherwise the text before the first
    // blank line is one message. Fields are "name: value" (one blank after the
    // colon is dropped); "event" sets the event, "data" lines are joined with
    // "\n"; other fields and lines without ":" are ignored. Returns false,
    // leaving the buffer as it is, when no whole message has arrived yet.
    // searchFrom: where to start looking for the end of the message or of
    // the comment line; the caller knows the text before it holds neither.
    static bool TakeMessage(
        std::string& buffer, std::string& event, std::string& data, size_t searchFrom = 0);

private:
    std::string m_buffer; // text not yet split into messages
    size_t m_scanned = 0; // the start of m_buffer holds no message end up to here
    bool m_afterCR = false; // the text so far ended in a CR
};
