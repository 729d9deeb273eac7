/*
 * Keeps an entry's figures and validator as extended attributes on the entry file, so they go away
 * with it. Create binds the store to two descriptors, one used for reads and one for writes, and
 * both must stay open while the store is in use. The figures pass through two helpers in one fixed
 * order, with size first and version last.
 */
#include "cache/DiskCacheFileMetadataExtendedAttributes.h"

#include "core/Logger.h"

#include <cerrno>
#include <sys/xattr.h>

std::shared_ptr<DiskCacheFileMetadata> DiskCacheFileMetadata::Create(
    const std::string&, int readFd, int writeFd)
{
    return std::make_shared<DiskCacheFileMetadataExtendedAttributes>(readFd, writeFd);
}

DiskCacheFileMetadataExtendedAttributes::DiskCacheFileMetadataExtendedAttributes(int readFd, int writeFd)
    : m_readFd(readFd)
    , m_writeFd(writeFd)
{
}

namespace {

// Flags of 0 let fsetxattr create the attribute or replace it, so first and later writes take the
// same path.
bool SetValue(int fd, const char* name, uint64_t value, const char* callText)
{
    if (fsetxattr(fd, name, &value, sizeof(value), 0) == 0)
        return true;
    Logger::output(LogLevel::Error, "", "Cache: Failed '%s' - %d.", callText, errno);
    return false;
}

bool GetValue(int fd, const char* name, uint64_t& value)
{
    uint64_t v = 0;
    // Exactly 8 bytes must come back: a shorter value fails the comparison and a longer one makes
    // the call fail. Either way the caller's value stays untouched.
    if (fgetxattr(fd, name, &v, sizeof(v)) != ssize_t(sizeof(v)))
        return false;
    value = v;
    return true;
}

} // namespace

bool DiskCacheFileMetadataExtendedAttributes::write(
    uint64_t size, uint64_t totalSize, uint64_t flags, uint64_t version, uint64_t bitrate)
{
    // After a failure partway, the attributes before it hold new values and the rest keep their
    // old ones.
    return SetValue(
               m_writeFd, "user.size", size, "fsetxattr(m_writeFd, \"user.size\", &size, sizeof(size), 0)")
        && SetValue(m_writeFd, "user.totalSize", totalSize,
            "fsetxattr(m_writeFd, \"user.totalSize\", &totalSize, sizeof(totalSize), 0)")
        && SetValue(
            m_writeFd, "user.flags", flags, "fsetxattr(m_writeFd, \"user.flags\", &flags, sizeof(flags), 0)")
        && SetValue(m_writeFd, "user.bitrate", bitrate,
            "fsetxattr(m_writeFd, \"user.bitrate\", &bitrate, sizeof(bitrate), 0)")
        && SetValue(m_writeFd, "user.version", version,
            "fsetxattr(m_writeFd, \"user.version\", &version, sizeof(version), 0)");
}

bool DiskCacheFileMetadataExtendedAttributes::read(
    uint64_t& size, uint64_t& totalSize, uint64_t& flags, uint64_t& version, uint64_t& bitrate)
{
    return GetValue(m_readFd, "user.size", size) && GetValue(m_readFd, "user.totalSize", totalSize)
        && GetValue(m_readFd, "user.flags", flags) && GetValue(m_readFd, "user.bitrate", bitrate)
        && GetValue(m_readFd, "user.version", version);
}

bool DiskCacheFileMetadataExtendedAttributes::readValidator(std::string& validator)
{
    char value[kMaxValidatorSize];
    const ssize_t n = fgetxattr(m_readFd, "user.validator", value, sizeof(value));
    // An empty attribute counts as none stored, as does one too long for the buffer, for which
    // fgetxattr returns -1.
    if (n <= 0)
        return false;
    validator.assign(value, size_t(n));
    return true;
}

bool DiskCacheFileMetadataExtendedAttributes::writeValidator(const std::string& validator)
{
    if (validator.empty()) {
        // ENODATA means there was nothing to remove, which is the state asked for.
        if (fremovexattr(m_writeFd, "user.validator") == 0 || errno == ENODATA)
            return true;
        Logger::output(LogLevel::Error, "", "Cache: Failed '%s' - %d.",
            "fremovexattr(m_writeFd, \"user.validator\")", errno);
        return false;
    }
    // A longer text could not be read back into readValidator's buffer.
    if (validator.size() > kMaxValidatorSize)
        return false;
    if (fsetxattr(m_writeFd, "user.validator", validator.data(), validator.size(), 0) == 0)
        return true;
    Logger::output(LogLevel::Error, "", "Cache: Failed '%s' - %d.",
        "fsetxattr(m_writeFd, \"user.validator\", validator.data(), validator.size(), 0)", errno);
    return false;
}
