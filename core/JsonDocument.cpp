#include "core/JsonDocument.h"

#include "core/ThreadUtils.h"

#include <cstring>

JsonDocument::JsonDocument(const std::string& text)
{
    try {
        const size_t length = ::strnlen(text.c_str(), text.size());
        m_text.assign(text.data(), text.data() + length);
        m_text.push_back('\0');
        // Iterative parsing keeps its state on the heap: hostile nesting
        // becomes an error or a large document, never a stack overflow.
        m_document.ParseInsitu<rapidjson::kParseIterativeFlag>(m_text.data());
        m_success = !m_document.HasParseError();
    } catch (...) {
        if (ThreadUtils::CaughtThreadUnwinding()) {
            throw;
        }
        m_success = false;
    }
}

std::shared_ptr<JsonDocument> JsonDocument::Parse(const std::string& text)
{
    try {
        auto document = std::make_shared<JsonDocument>(text);
        if (document->success()) {
            return document;
        }
    } catch (...) {
        if (ThreadUtils::CaughtThreadUnwinding()) {
            throw;
        }
    }
    return nullptr;
}
