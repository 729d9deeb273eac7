#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DiskCacheFile;

// Appends what the network brings to a reader's disk entry, strictly as the
// continuation of the prefix the entry holds. The first chunk of a part (at
// offset 0) puts the part's version on record and goes through the MP4 atom
// parser first: a large user-data atom is turned into free space, and the
// bytes of it that lie beyond the chunk are written as zeros instead of being
// downloaded. Buffering thread only.
class DiskWriteBack {
public:
    explicit DiskWriteBack(DiskCacheFile& disk);

    struct Result {
        bool failed = false; // nothing more may go to the entry from this transfer
        uint64_t bonus = 0; // bytes to zero-fill, after which the download skips ahead
    };
    // The chunk's bytes may be rewritten (the atom rename) before they are
    // appended; the caller hands the same bytes on to the window. validator
    // names the version of the part the bytes belong to: it goes on record
    // with the entry's first bytes.
    Result append(
        char* chunk, size_t n, uint64_t chunkOffset, uint64_t partLength, const std::string& validator);
    // Writes bytes zeros; returns the entry's size after them.
    uint64_t zeroFill(uint64_t bytes);

private:
    DiskCacheFile& m_disk;
    std::vector<char> m_zeros;
};
