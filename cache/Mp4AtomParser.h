#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One box of the ISO base media file format, as found in a chunk that starts
// at file offset 0.
struct Mp4Atom {
    std::string type; // the four type characters
    uint64_t size = 0; // from the header, header included
    uint64_t offset = 0; // of the header, from the start of the chunk (= file offset)
    std::vector<std::shared_ptr<Mp4Atom>> children; // filled only for "moov"
};

// A minimal walk over the top-level boxes of the first chunk of a download.
// It exists for one job: a large user-data box directly inside "moov" (cover
// art, usually) is renamed to "free" so decoders skip it, and the caller writes
// zeros for the part of it that lies beyond the chunk instead of downloading it.
class Mp4AtomParser {
public:
    // Parses the top level of the chunk at once. The chunk is not owned; the
    // rename writes into it.
    Mp4AtomParser(char* data, size_t size);

    // Renames a "udta" of more than 65536 bytes inside "moov" to "free" and
    // returns how many of its bytes lie beyond the chunk. The box must lie
    // wholly inside its "moov" and, when partLength is not 0, inside the part;
    // with an unknown part length only a box that ends inside the chunk is
    // renamed. Returns 0 when nothing was renamed or the box ends in the chunk.
    uint64_t changeUserDataToFreeSpace(uint64_t partLength = 0);

    // The first atom of the list with that type, or null.
    static std::shared_ptr<Mp4Atom> find(
        const std::vector<std::shared_ptr<Mp4Atom>>& atoms, const char* type);

    std::vector<std::shared_ptr<Mp4Atom>> atoms;
    char* data;
    uint64_t size;

private:
    std::vector<std::shared_ptr<Mp4Atom>> parseAtoms(
        const char* from, uint64_t available, uint64_t baseOffset);
    std::shared_ptr<Mp4Atom> parseAtom(const char* from, uint64_t available, uint64_t offset);
};
