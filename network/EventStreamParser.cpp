#include "network/EventStreamParser.h"

#include <algorithm>
#include <string_view>

bool EventStreamParser::feed(const char* data, size_t n, const Handler& handler)
{
    // A CR counts as a line break at once, so a message that ends in one is
    // not held back until more text arrives; the LF of a CR LF pair is dropped.
    m_buffer.reserve(m_buffer.size() + n);
    for (size_t i = 0; i < n; ++i) {
        const char c = data[i];
        const bool afterCR = m_afterCR;
        m_afterCR = c == '\r';
        if (c == '\n' && afterCR)
            continue;
        m_buffer += m_afterCR ? '\n' : c;
    }
    std::string event;
    std::string message;
    // The text before m_scanned holds no message end: only what is new is
    // searched, so text that never ends a message costs linear time.
    while (TakeMessage(m_buffer, event, message, m_scanned > 0 ? m_scanned - 1 : 0)) {
        m_scanned = 0;
        if (handler)
            handler(event, message);
    }
    m_scanned = m_buffer.size();
    return m_buffer.size() <= kMaxBufferSize;
}

bool EventStreamParser::TakeMessage(
    std::string& buffer, std::string& event, std::string& data, size_t searchFrom)
{
    event.clear();
    data.clear();
    if (buffer.size() > 1 && buffer.front() == ':') {
        // A comment or keep-alive line; reported before the message it precedes.
        const size_t lineEnd = buffer.find('\n', searchFrom);
        if (lineEnd == std::string::npos)
            return false;
        buffer.erase(0, lineEnd + 1);
        event = "ping";
        return true;
    }
    const size_t end = buffer.find("\n\n", searchFrom);
    if (end == std::string::npos)
        return false;
    bool haveData = false;
    size_t pos = 0;
    while (pos < end) {
        const size_t lineEnd = std::min(buffer.find('\n', pos), end);
        const std::string_view line(buffer.data() + pos, lineEnd - pos);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            if (name == "event") {
                event.assign(value);
            } else if (name == "data") {
                if (haveData)
                    data += '\n';
                data.append(value);
                haveData = true;
            }
        }
        pos = lineEnd + 1;
    }
    buffer.erase(0, end + 2);
    return true;
}
