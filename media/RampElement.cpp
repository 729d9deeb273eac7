#include "media/RampElement.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Reads the longest number prefix after leading white space, as strtof does,
// but in the "C" notation whatever the process locale. False when there is no
// number, it is out of float range or it is not finite.
bool ReadFloat(const char* begin, const char* end, float& value)
{
    while (begin < end && std::strchr(" \t\n\v\f\r", *begin) && *begin != '\0')
        ++begin;
    if (begin < end && *begin == '+' && begin + 1 < end && *(begin + 1) != '-')
        ++begin;
    auto [next, error] = std::from_chars(begin, end, value);
    return error == std::errc() && next != begin && std::isfinite(value);
}

} // namespace

Ramp ParseRamp(const std::string& text)
{
    Ramp elements;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string token = text.substr(start, end - start);
        start = end + 1;
        const size_t blank = token.find(' ');
        if (blank == std::string::npos)
            continue;
        float db = 0.0f;
        float time = 0.0f;
        const char* data = token.data();
        if (!ReadFloat(data, data + blank, db) || !ReadFloat(data + blank + 1, data + token.size(), time))
            continue;
        // A point before the start (or after the end) of the track means nothing.
        if (time < 0.0f)
            continue;
        elements.push_back(std::make_shared<RampElement>(db, time));
    }
    return elements;
}

float ComputeTimeForLoudness(const Ramp& elements, float loudness)
{
    const RampElement* previous = nullptr;
    for (const auto& element : elements) {
        if (element->db == loudness)
            return element->time;
        if (loudness <= element->db) {
            if (!previous)
                return element->time;
            return previous->time
                + (loudness - previous->db) * (element->time - previous->time) / (element->db - previous->db);
        }
        previous = element.get();
    }
    return 0.0f;
}
