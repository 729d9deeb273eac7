/*
 * Reads JSON from the host and prepares the texts that go back to it. The getters look up a key
 * through FindMember and return the caller's default when the value is no object, the key is
 * absent or the type does not fit. Outgoing text is made valid UTF-8 by CleanHostText or the
 * writer, and strdup_json makes the copy that the host later frees.
 */
#include "api/HostApiJson.h"

#include "core/Utils.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Null stands for NULL input or malformed text. Any valid JSON is accepted, even a bare number, so
// callers must check the type of the root.
std::unique_ptr<HostJsonDocument> ParseHostJson(const char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    auto document = std::make_unique<HostJsonDocument>(nullptr, 1024);
    // The iterative parser does not recurse for nested values, so deep nesting in the input cannot
    // use up the thread's call stack.
    document->Parse<rapidjson::kParseIterativeFlag>(text);
    if (document->HasParseError()) {
        return nullptr;
    }
    return document;
}

namespace {

const rapidjson::Value* FindMember(const rapidjson::Value& value, const char* key)
{
    // RapidJSON asserts when a member is looked up in a value that is not an object, so this test
    // comes first.
    if (!value.IsObject() || key == nullptr) {
        return nullptr;
    }
    // FindMember walks in document order, so a duplicate key yields its first occurrence.
    const auto member = value.FindMember(key);
    // The pointer leads into the document and must not outlive it.
    return member == value.MemberEnd() ? nullptr : &member->value;
}

// Plain ASCII without NUL bytes needs no cleaning; the rest is checked by
// the cleaner itself.
bool IsPlainAscii(const std::string& text)
{
    for (const char c : text) {
        // Where char is signed, byte 0xC3 would read as -61 and miss the test below; as unsigned
        // char it is 195.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0 || byte >= 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

bool HasMember(const rapidjson::Value& value, const char* key)
{
    // A member whose value is null counts as present, though the getters return their default for
    // it.
    return FindMember(value, key) != nullptr;
}

std::string get_string(const rapidjson::Value& value, const char* key, const std::string& defaultValue)
{
    const rapidjson::Value* member = FindMember(value, key);
    if (member == nullptr || !member->IsString()) {
        return defaultValue;
    }
    // The explicit length keeps a text that contains an escaped NUL whole.
    return std::string(member->GetString(), member->GetStringLength());
}

bool get_bool(const rapidjson::Value& value, const char* key, bool defaultValue)
{
    const rapidjson::Value* member = FindMember(value, key);
    // There is no conversion: 1 and "true" give the default.
    return member != nullptr && member->IsBool() ? member->GetBool() : defaultValue;
}

int get_int(const rapidjson::Value& value, const char* key, int defaultValue)
{
    // The parser keeps numbers with a fraction or exponent as doubles, so
    // IsInt() only holds for integral literals within 32 bits.
    const rapidjson::Value* member = FindMember(value, key);
    // So 3 is returned, while 3.0 and 3000000000 give the default.
    return member != nullptr && member->IsInt() ? member->GetInt() : defaultValue;
}

double get_double(const rapidjson::Value& value, const char* key, double defaultValue)
{
    const rapidjson::Value* member = FindMember(value, key);
    // Integer literals count too: 3 gives 3.0.
    return member != nullptr && member->IsNumber() ? member->GetDouble() : defaultValue;
}

int64_t get_int64(const rapidjson::Value& value, const char* key, int64_t defaultValue)
{
    const rapidjson::Value* member = FindMember(value, key);
    // 3000000000 fits here, but 9223372036854775808 is one too large and gives the default.
    return member != nullptr && member->IsInt64() ? member->GetInt64() : defaultValue;
}

bool ReadTextArray(const char* json, std::vector<std::string>& texts)
{
    const auto document = ParseHostJson(json);
    if (!document || !document->IsArray()) {
        return false;
    }
    // Cleared only now, so a refused text leaves the caller's vector unchanged.
    texts.clear();
    texts.reserve(document->Size());
    for (const auto& element : document->GetArray()) {
        // Other elements are skipped without failing the call: ["a",1,"b"] gives two texts and
        // true.
        if (element.IsString()) {
            texts.emplace_back(element.GetString(), element.GetStringLength());
        }
    }
    return true;
}

std::map<std::string, std::string> ReadHostHeaderMap(const char* json)
{
    std::map<std::string, std::string> headers;
    const auto document = ParseHostJson(json);
    if (!document || !document->IsObject()) {
        return headers;
    }
    for (const auto& member : document->GetObject()) {
        if (member.value.IsString()) {
            // Of a repeated name the last text value wins, whereas the getters take the first.
            // Names differing in case stay separate entries.
            headers[std::string(member.name.GetString(), member.name.GetStringLength())]
                = std::string(member.value.GetString(), member.value.GetStringLength());
        }
    }
    return headers;
}

void CleanHostText(std::string& text)
{
    if (!IsPlainAscii(text)) {
        Utils::CleanUtf8String(text);
    }
}

void HostJsonWriter::string(const std::string& text)
{
    // The writer escapes NUL like every other control byte (\u0000), so only
    // bytes that are not UTF-8 need a change.
    if (IsPlainAscii(text)) {
        writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        return;
    }
    const std::string cleaned = Utils::ToValidUtf8(text);
    writer.String(cleaned.data(), static_cast<rapidjson::SizeType>(cleaned.size()));
}

void HostJsonWriter::number(double value)
{
    // JSON has no form for NaN or infinity, so both become 0.0.
    writer.Double(std::isfinite(value) ? value : 0.0);
}

char* strdup_json(const std::string& text)
{
    // It must be malloc, because tavrin_free releases with std::free. The extra byte holds the
    // terminator: "[]" takes 3 bytes.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}
