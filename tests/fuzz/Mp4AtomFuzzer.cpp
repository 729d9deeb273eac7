// The first chunk of a download through the MP4 atom walk and the rename of a
// large user-data atom, with a part length taken from the input's end.
#include "cache/Mp4AtomParser.h"
#include "tests/fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The last byte picks the part length: unknown, the chunk itself, or
    // somewhat or much longer than the chunk.
    uint64_t partLength = 0;
    if (size > 0) {
        const uint8_t pick = data[size - 1];
        size -= 1;
        switch (pick & 3) {
        case 1:
            partLength = size;
            break;
        case 2:
            partLength = size + uint64_t(pick) * 4096;
            break;
        case 3:
            partLength = size + (uint64_t(pick) << 24);
            break;
        default:
            break;
        }
    }
    // A copy of exactly the chunk's size, so a read or write past it shows.
    std::vector<char> chunk(data, data + size);
    Mp4AtomParser parser(chunk.data(), chunk.size());
    const uint64_t bonus = parser.changeUserDataToFreeSpace(partLength);

    // Only the four type bytes of one atom may change, and they become "free".
    size_t first = size;
    size_t last = 0;
    for (size_t i = 0; i < size; ++i) {
        if (chunk[i] != static_cast<char>(data[i])) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first < size) {
        FUZZ_CHECK(last - first < 4);
        bool renamed = false;
        for (size_t start = first >= 3 ? first - 3 : 0; start <= first && !renamed; ++start)
            renamed
                = start + 4 <= size && last < start + 4 && std::memcmp(chunk.data() + start, "free", 4) == 0;
        FUZZ_CHECK(renamed);
    }
    if (bonus > 0) {
        // The zero fill stays inside the part.
        FUZZ_CHECK(partLength == 0 || size + bonus <= partLength);
        FUZZ_CHECK(partLength != 0);
    }
    return 0;
}
