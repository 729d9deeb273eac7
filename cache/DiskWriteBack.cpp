#include "cache/DiskWriteBack.h"

#include "cache/DiskCacheFile.h"
#include "cache/Mp4AtomParser.h"
#include "core/Logger.h"

#include <algorithm>

namespace {

constexpr size_t kZeroBlock = 65536;

} // namespace

DiskWriteBack::DiskWriteBack(DiskCacheFile& disk)
    : m_disk(disk)
{
}

DiskWriteBack::Result DiskWriteBack::append(
    char* chunk, size_t n, uint64_t chunkOffset, uint64_t partLength, const std::string& validator)
{
    Result result;
    // The entry is a prefix of the part: bytes that do not continue it
    // exactly (an answer that covers something else) never go in.
    if (chunkOffset != m_disk.size()) {
        Logger::output(LogLevel::Error, "",
            "Cache: Network data at offset %zu doesn't continue the disk cache at %zu.", size_t(chunkOffset),
            size_t(m_disk.size()));
        result.failed = true;
        return result;
    }
    if (chunkOffset == 0) {
        // The version goes on record before the first bytes of the entry do.
        m_disk.setValidator(validator);
        Mp4AtomParser parser(chunk, n);
        result.bonus = parser.changeUserDataToFreeSpace(partLength);
    }
    if (!m_disk.write(chunk, n)) {
        Logger::output(LogLevel::Error, "", "Cache: Error writing to cache.");
        result.failed = true;
        result.bonus = 0;
    }
    return result;
}

uint64_t DiskWriteBack::zeroFill(uint64_t bytes)
{
    if (m_zeros.empty())
        m_zeros.assign(kZeroBlock, 0);
    uint64_t left = bytes;
    while (left > 0) {
        size_t piece = size_t(std::min<uint64_t>(left, kZeroBlock));
        if (!m_disk.write(m_zeros.data(), piece))
            break;
        left -= piece;
    }
    return m_disk.size();
}
