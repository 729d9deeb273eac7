#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Host JSON: a parsed argument text. The host's text is copied by the parser
// and never referenced after the call.
using HostJsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
    rapidjson::CrtAllocator>;

// Parses a host text (NULL counts as malformed). Iterative, so no nesting can
// exhaust the stack; only standard JSON with one top-level value is accepted.
// Null when the text does not parse.
std::unique_ptr<HostJsonDocument> ParseHostJson(const char* text);

// Typed member reads: the member's value when value is an object holding key
// with a value of the getter's kind (first occurrence counts), else the default.
std::string get_string(const rapidjson::Value& value, const char* key, const std::string& defaultValue);
bool get_bool(const rapidjson::Value& value, const char* key, bool defaultValue);
// Only numbers written without fraction or exponent that fit 32 bits.
int get_int(const rapidjson::Value& value, const char* key, int defaultValue);
double get_double(const rapidjson::Value& value, const char* key, double defaultValue);
// As get_int, for numbers that fit 64 bits (byte offsets past 2 GiB).
int64_t get_int64(const rapidjson::Value& value, const char* key, int64_t defaultValue);

// Whether value is an object holding key.
bool HasMember(const rapidjson::Value& value, const char* key);

// Response headers of the host: the string members of an object, a later
// duplicate replacing an earlier one. Empty for NULL, malformed text or a
// top level that is not an object.
std::map<std::string, std::string> ReadHostHeaderMap(const char* json);

// A host JSON array of texts: its string elements in order, other elements
// skipped. False, with texts untouched, for NULL, malformed text or a top
// level that is not an array.
bool ReadTextArray(const char* json, std::vector<std::string>& texts);

// Makes a text from a file, a device or a peer valid UTF-8 for the host:
// invalid bytes (and NUL bytes) become "?", the length stays.
void CleanHostText(std::string& text);

// The result writer: compact output into a string buffer.
struct HostJsonWriter {
    rapidjson::StringBuffer buffer {nullptr, 256};
    rapidjson::Writer<rapidjson::StringBuffer> writer {buffer};

    // Control characters (NUL included) escaped as JSON requires, other
    // valid UTF-8 unchanged, each broken piece of UTF-8 as one U+FFFD.
    void string(const std::string& text);
    // The writer cannot express a number that is not finite (the output would
    // stop there); such a value is written as 0.0.
    void number(double value);
    void key(const char* name) { writer.Key(name); }
    std::string text() const { return std::string(buffer.GetString(), buffer.GetSize()); }
};

// A malloc'd copy of the text for the host, or NULL when out of memory.
char* strdup_json(const std::string& text);
