#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Small stateless helpers, safe on any thread.
class Utils {
public:
    // Percent-encodes every byte outside 32..126 and % / \ space , . ? + & = # : > <
    // with upper-case hex; everything else stays literal.
    static std::string UrlEncode(const std::string& text);

    // The URL with the arguments appended as a query ("?" or "&"), values
    // encoded, keys as they are; "X-Zuno-" keys come after all others.
    static std::string AddArgsToUrl(const std::string& url, const std::map<std::string, std::string>& args);

    // Resamples a curve linearly to count points (all zero for fewer than two points).
    static std::vector<float> Interpolate(const std::vector<float>& points, int count);

    // Fills every band with the weighted level (0 to about 0.473) of the
    // logarithmically spaced bins up to 8 kHz. bins run from 0 Hz to half the rate.
    static void ProcessFrequencyData(
        const std::vector<float>& bins, std::vector<float>& bands, int sampleRate);

    // The ITU-R BS.468 weighting as a linear gain, 1.0 at 1 kHz.
    static float ComputeMWeighting(int frequency);

    // Replaces NUL bytes and every invalid UTF-8 sequence by "?", keeping the length.
    static void CleanUtf8String(std::string& text);

    // The text with each maximal invalid UTF-8 subpart replaced by U+FFFD;
    // valid text (NUL bytes included) comes back unchanged.
    static std::string ToValidUtf8(std::string_view text);

    // The calling thread's POSIX handle as an integer.
    static uint64_t GetThreadID();

    // Wall-clock seconds since the Unix epoch and the milliseconds within the second.
    static void GetMilliTime(long& seconds, int& milliseconds);
};
