/*
 * Writes a valid file for each base layout and a number of damaged variants beside it. Every
 * variant starts from a fresh copy of the valid bytes, so damage does not add up from one to the
 * next. A single generator, seeded by the caller, runs through all layouts in order; an extra draw
 * anywhere changes every file that follows. Most kinds of damage ignore the format, while one in
 * seven choices puts extreme values into fields the format's readers depend on.
 */
#include "tests/sweep/SweepCorpus.h"

#include "tests/support/AudioFixtures.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

using Format = AudioFixtures::Format;

namespace {

using Bytes = std::vector<unsigned char>;

struct Base {
    Format format;
    int rate;
    int chans;
};

// Two seconds of each format (Opus at its own rate), and a few layouts more.
const Base kBases[] = {
    {Format::Wav16, 44100, 2},
    {Format::Wav24, 48000, 1},
    {Format::WavFloat, 44100, 6},
    {Format::Aiff, 44100, 2},
    {Format::Flac, 44100, 2},
    {Format::Flac24, 96000, 6},
    {Format::Mp3, 44100, 2},
    {Format::Mp2, 48000, 2},
    {Format::Vorbis, 44100, 2},
    {Format::AacM4a, 44100, 2},
    {Format::AacAdts, 44100, 1},
    {Format::AlacM4a, 44100, 2},
    {Format::Musepack, 44100, 2},
    {Format::Opus, 48000, 2},
    {Format::Opus, 48000, 6},
    {Format::Dsf, 44100, 2},
};

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bool(out);
}

// One draw in four is any 64-bit number, the rest come from the table of edge values. Callers
// store only the low bytes they have room for, so 1 << 36 in a 4-byte field becomes 0.
uint64_t Extreme(std::mt19937_64& random)
{
    static const uint64_t kValues[] = {0, 1, 2, 7, 999, 1000, 44100, 1000001, 0x7FFFFFFFull, 0xFFFFFFFFull,
        1ull << 36, 1ull << 61, 0x7FFFFFFFFFFFFFFFull, ~0ull};
    if (random() % 4 == 0) {
        return random();
    }
    return kValues[random() % std::size(kValues)];
}

// Stores the low `width` bytes, lowest first: 1000001 (0xF4241) in two bytes becomes 41 42. Bytes
// that would fall past the end are dropped, so callers need not check the offset.
void PutLe(Bytes& bytes, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width && at + size_t(i) < bytes.size(); ++i) {
        bytes[at + size_t(i)] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// The same with the highest byte first: 1000001 in three bytes becomes 0F 42 41.
void PutBe(Bytes& bytes, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width && at + size_t(i) < bytes.size(); ++i) {
        bytes[at + size_t(i)] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
    }
}

// Seven bits to a byte, highest group first, with the top bit set on all but the last: 300 becomes
// 82 2C. At most nine groups are written, so the top bit of a 64-bit value is lost.
void PutVarlen(Bytes& out, uint64_t value)
{
    unsigned char groups[10];
    int n = 0;
    do {
        groups[n++] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
    } while (value != 0 && n < 9);
    while (n > 0) {
        --n;
        out.push_back(static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0)));
    }
}

// Header fields of the format set to extreme values.
void Craft(Format format, Bytes& bytes, std::mt19937_64& random)
{
    switch (format) {
    case Format::Wav16:
    case Format::Wav24:
    case Format::WavFloat: {
        // Pairs of offset and width in a plain RIFF header: channels, sample rate, byte rate,
        // block align, bits per sample and the RIFF size.
        static const size_t kFields[][2] = {{22, 2}, {24, 4}, {28, 4}, {32, 2}, {34, 2}, {4, 4}};
        const auto& field = kFields[random() % std::size(kFields)];
        PutLe(bytes, field[0], Extreme(random), int(field[1]));
        // The end is moved back by one to leave out the literal's closing zero; the chunk's size
        // follows its four-letter name.
        const auto data = std::search(bytes.begin(), bytes.end(), std::begin("data"), std::end("data") - 1);
        if (data != bytes.end() && random() % 2) {
            PutLe(bytes, size_t(data - bytes.begin()) + 4, Extreme(random), 4);
        }
        break;
    }
    case Format::Aiff:
        // COMM: channels, sample frames, sample size, the 80-bit rate.
        PutBe(bytes, 20 + 2 * (random() % 4), Extreme(random), 2);
        // The rate fills ten bytes from 28 on, so both bytes written stay within it.
        PutBe(bytes, 28 + random() % 8, Extreme(random), 2);
        break;
    case Format::Flac:
    case Format::Flac24:
        // STREAMINFO: rate, channels and bits, total samples (bytes 18 to 25).
        PutBe(bytes, 18 + random() % 6, Extreme(random), 3);
        break;
    case Format::Mp3: {
        const auto info = std::search(bytes.begin(), bytes.end(), std::begin("Info"), std::end("Info") - 1);
        const auto xing = std::search(bytes.begin(), bytes.end(), std::begin("Xing"), std::end("Xing") - 1);
        // Either name marks the same kind of header; without one the file stays as it was.
        const auto tag = info != bytes.end() ? info : xing;
        if (tag != bytes.end()) {
            const size_t at = size_t(tag - bytes.begin());
            PutBe(bytes, at + 8 + 4 * (random() % 3), Extreme(random), 4);
            // The LAME delay and padding.
            PutBe(bytes, at + 8 + 4 + 4 + 100 + 21, Extreme(random), 3);
        }
        break;
    }
    case Format::Musepack: {
        // The stream header's sample count and beginning silence.
        if (bytes.size() < 16 || bytes[4] != 'S' || bytes[5] != 'H') {
            break;
        }
        // The packet's size follows its two-letter key, in the form PutVarlen writes.
        size_t at = 6;
        uint64_t size = 0;
        while (at < bytes.size()) {
            const unsigned char b = bytes[at++];
            size = (size << 7) | (b & 0x7F);
            if (!(b & 0x80)) {
                break;
            }
        }
        const size_t payload = at;
        size_t field = payload + 5;
        for (int skip = 0; skip < 2 && field < bytes.size(); ++skip) {
            // Steps over one number, up to and including the first byte without the top bit.
            while (field < bytes.size() && (bytes[field++] & 0x80)) { }
        }
        // The size counts from the key at byte 4, so 4 + size is the end of the packet; if the
        // fields do not fit inside it, the file is left alone.
        if (4 + size > bytes.size() || field > 4 + size) {
            break;
        }
        // The new numbers may take more or fewer bytes than the old, so the packet is rebuilt
        // instead of patched: five fixed bytes, two new numbers, then the untouched rest.
        Bytes header(bytes.begin() + long(payload), bytes.begin() + long(payload + 5));
        PutVarlen(header, Extreme(random));
        PutVarlen(header, random() % 2 ? Extreme(random) : 0);
        header.insert(header.end(), bytes.begin() + long(field), bytes.begin() + long(4 + size));
        Bytes packet = {'S', 'H'};
        // The 4 covers the key and a size always written in two bytes: a 20-byte header gives 24,
        // stored as 80 18.
        const uint64_t total = 4 + header.size();
        packet.push_back(static_cast<unsigned char>(0x80 | ((total >> 7) & 0x7F)));
        packet.push_back(static_cast<unsigned char>(total & 0x7F));
        packet.insert(packet.end(), header.begin(), header.end());
        bytes.erase(bytes.begin() + 4, bytes.begin() + long(4 + size));
        bytes.insert(bytes.begin() + 4, packet.begin(), packet.end());
        break;
    }
    case Format::Vorbis:
    case Format::Opus: {
        // A page's granule (the last page's gives the length), checksum made good.
        std::vector<size_t> pages;
        for (size_t at = 0; at + 4 <= bytes.size(); ++at) {
            if (std::memcmp(bytes.data() + at, "OggS", 4) == 0) {
                pages.push_back(at);
            }
        }
        if (pages.empty()) {
            break;
        }
        // The last page is favoured, with at least every second draw on average.
        const size_t page = random() % 2 ? pages.back() : pages[random() % pages.size()];
        PutLe(bytes, page + 6, Extreme(random), 8);
        // With a stale checksum a decoder would discard the page and never look at the granule.
        AudioFixtures::FixOggPageChecksum(bytes.data(), bytes.size(), page);
        break;
    }
    // The fields start every four bytes from 48 to 72; an 8-byte write at 48 also covers the
    // channel count at 52.
    case Format::Dsf:
        // fmt: channel type, channels, rate, bits, sample count, block size.
        PutLe(bytes, 48 + 4 * (random() % 7), Extreme(random), random() % 2 ? 4 : 8);
        break;
    default:
        // MP4 and ADTS: numbers anywhere in the first kilobyte.
        for (int i = 0; i < 4 && !bytes.empty(); ++i) {
            PutBe(bytes, random() % std::min<size_t>(bytes.size(), 1024), Extreme(random), 4);
        }
        break;
    }
}

// Takes the bytes by value, so the caller's valid copy stays intact for the next variant.
Bytes Mutate(Format format, Bytes bytes, std::mt19937_64& random)
{
    // The draws below take remainders by the size, which must not be zero.
    if (bytes.empty()) {
        return bytes;
    }
    const size_t size = bytes.size();
    switch (random() % 7) {
    case 0: // truncated
        // The new length is 0 to size - 1: at least one byte goes, and the file may end up empty.
        bytes.resize(random() % size);
        break;
    case 1: { // bytes flipped anywhere
        const int flips = 1 + int(random() % 64);
        for (int i = 0; i < flips; ++i) {
            // The mask is never 0, so each flip changes the byte it hits.
            bytes[random() % size] ^= static_cast<unsigned char>(1 + random() % 255);
        }
        break;
    }
    case 2: { // a range zeroed
        const size_t at = random() % size;
        const size_t length = std::min<size_t>(size - at, 1 + random() % 8192);
        std::fill_n(bytes.begin() + long(at), length, 0);
        break;
    }
    case 3: { // the header scrambled
        const size_t head = std::min<size_t>(size, 1024);
        for (int i = 0; i < 16; ++i) {
            bytes[random() % head] = static_cast<unsigned char>(random());
        }
        break;
    }
    case 4: { // junk inserted
        const size_t at = random() % size;
        // The junk shifts all that follows, so offsets and sizes stored in the file no longer fit.
        Bytes junk(1 + random() % 4096);
        for (auto& b : junk) {
            b = static_cast<unsigned char>(random());
        }
        bytes.insert(bytes.begin() + long(at), junk.begin(), junk.end());
        break;
    }
    case 5: { // a range repeated
        const size_t at = random() % size;
        const size_t length = std::min<size_t>(size - at, 1 + random() % 16384);
        // Copied first, because a vector must not insert a range of its own elements.
        const Bytes range(bytes.begin() + long(at), bytes.begin() + long(at + length));
        bytes.insert(bytes.begin() + long(at), range.begin(), range.end());
        break;
    }
    default:
        Craft(format, bytes, random);
        if (random() % 2) {
            // The size is read afresh, since crafting a Musepack header can change the length.
            bytes[random() % bytes.size()] ^= 0x40; // and one more flaw elsewhere
        }
        break;
    }
    return bytes;
}

} // namespace

std::vector<std::string> MakeSweepCorpus(const std::string& dir, int perFormat, uint32_t seed)
{
    std::filesystem::create_directories(dir);
    std::vector<std::string> paths;
    std::mt19937_64 random(seed);
    for (const Base& base : kBases) {
        const std::string source = AudioFixtures::Make(base.format, base.rate, base.chans, base.rate * 2);
        // A layout whose fixture could not be made is skipped without using any random numbers.
        if (source.empty()) {
            continue;
        }
        const Bytes bytes = ReadFile(source);
        // The channel count keeps the two Opus layouts apart; a new layout with the same format
        // and channels would overwrite an existing one.
        const std::string stem
            = dir + "/" + AudioFixtures::Name(base.format) + "_" + std::to_string(base.chans) + "ch";
        const std::string extension = std::filesystem::path(source).extension().string();
        if (WriteFile(stem + "_valid" + extension, bytes)) {
            paths.push_back(stem + "_valid" + extension);
        }
        for (int i = 0; i < perFormat; ++i) {
            // The seed in the name lets corpora of different seeds share a folder.
            const std::string path = stem + "_" + std::to_string(seed) + "_" + std::to_string(i) + extension;
            if (WriteFile(path, Mutate(base.format, bytes, random))) {
                paths.push_back(path);
            }
        }
    }
    // Only files that were written are listed: with 40 variants, at most 16 * 41 = 656. The caller
    // treats an empty list as failure.
    return paths;
}
