#include "cache/Mp4AtomParser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A box header: size (big-endian) and type. The payload is left to the caller.
std::string Box(uint32_t size, const char* type)
{
    std::string header(8, '\0');
    header[0] = char(size >> 24);
    header[1] = char(size >> 16);
    header[2] = char(size >> 8);
    header[3] = char(size);
    header.replace(4, 4, type, 4);
    return header;
}

// ftyp(32) + moov(header + mvhd(108) + udta(udtaSize)); the chunk holds
// chunkSize bytes of that file (udta's payload is filler).
std::string MovieChunk(uint32_t udtaSize, size_t chunkSize, uint32_t moovExtra = 0)
{
    std::string file = Box(32, "ftyp") + std::string(24, 'f');
    file += Box(8 + 108 + udtaSize + moovExtra, "moov");
    file += Box(108, "mvhd") + std::string(100, 'm');
    file += Box(udtaSize, "udta");
    file.resize(std::max(file.size(), chunkSize), 'u');
    file.resize(chunkSize);
    return file;
}

constexpr size_t kUdtaOffset = 32 + 8 + 108;

} // namespace

TEST(Mp4AtomParser, RenamesLargeUserDataOnly)
{
    struct Case {
        uint32_t udtaSize;
        bool renamed;
    } cases[] = {{65536, false}, {65537, true}};
    for (const auto& c : cases) {
        std::string chunk = MovieChunk(c.udtaSize, 200000);
        Mp4AtomParser parser(chunk.data(), chunk.size());
        ASSERT_EQ(parser.atoms.size(), 3u) << c.udtaSize; // ftyp, moov, then the filler after it
        EXPECT_EQ(parser.changeUserDataToFreeSpace(), 0u) << c.udtaSize;
        EXPECT_EQ(chunk.substr(kUdtaOffset + 4, 4), c.renamed ? "free" : "udta") << c.udtaSize;
    }
}

TEST(Mp4AtomParser, ReportsBytesBeyondTheChunk)
{
    // udta at offset 40000 of size 200000 in a chunk of 100000 bytes.
    std::string chunk;
    chunk = Box(39992, "ftyp") + std::string(39992 - 8, 'f') + Box(8 + 200000, "moov") + Box(200000, "udta");
    chunk.resize(100000, 'u');
    Mp4AtomParser parser(chunk.data(), chunk.size());
    EXPECT_EQ(parser.changeUserDataToFreeSpace(1000000), 140000u);
    EXPECT_EQ(chunk.substr(40000 + 4, 4), "free");
}

TEST(Mp4AtomParser, LeavesBoxesOutsideMoovAlone)
{
    // A udta at the top level after moov, and one inside a trak inside moov.
    std::string topLevel
        = Box(32, "ftyp") + std::string(24, 'f') + Box(16, "moov") + Box(8, "mvhd") + Box(70000, "udta");
    topLevel.resize(80000, 'u');
    std::string nested = Box(32, "ftyp") + std::string(24, 'f') + Box(8 + 8 + 70000, "moov")
        + Box(8 + 70000, "trak") + Box(70000, "udta");
    nested.resize(80000, 'u');
    for (std::string* chunk : {&topLevel, &nested}) {
        std::string before = *chunk;
        Mp4AtomParser parser(chunk->data(), chunk->size());
        EXPECT_EQ(parser.changeUserDataToFreeSpace(), 0u);
        EXPECT_EQ(*chunk, before);
    }
}

TEST(Mp4AtomParser, WalkLimits)
{
    // A first atom of size 0 ends the walk after it.
    std::string zero = Box(0, "ftyp") + Box(16, "moov") + std::string(8, 'x');
    EXPECT_EQ(Mp4AtomParser(zero.data(), zero.size()).atoms.size(), 1u);
    // Fewer than 9 bytes never start an atom.
    std::string tiny = Box(8, "ftyp");
    EXPECT_TRUE(Mp4AtomParser(tiny.data(), tiny.size()).atoms.empty());
    // Random bytes that are no MP4 give nothing and stay as they were.
    std::string noise(70000, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13);
    std::string before = noise;
    Mp4AtomParser parser(noise.data(), noise.size());
    EXPECT_EQ(parser.changeUserDataToFreeSpace(), 0u);
    EXPECT_EQ(noise, before);
}

TEST(Mp4AtomParser, ZeroFillStaysInsideMoovAndThePart)
{
    // The udta claims more than its moov holds: renaming it would zero real data after moov.
    std::string overMoov = MovieChunk(300000, 100000);
    overMoov.replace(32, 4, Box(8 + 108 + 1000, "moov").substr(0, 4));
    // A udta that runs past the end of the part.
    std::string overPart = MovieChunk(300000, 100000);
    // Unknown part length and a udta that ends beyond the chunk.
    std::string unknown = MovieChunk(300000, 100000);
    struct Case {
        std::string* chunk;
        uint64_t partLength;
    } cases[] = {{&overMoov, 10000000}, {&overPart, 200000}, {&unknown, 0}};
    for (const auto& c : cases) {
        std::string before = *c.chunk;
        Mp4AtomParser parser(c.chunk->data(), c.chunk->size());
        EXPECT_EQ(parser.changeUserDataToFreeSpace(c.partLength), 0u) << c.partLength;
        EXPECT_EQ(*c.chunk, before) << c.partLength;
    }
    // Inside both it is renamed.
    std::string fine = MovieChunk(300000, 100000);
    Mp4AtomParser parser(fine.data(), fine.size());
    EXPECT_EQ(parser.changeUserDataToFreeSpace(10000000), kUdtaOffset + 300000 - 100000);
}
