#pragma once

#include "cache/DiskCacheFileMetadata.h"

// Metadata as five 8-byte user extended attributes of the entry file, each the
// integer in the host's byte order, and the part's validator as a sixth.
class DiskCacheFileMetadataExtendedAttributes : public DiskCacheFileMetadata {
public:
    static constexpr size_t kMaxValidatorSize = 1024;

    DiskCacheFileMetadataExtendedAttributes(int readFd, int writeFd);
    ~DiskCacheFileMetadataExtendedAttributes() override = default;

    bool read(
        uint64_t& size, uint64_t& totalSize, uint64_t& flags, uint64_t& version, uint64_t& bitrate) override;
    // Written in the order size, totalSize, flags, bitrate, version; the first
    // failure is logged and ends the write.
    bool write(
        uint64_t size, uint64_t totalSize, uint64_t flags, uint64_t version, uint64_t bitrate) override;
    // "user.validator", the text as it is, without a terminator.
    bool readValidator(std::string& validator) override;
    bool writeValidator(const std::string& validator) override;

private:
    int m_readFd;
    int m_writeFd;
};
