#include "platform/audio/GaplessInfo.h"

#include "platform/audio/AudioFile.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kHeadBytes = 16384;
// Samples the Musepack synthesis filter bank outputs before the first sample.
constexpr int64_t kMusepackSynthesisDelay = 481;
// More frames than any recording has (about 290 days at 44.1 kHz): a header
// that claims more is damaged, and its counts are not used.
constexpr uint64_t kMaxHeaderFrames = uint64_t(1) << 40;

// Reads up to `length` bytes at `offset`, then restores the position.
std::vector<unsigned char> ReadAt(AudioFile& file, uint64_t offset, size_t length)
{
    const uint64_t saved = file.position();
    std::vector<unsigned char> bytes;
    if (file.seek(offset)) {
        bytes.resize(length);
        size_t got = 0;
        while (got < length) {
            const uint32_t n = file.read(bytes.data() + got, static_cast<uint32_t>(length - got));
            if (n == 0) {
                break;
            }
            got += n;
        }
        bytes.resize(got);
    }
    file.seek(saved);
    return bytes;
}

uint32_t Be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t Le64(const unsigned char* p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// The boxes of an MP4 between `from` and `to`, walked header by header:
// `visit` gets each box's type, body offset and body size, and returns true
// to stop. A box that does not fit ends the walk.
template <typename Visit> void WalkBoxes(AudioFile& file, uint64_t from, uint64_t to, Visit visit)
{
    constexpr int kMaxBoxes = 4096; // a damaged file cannot keep the walk going
    for (int n = 0; n < kMaxBoxes && from + 8 <= to; ++n) {
        const auto head = ReadAt(file, from, 16);
        if (head.size() < 8) {
            return;
        }
        uint64_t size = Be32(head.data());
        uint64_t header = 8;
        if (size == 1) {
            if (head.size() < 16) {
                return;
            }
            size = (uint64_t(Be32(head.data() + 8)) << 32) | Be32(head.data() + 12);
            header = 16;
        } else if (size == 0) {
            size = to - from;
        }
        if (size < header || size > to - from) {
            return;
        }
        const char* type = reinterpret_cast<const char*>(head.data() + 4);
        if (visit(std::string(type, 4), from + header, size - header)) {
            return;
        }
        from += size;
    }
}

} // namespace

GaplessInfo::Trim GaplessInfo::Mp3(AudioFile& file)
{
    Trim trim;
    auto head = ReadAt(file, 0, 10);
    uint64_t start = 0;
    if (head.size() == 10 && std::memcmp(head.data(), "ID3", 3) == 0) {
        const uint64_t size = (uint64_t(head[6] & 0x7F) << 21) | (uint64_t(head[7] & 0x7F) << 14)
            | (uint64_t(head[8] & 0x7F) << 7) | uint64_t(head[9] & 0x7F);
        start = 10 + size + ((head[5] & 0x10) ? 10 : 0);
    }
    const auto bytes = ReadAt(file, start, kHeadBytes);
    for (size_t at = 0; at + 4 <= bytes.size(); ++at) {
        const unsigned char* p = bytes.data() + at;
        if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) {
            continue;
        }
        const int version = (p[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        const int layer = (p[1] >> 1) & 3; // 1 = layer III
        if (version == 1 || layer != 1 || ((p[2] >> 4) & 0xF) == 0xF || ((p[2] >> 2) & 3) == 3) {
            continue;
        }
        const bool mono = ((p[3] >> 6) & 3) == 3;
        const size_t sideInfo = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        const size_t xing = at + 4 + sideInfo;
        if (xing + 8 > bytes.size()
            || (std::memcmp(bytes.data() + xing, "Xing", 4) != 0
                && std::memcmp(bytes.data() + xing, "Info", 4) != 0)) {
            return trim; // the first frame carries no gapless information
        }
        const uint32_t flags = Be32(bytes.data() + xing + 4);
        size_t field = xing + 8;
        if (!(flags & 1) || field + 4 > bytes.size()) {
            return trim;
        }
        const uint32_t frames = Be32(bytes.data() + field);
        field += 4;
        field += (flags & 2) ? 4 : 0;
        field += (flags & 4) ? 100 : 0;
        field += (flags & 8) ? 4 : 0;
        // The LAME extension: encoder name (9), revision (1), low-pass (1),
        // replay gain (8), flags (1), bitrate (1), then delay and padding.
        if (field + 24 > bytes.size()) {
            return trim;
        }
        const unsigned char* lame = bytes.data() + field;
        if (std::memcmp(lame, "LAME", 4) != 0 && std::memcmp(lame, "Lavf", 4) != 0
            && std::memcmp(lame, "Lavc", 4) != 0) {
            return trim;
        }
        const int64_t delay = (int64_t(lame[21]) << 4) | (lame[22] >> 4);
        const int64_t padding = (int64_t(lame[22] & 0xF) << 8) | lame[23];
        const int64_t perFrame = version == 3 ? 1152 : 576;
        const int64_t total = int64_t(frames) * perFrame - delay - padding;
        if (total > 0) {
            trim.totalFrames = total;
        }
        return trim;
    }
    return trim;
}

GaplessInfo::Trim GaplessInfo::MusepackSv8(AudioFile& file)
{
    Trim trim;
    const auto bytes = ReadAt(file, 0, kHeadBytes);
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "MPCK", 4) != 0) {
        return trim;
    }
    auto readVarlen = [&](size_t& at, uint64_t& value) {
        value = 0;
        for (int i = 0; i < 9 && at < bytes.size(); ++i) {
            const unsigned char b = bytes[at++];
            value = (value << 7) | (b & 0x7F);
            if (!(b & 0x80)) {
                return true;
            }
        }
        return false;
    };
    size_t at = 4;
    while (at + 3 <= bytes.size()) {
        const size_t packet = at;
        const bool header = bytes[at] == 'S' && bytes[at + 1] == 'H';
        at += 2;
        uint64_t size;
        if (!readVarlen(at, size) || size < 3) {
            return trim;
        }
        if (header) {
            at += 5; // CRC and version
            uint64_t samples;
            uint64_t silence;
            if (!readVarlen(at, samples) || !readVarlen(at, silence) || samples <= silence
                || samples > kMaxHeaderFrames) {
                return trim;
            }
            trim.totalFrames = static_cast<int64_t>(samples - silence);
            trim.leadFrames = kMusepackSynthesisDelay + static_cast<int64_t>(silence);
            return trim;
        }
        at = packet + size;
    }
    return trim;
}

GaplessInfo::Trim GaplessInfo::Mp4ItunesComment(AudioFile& file)
{
    Trim trim;
    const uint64_t end = file.length();
    if (end == 0) {
        return trim;
    }
    // The item lists of the movie's user data (a file may have more than one).
    std::vector<std::pair<uint64_t, uint64_t>> lists;
    auto inside = [&](const char* wanted, uint64_t skip, auto then) {
        return [&file, wanted, skip, then](const std::string& type, uint64_t at, uint64_t length) {
            if (type == wanted && length >= skip) {
                WalkBoxes(file, at + skip, at + length, then);
            }
            return false;
        };
    };
    auto list = [&](const std::string& type, uint64_t at, uint64_t length) {
        if (type == "ilst") {
            lists.emplace_back(at, length);
        }
        return false;
    };
    // moov > udta > meta (a full box: version and flags first) > ilst.
    WalkBoxes(file, 0, end, [&](const std::string& type, uint64_t at, uint64_t length) {
        if (type != "moov") {
            return false;
        }
        WalkBoxes(file, at, at + length, inside("udta", 0, inside("meta", 4, list)));
        return true;
    });
    // Each "----" comment holds its domain ("mean"), its name and its
    // "data"; the name and the data are small, so they are read whole.
    constexpr uint64_t kMaxField = 1024;
    auto comment = [&](const std::string& type, uint64_t at, uint64_t length) {
        if (type != "----") {
            return false;
        }
        std::string name;
        std::string value;
        WalkBoxes(file, at, at + length, [&](const std::string& field, uint64_t body, uint64_t size) {
            if (size < 4 || size > kMaxField) {
                return false;
            }
            const auto bytes = ReadAt(file, body, static_cast<size_t>(size));
            if (bytes.size() != size) {
                return true;
            }
            // After the version and flags; data has a locale before its text.
            const size_t skip = field == "data" ? 8 : 4;
            if (bytes.size() >= skip && (field == "name" || field == "data")) {
                (field == "name" ? name : value).assign(bytes.begin() + skip, bytes.end());
            }
            return false;
        });
        if (name != "iTunSMPB") {
            return false;
        }
        unsigned delay = 0;
        unsigned padding = 0;
        unsigned long long frames = 0;
        if (std::sscanf(value.c_str(), "%*x %x %x %llx", &delay, &padding, &frames) == 3 && frames > 0
            && frames <= kMaxHeaderFrames) {
            trim.totalFrames = static_cast<int64_t>(frames);
        }
        return true;
    };
    for (const auto& [at, length] : lists) {
        WalkBoxes(file, at, at + length, comment);
        if (trim.totalFrames > 0) {
            break;
        }
    }
    return trim;
}

GaplessInfo::Trim GaplessInfo::Dsf(AudioFile& file)
{
    Trim trim;
    const auto bytes = ReadAt(file, 0, 72);
    if (bytes.size() < 72 || std::memcmp(bytes.data(), "DSD ", 4) != 0
        || std::memcmp(bytes.data() + 28, "fmt ", 4) != 0) {
        return trim;
    }
    const uint64_t samples = Le64(bytes.data() + 64);
    if (samples >= 8 && samples / 8 <= kMaxHeaderFrames) {
        trim.totalFrames = static_cast<int64_t>(samples / 8);
    }
    return trim;
}
