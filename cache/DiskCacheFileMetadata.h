#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Where a cache entry keeps its bookkeeping (bytes present, total, flags,
// bitrate, version, and the version of the part's bytes). Extended
// attributes are the only kind.
class DiskCacheFileMetadata {
public:
    virtual ~DiskCacheFileMetadata() = default;
    // Fills the references in order, stopping at the first value that cannot be
    // read (those already filled keep their new values).
    virtual bool read(
        uint64_t& size, uint64_t& totalSize, uint64_t& flags, uint64_t& version, uint64_t& bitrate)
        = 0;
    virtual bool write(uint64_t size, uint64_t totalSize, uint64_t flags, uint64_t version, uint64_t bitrate)
        = 0;
    virtual void touch() { }
    // The version of the part the bytes belong to (see DiskCacheFile), kept
    // apart from the five figures: entries written without one still read.
    // read: false when none is stored. write: an empty value removes it.
    virtual bool readValidator(std::string& validator) = 0;
    virtual bool writeValidator(const std::string& validator) = 0;

    // The store over the entry's descriptors (not owned: the entry closes them).
    static std::shared_ptr<DiskCacheFileMetadata> Create(const std::string& path, int readFd, int writeFd);
};
