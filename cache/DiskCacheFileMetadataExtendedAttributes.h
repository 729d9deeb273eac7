#pragma once

#include "cache/DiskCacheFileMetadata.h"

// Metadata as five 8-byte user extended attributes of the entry file, each the
// integer in the host's byte order.
class DiskCacheFileMetadataExtendedAttributes : public DiskCacheFileMetadata {
public:
    DiskCacheFileMetadataExtendedAttributes(int readFd, int writeFd);
    ~DiskCacheFileMetadataExtendedAttributes() override = default;

    bool read(
        uint64_t& size, uint64_t& totalSize, uint64_t& flags, uint64_t& version, uint64_t& bitrate) override;
    // Written in the order size, totalSize, flags, bitrate, version; the first
    // failure is logged and ends the write.
    bool write(
        uint64_t size, uint64_t totalSize, uint64_t flags, uint64_t version, uint64_t bitrate) override;

private:
    int m_readFd;
    int m_writeFd;
};
