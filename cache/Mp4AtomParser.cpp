/*
 * Walks the boxes at the start of an MP4 file held in memory and can turn an oversized user-data
 * box into free space in place. The constructor parses once; parseAtoms and parseAtom call each
 * other to descend into "moov", and the rename works from that tree. Offsets count from the chunk
 * start, so they index data directly.
 */
#include "cache/Mp4AtomParser.h"

#include "core/Logger.h"

#include <cstring>

namespace {

constexpr uint64_t kUserDataThreshold = 65536;
constexpr uint64_t kHeaderSize = 8;

uint32_t ReadBigEndian32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

} // namespace

Mp4AtomParser::Mp4AtomParser(char* chunk, size_t chunkSize)
    : data(chunk)
    , size(chunkSize)
{
    atoms = parseAtoms(data, size, 0);
}

std::vector<std::shared_ptr<Mp4Atom>> Mp4AtomParser::parseAtoms(
    const char* from, uint64_t available, uint64_t baseOffset)
{
    std::vector<std::shared_ptr<Mp4Atom>> result;
    uint64_t offset = baseOffset;
    // Nine bytes are a full header plus one more, so parseAtom can read size and type without a
    // bounds check of its own.
    while (available >= 9) {
        auto atom = parseAtom(from, available, offset);
        result.push_back(atom);
        // A zero size would keep the walk on the same header forever.
        if (atom->size == 0)
            break;
        // A size beyond what is left simply ends the walk.
        if (atom->size >= available)
            break;
        from += atom->size;
        offset += atom->size;
        available -= atom->size;
    }
    if (baseOffset == 0 && result.size() > 1)
        Logger::output(LogLevel::Info, "", "Atom: Parsed %zu top-level atoms in %zu bytes.", result.size(),
            size_t(size));
    return result;
}

std::shared_ptr<Mp4Atom> Mp4AtomParser::parseAtom(const char* from, uint64_t available, uint64_t offset)
{
    auto atom = std::make_shared<Mp4Atom>();
    atom->size = ReadBigEndian32(from);
    atom->type.assign(from + 4, 4);
    atom->offset = offset;
    if (atom->type == "moov" && atom->size > kHeaderSize) {
        // The box may run past the chunk, so its size is clipped to what is present. Both operands
        // exceed 8, so the subtraction cannot wrap.
        uint64_t inner = std::min(atom->size, available) - kHeaderSize;
        if (inner >= 9)
            atom->children = parseAtoms(from + kHeaderSize, inner, offset + kHeaderSize);
    }
    return atom;
}

std::shared_ptr<Mp4Atom> Mp4AtomParser::find(
    const std::vector<std::shared_ptr<Mp4Atom>>& list, const char* type)
{
    for (const auto& atom : list) {
        if (atom->type == type)
            return atom;
    }
    return nullptr;
}

uint64_t Mp4AtomParser::changeUserDataToFreeSpace(uint64_t partLength)
{
    auto moov = find(atoms, "moov");
    if (!moov)
        return 0;
    auto udta = find(moov->children, "udta");
    if (!udta || udta->size <= kUserDataThreshold)
        return 0;

    // The zero fill replaces real bytes of the file, so the box must be what it
    // claims: inside its parent and inside the part.
    uint64_t end = udta->offset + udta->size;
    if (end > moov->offset + moov->size)
        return 0;
    if (partLength != 0 && end > partLength)
        return 0;
    if (partLength == 0 && end > size)
        return 0;

    Logger::output(LogLevel::Info, "", "Atom: Can get rid of %zu bytes of waste at offset %zu.",
        size_t(udta->size), size_t(udta->offset));
    // Only the type changes; the size stays, so the boxes that follow keep their offsets.
    std::memcpy(data + udta->offset + 4, "free", 4);

    // With a 65536-byte chunk and a 100000-byte box at offset 1000, present is 64536 and 35464 is
    // returned.
    uint64_t present = size - udta->offset;
    return udta->size > present ? udta->size - present : 0;
}
