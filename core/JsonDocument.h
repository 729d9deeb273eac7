#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// A parsed JSON text that is not host input (the server's play-queue window,
// offline media companions). The text is parsed in place from an owned copy,
// iteratively, so hostile nesting cannot exhaust the stack.
class JsonDocument {
public:
    explicit JsonDocument(const std::string& text);
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    // A parsed document, or null when the text is not valid JSON.
    static std::shared_ptr<JsonDocument> Parse(const std::string& text);

    rapidjson::Document& document() { return m_document; }
    const rapidjson::Document& document() const { return m_document; }
    bool success() const { return m_success; }

private:
    std::vector<char> m_text; // the document's strings point into it
    rapidjson::Document m_document;
    bool m_success = false;
};

// The member named key of an object converted to T, or the default when the
// value is not an object, the member is missing or null, or it holds another kind.
template <typename T> T GetVal(const rapidjson::Value& value, const std::string& key, const T& defaultValue);

template <>
inline int GetVal<int>(const rapidjson::Value& value, const std::string& key, const int& defaultValue)
{
    if (!value.IsObject()) {
        return defaultValue;
    }
    const auto member = value.FindMember(rapidjson::StringRef(key.data(), key.size()));
    if (member == value.MemberEnd() || !member->value.IsInt()) {
        return defaultValue;
    }
    return member->value.GetInt();
}

template <>
inline std::string GetVal<std::string>(
    const rapidjson::Value& value, const std::string& key, const std::string& defaultValue)
{
    if (!value.IsObject()) {
        return defaultValue;
    }
    const auto member = value.FindMember(rapidjson::StringRef(key.data(), key.size()));
    if (member == value.MemberEnd() || !member->value.IsString()) {
        return defaultValue;
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}
