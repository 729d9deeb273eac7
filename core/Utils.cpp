/*
 * Holds the text, URL and spectrum helpers. Both UTF-8 functions drive one table automaton but
 * repair differently: one overwrites bytes in place, the other builds a new string. The spectrum
 * path groups bins into logarithmic bands, weights each band's peak with ComputeMWeighting() and
 * maps the result from decibels to a display level.
 */
#include "core/Utils.h"

#include <fmt/printf.h>

#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr const char kZunoPrefix[] = "X-Zuno-";

// Bjoern Hoehrmann's UTF-8 decoding automaton: 256 byte classes, then the
// transitions of nine states (multiplied by 12) over twelve classes.
constexpr unsigned kUtf8Accept = 0;
constexpr unsigned kUtf8Reject = 12;
constexpr uint8_t kUtf8Automaton[364] = {
    // byte classes
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, //
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, //
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, //
    10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, //
    // transitions
    0, 12, 24, 36, 60, 96, 84, 12, 12, 12, 48, 72, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, //
    12, 0, 12, 12, 12, 12, 12, 0, 12, 0, 12, 12, 12, 24, 12, 12, 12, 12, 12, 24, 12, 24, 12, 12, //
    12, 12, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12, 12, 12, 12, 24, 12, 12, //
    12, 12, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12, 12, 36, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12, //
    12, 36, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, //
};

bool IsZunoKey(const std::string& key)
{
    // A key shorter than the prefix simply compares unequal.
    return key.compare(0, sizeof(kZunoPrefix) - 1, kZunoPrefix) == 0;
}

// Returns null for a character that may stay literal; UrlEncode() handles control and non-ASCII
// bytes before asking.
const char* EncodedPrintable(char c)
{
    switch (c) {
    case '%':
        return "%25";
    case '/':
        return "%2F";
    case '\\':
        return "%5C";
    case ' ':
        return "%20";
    case ',':
        return "%2C";
    case '.':
        return "%2E";
    case '?':
        return "%3F";
    case '+':
        return "%2B";
    case '&':
        return "%26";
    case '=':
        return "%3D";
    case '#':
        return "%23";
    case ':':
        return "%3A";
    case '>':
        return "%3E";
    case '<':
        return "%3C";
    default:
        return nullptr;
    }
}

} // namespace

std::string Utils::UrlEncode(const std::string& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // A byte grows to three characters at most, so the string need not reallocate while it is
    // filled.
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // As signed values, bytes from 0x80 up are negative and fall under the "below 32" test.
        // Byte 0xC3 becomes -61 and is written as "%C3".
        const auto value = static_cast<signed char>(c);
        if (value > 126 || value < 32) {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else if (const char* encoded = EncodedPrintable(c)) {
            out += encoded;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Utils::AddArgsToUrl(const std::string& url, const std::map<std::string, std::string>& args)
{
    std::string query;
    auto append = [&query](const std::string& key, const std::string& value) {
        if (!query.empty()) {
            query += '&';
        }
        query += key;
        query += '=';
        query += UrlEncode(value);
    };
    // Two passes over the sorted map: each group keeps key order, and the prefixed keys land at
    // the end.
    for (const auto& [key, value] : args) {
        if (!IsZunoKey(key)) {
            append(key, value);
        }
    }
    for (const auto& [key, value] : args) {
        if (IsZunoKey(key)) {
            append(key, value);
        }
    }
    // "a?b=1" with c=2 becomes "a?b=1&c=2", while "a" becomes "a?c=2".
    const char separator = url.find('?') != std::string::npos ? '&' : '?';
    return url + separator + query;
}

std::vector<float> Utils::Interpolate(const std::vector<float>& points, int count)
{
    if (count <= 0) {
        return {};
    }
    std::vector<float> result(static_cast<size_t>(count), 0.0f);
    if (points.size() < 2) {
        return result;
    }
    const size_t lastPoint = points.size() - 1;
    // Handled apart because the step below divides by count - 1.
    if (count == 1) {
        result[0] = points[lastPoint];
        return result;
    }
    // Spreads the points over the whole output. Points 0, 10, 20 with count 5 give a step of 0.5,
    // so i = 1 falls halfway between the first two points and yields 5.
    const float step = static_cast<float>(lastPoint) / static_cast<float>(count - 1);
    result[0] = points.front();
    for (int i = 1; i < count - 1; ++i) {
        const float x = static_cast<float>(i) * step;
        // Rounding may carry x past the last point; stay inside the curve.
        const size_t lo = std::min(static_cast<size_t>(std::floor(x)), lastPoint);
        const size_t hi = std::min(static_cast<size_t>(std::ceil(x)), lastPoint);
        result[i] = points[lo] + (points[hi] - points[lo]) * (x - static_cast<float>(lo));
    }
    // The end points are copied, not computed, so rounding cannot shift them.
    result[count - 1] = points.back();
    return result;
}

void Utils::ProcessFrequencyData(const std::vector<float>& bins, std::vector<float>& bands, int sampleRate)
{
    std::fill(bands.begin(), bands.end(), 0.0f);
    const size_t binCount = bins.size();
    if (bands.empty() || binCount < 2 || sampleRate <= 0) {
        return;
    }
    // The ratio of half the sample rate to 8 kHz. At 48000 Hz it is 3, so 1024 bins give a maxBin
    // of 341; below 16000 Hz it drops under 1 and the min keeps maxBin at binCount.
    const double binsPer8k = static_cast<double>(sampleRate) / 2.0 / 8000.0;
    size_t maxBin = static_cast<size_t>(std::min(static_cast<double>(binCount), binCount / binsPer8k));
    // At least 2, so topBin is a valid index of 1 or more.
    maxBin = std::max<size_t>(maxBin, 2);
    const size_t topBin = maxBin - 1;
    const size_t bandCount = bands.size();
    const double logMax = std::log2(static_cast<double>(maxBin));

    // The last bin already used. Starting at 0 means that bin 0 goes into no band.
    size_t last = 0;
    for (size_t i = 0; i < bandCount; ++i) {
        const double exponent
            = bandCount > 1 ? static_cast<double>(i) * logMax / static_cast<double>(bandCount - 1) : logMax;
        // Edges grow by a constant factor. With maxBin 341 and five bands they are 1, 4, 18, 79
        // and, capped at topBin, 340.
        size_t edge = static_cast<size_t>(std::pow(2.0, exponent));
        edge = std::min(edge, topBin);
        // Low edges can round to the same bin; moving one on gives each band at least one bin of
        // its own.
        if (edge <= last) {
            edge = last + 1;
        }
        // More bands than bins below 8 kHz: the bands past the last bin stay at 0.
        if (edge > topBin) {
            continue;
        }
        float peak = 0.0f;
        for (size_t bin = last + 1; bin <= edge; ++bin) {
            peak = std::max(peak, bins[bin]);
        }
        last = edge;
        const float frequency
            = static_cast<float>(last) / static_cast<float>(binCount) * static_cast<float>(sampleRate) / 2.0f;
        const float weighted = ComputeMWeighting(static_cast<int>(frequency)) * peak * 2.5f;
        // Keeps zero away from the logarithm; the band stays at 0.
        if (!(weighted > 0.0f)) {
            continue;
        }
        // Capped at 0 dB, which gives 61 / 86 / 1.5, about 0.473. A weighted peak of 0.1 is -20 dB
        // and gives about 0.318; -61 dB and below give 0.
        const float level = 20.0f * std::log10(std::min(1.0f, weighted));
        bands[i] = std::max(0.0f, 96.0f + level - 35.0f) / 86.0f / 1.5f;
    }
}

float Utils::ComputeMWeighting(int frequency)
{
    const double f = static_cast<double>(frequency);
    const double f2 = f * f;
    const double f3 = f2 * f;
    const double f4 = f2 * f2;
    const double f5 = f4 * f;
    const double f6 = f3 * f3;
    // h1 collects the even powers of f and h2 the odd ones; they act as the real and imaginary
    // parts whose magnitude divides the response. At 0 Hz the magnitude is 1 and the numerator 0,
    // so the gain is 0.
    const double h1
        = -4.737338981378384e-24 * f6 + 2.043828333606125e-15 * f4 - 1.363894795463638e-07 * f2 + 1.0;
    const double h2 = 1.306612257412824e-19 * f5 - 2.118150887518656e-11 * f3 + 5.559488023498642e-04 * f;
    const double denominator = std::sqrt(h1 * h1 + h2 * h2);
    if (!(denominator > 0.0)) {
        return 0.0f;
    }
    const double response = 1.246332637532143e-04 * f / denominator;
    // Turns 18.2 dB into a linear factor of about 8.13, which lifts the response at 1 kHz from
    // about 0.1225 to about 1.
    return static_cast<float>(response * std::pow(10.0, 18.2 / 20.0));
}

void Utils::CleanUtf8String(std::string& text)
{
    unsigned state = kUtf8Accept;
    // Length of the current sequence, counting the byte about to be read.
    size_t count = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        // Done before decoding, because the automaton accepts NUL as a valid character.
        if (text[i] == '\0') {
            text[i] = '?';
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        // 256 skips the byte classes; the state is already a row offset, so adding the class gives
        // the entry.
        state = kUtf8Automaton[256 + state + kUtf8Automaton[byte]];
        if (state == kUtf8Accept) {
            count = 1;
        } else if (state == kUtf8Reject) {
            std::memset(&text[i + 1 - count], '?', count);
            state = kUtf8Accept;
            count = 1;
        } else {
            ++count;
        }
    }
    // The text ended inside a sequence. After two bytes of a three-byte character count is 3, so
    // the last two bytes are replaced.
    if (count > 1) {
        std::memset(&text[text.size() - (count - 1)], '?', count - 1);
    }
}

std::string Utils::ToValidUtf8(std::string_view text)
{
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    unsigned state = kUtf8Accept;
    size_t start = 0; // the first byte of the sequence being read
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        state = kUtf8Automaton[256 + state + kUtf8Automaton[byte]];
        if (state == kUtf8Accept) {
            // Bytes are copied only once their sequence is complete, so a broken one leaves
            // nothing behind but its replacement.
            out.append(text.substr(start, i + 1 - start));
            start = i + 1;
        } else if (state == kUtf8Reject) {
            out.append(kReplacement);
            state = kUtf8Accept;
            if (i > start) {
                // The byte that broke the sequence may begin the next one.
                start = i;
                // Makes the loop read this byte again from the accept state. It cannot repeat
                // forever: start now equals i, so a second rejection takes the other branch and
                // moves on.
                --i;
            } else {
                start = i + 1;
            }
        }
    }
    if (start < text.size()) {
        out.append(kReplacement); // cut off at the end
    }
    return out;
}

uint64_t Utils::GetThreadID()
{
    // The cast relies on pthread_t being an integer, as on Linux. A handle may be reused once its
    // thread has ended.
    return static_cast<uint64_t>(pthread_self());
}

void Utils::GetMilliTime(long& seconds, int& milliseconds)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    seconds = static_cast<long>(now.tv_sec);
    milliseconds = static_cast<int>(now.tv_usec / 1000);
}
