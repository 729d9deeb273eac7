/*
 * Wraps POSIX and stdio file calls in stateless static helpers that turn errors into plain return
 * values. Streams come from SafeOpen, which Copy and the whole-file helpers share, and path checks
 * go through GetInfo, so they all follow symbolic links alike. Copy builds its result under a
 * temporary name and publishes it with Move. Helpers that catch exceptions first let a thread's
 * own unwinding pass, after closing what they hold.
 */
#include "core/FileUtils.h"

#include "core/ThreadUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>

namespace {

constexpr size_t kCopyBufferSize = 65536;

// Shared by all threads, so two copies running at once in this process, even to the same target,
// get different temporary names.
std::atomic<unsigned> g_copyCounter {0};

// Creates a fresh file beside the target to copy into, with the permissions a
// plain "wb" open would give. Returns its descriptor and fills in its name.
int CreateCopyTarget(const std::string& to, std::string& tempPath)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        tempPath
            = to + ".copy-" + std::to_string(getpid()) + "-" + std::to_string(g_copyCounter.fetch_add(1));
        // O_EXCL makes open fail on a name that is already taken, such as a leftover from an
        // earlier process with the same id. Only that case moves on to the next number; other
        // errors end the search at once.
        const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

} // namespace

FILE* FileUtils::SafeOpen(const std::string& path, const char* mode, bool)
{
    if (mode == nullptr) {
        return nullptr;
    }
    const std::string closeOnExecMode = std::string(mode) + "e";
    return std::fopen(path.c_str(), closeOnExecMode.c_str());
}

int FileUtils::OpenDescriptor(const std::string& path, int flags, int mode)
{
    return open(path.c_str(), flags | O_CLOEXEC, mode);
}

bool FileUtils::TouchDescriptor(int fd)
{
    if (fd < 0) {
        return false;
    }
    // The first entry is the access time and the second the modification time; the special values
    // go in the nanosecond field, and the seconds beside them are ignored.
    const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    return futimens(fd, times) == 0;
}

bool FileUtils::Exists(const std::string& path)
{
    return GetInfo(path).exists;
}

FileUtils::Info FileUtils::GetInfo(const std::string& path)
{
    Info info;
    struct stat status;
    // A symbolic link whose target is gone fails here and so counts as not existing.
    if (stat(path.c_str(), &status) != 0) {
        return info;
    }
    info.exists = true;
    info.isDirectory = S_ISDIR(status.st_mode);
    info.size = static_cast<int64_t>(status.st_size);
    info.accessTime = static_cast<int64_t>(status.st_atime);
    info.modifyTime = static_cast<int64_t>(status.st_mtime);
    return info;
}

bool FileUtils::Move(const std::string& from, const std::string& to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

bool FileUtils::Remove(const std::string& path)
{
    return unlink(path.c_str()) == 0;
}

bool FileUtils::HardLink(const std::string& existing, const std::string& newPath)
{
    return link(existing.c_str(), newPath.c_str()) == 0;
}

// Writing into a temporary file and renaming it over the target means the
// target is never truncated before the source is read: a copy onto the same
// file, or onto a hard link of it, keeps the content, and a failed copy
// leaves the target as it was.
bool FileUtils::Copy(const std::string& from, const std::string& to)
{
    FILE* source = SafeOpen(from, "rb");
    if (source == nullptr) {
        return false;
    }
    std::string tempPath;
    const int targetFd = CreateCopyTarget(to, tempPath);
    // Once fdopen succeeds, the stream owns the descriptor and fclose closes it. If it fails, the
    // descriptor is still ours, hence the separate close and unlink below.
    FILE* target = targetFd >= 0 ? fdopen(targetFd, "wb") : nullptr;
    if (target == nullptr) {
        if (targetFd >= 0) {
            close(targetFd);
            unlink(tempPath.c_str());
        }
        std::fclose(source);
        return false;
    }

    bool ok = true;
    // The non-throwing new lets a failed allocation take the same cleanup path as a failed read or
    // write.
    char* buffer = new (std::nothrow) char[kCopyBufferSize];
    if (buffer == nullptr) {
        ok = false;
    }
    while (ok) {
        // A 150000-byte source arrives as 65536, 65536 and 18928 bytes, then 0. Zero means either
        // the end or an error, which ferror tells apart.
        const size_t got = std::fread(buffer, 1, kCopyBufferSize, source);
        if (got == 0) {
            ok = !std::ferror(source);
            break;
        }
        if (std::fwrite(buffer, 1, got, target) != got) {
            ok = false;
        }
    }
    delete[] buffer;
    std::fclose(source);
    // Closing flushes the last buffered bytes, so a full disk may show only here; the result must
    // be known before the rename.
    if (std::fclose(target) != 0) {
        ok = false;
    }
    if (ok) {
        ok = Move(tempPath, to);
    }
    if (!ok) {
        unlink(tempPath.c_str());
    }
    return ok;
}

bool FileUtils::MakeDirectory(const std::string& path)
{
    // The check below reads errno from this mkdir before GetInfo runs, since its stat call may
    // overwrite it.
    if (mkdir(path.c_str(), 0700) == 0) {
        return true;
    }
    // Something already there counts only when it is a directory.
    return errno == EEXIST && GetInfo(path).isDirectory;
}

bool FileUtils::CreateDirectories(const std::string& path)
{
    if (path.empty()) {
        return false;
    }
    try {
        // The return value is false when nothing had to be created, so success is judged by
        // is_directory instead.
        std::filesystem::create_directories(path);
        return std::filesystem::is_directory(path);
    } catch (...) {
        // With glibc, cancelling or exiting a thread unwinds through catch (...) too, and
        // swallowing that unwinding aborts the process.
        if (ThreadUtils::CaughtThreadUnwinding()) {
            throw;
        }
        return false;
    }
}

std::vector<FileUtils::DirectoryEntry> FileUtils::ListDirectory(const std::string& path)
{
    std::vector<DirectoryEntry> entries;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return entries;
    }
    try {
        while (const struct dirent* entry = readdir(directory)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            // Each entry costs one stat call. A link to a directory is listed as a directory, and
            // an entry that vanishes meanwhile stays in the list as a non-directory.
            entries.push_back({name, GetInfo(path + "/" + name).isDirectory});
        }
    } catch (...) {
        if (ThreadUtils::CaughtThreadUnwinding()) {
            // The thread is being cancelled or leaves: it goes, the folder is closed.
            closedir(directory);
            throw;
        }
        // An exception midway, such as running out of memory, gives an empty list rather than a
        // partial one.
        entries.clear();
    }
    closedir(directory);
    return entries;
}

bool FileUtils::ReadWholeFile(const std::string& path, std::string& out)
{
    out.clear();
    FILE* file = SafeOpen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    bool ok = false;
    off_t size = -1;
    if (fseeko(file, 0, SEEK_END) == 0) {
        size = ftello(file);
    }
    if (size >= 0 && fseeko(file, 0, SEEK_SET) == 0) {
        if (size == 0) {
            ok = true;
        } else {
            try {
                out.resize(static_cast<size_t>(size));
                // A file that shrank since it was measured gives a short read and fails; bytes
                // appended since then are not read.
                ok = std::fread(out.data(), 1, out.size(), file) == out.size();
            } catch (...) {
                if (ThreadUtils::CaughtThreadUnwinding()) {
                    std::fclose(file);
                    throw;
                }
                ok = false;
            }
        }
    }
    std::fclose(file);
    if (!ok) {
        out.clear();
        out.shrink_to_fit();
    }
    return ok;
}

bool FileUtils::WriteWholeFile(const std::string& path, const std::string& data)
{
    FILE* file = SafeOpen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // Closed in its own statement so that it also runs after a failed write.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

uint64_t FileUtils::FreeSpaceInMB(const std::string& path)
{
    struct statvfs status;
    if (statvfs(path.c_str(), &status) != 0) {
        return 0;
    }
    // Widened to 64 bits before multiplying. For example, 262144 blocks of 4096 bytes are
    // 1073741824 bytes, and shifting by 20 gives 1024; less than one MiB gives 0.
    return (static_cast<uint64_t>(status.f_bavail) * static_cast<uint64_t>(status.f_frsize)) >> 20;
}

std::string FileUtils::GetEnvironment(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}
