/*
 * Gives decoders one way to read bytes, whether from a descriptor or from user procedures. m_fd
 * decides which: OpenPath sets it, FromProcs leaves it at -1, and the reading methods branch on
 * it. m_position is kept here for both kinds and counts from the start of the part, not of the
 * file on disk.
 */
#include "platform/audio/AudioFile.h"

#include "platform/audio/ErrorCode.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<AudioFile> AudioFile::OpenPath(const char* path, QWORD offset, QWORD length)
{
    if (path == nullptr || *path == '\0') {
        return ErrorCode::fail<std::unique_ptr<AudioFile>>(BASS_ERROR_FILEOPEN, nullptr);
    }
    // O_NONBLOCK so that opening a FIFO cannot wait for a writer; the mode
    // check below refuses it anyway.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return ErrorCode::fail<std::unique_ptr<AudioFile>>(BASS_ERROR_FILEOPEN, nullptr);
    }
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return ErrorCode::fail<std::unique_ptr<AudioFile>>(BASS_ERROR_FILEOPEN, nullptr);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // The flag was needed only for the open; reads should block as usual.
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    const QWORD size = static_cast<QWORD>(info.st_size);
    if (offset > size) {
        ::close(fd);
        return ErrorCode::fail<std::unique_ptr<AudioFile>>(BASS_ERROR_POSITION, nullptr);
    }
    std::unique_ptr<AudioFile> file(new AudioFile());
    file->m_fd = fd;
    file->m_offset = offset;
    // Length 0 means up to the end, and a longer part is cut there. In a file of 1000 bytes with
    // offset 200, a length of 0 or 900 gives 800, and 300 stays 300.
    file->m_length = (length == 0 || offset + length > size) ? size - offset : length;
    file->m_lengthAsked = true;
    file->m_path = path;
    return file;
}

std::unique_ptr<AudioFile> AudioFile::FromProcs(const BASS_FILEPROCS& procs, void* user)
{
    std::unique_ptr<AudioFile> file(new AudioFile());
    file->m_procs = procs;
    file->m_user = user;
    return file;
}

AudioFile::~AudioFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (m_procs.close) {
        m_procs.close(m_user);
    }
}

DWORD AudioFile::read(void* buffer, DWORD length)
{
    if (length == 0 || buffer == nullptr) {
        return 0;
    }
    if (m_fd >= 0) {
        const QWORD left = m_length > m_position ? m_length - m_position : 0;
        size_t want = static_cast<size_t>(std::min<QWORD>(left, length));
        size_t got = 0;
        // pread may return less than asked, so it is repeated until the request is filled, the
        // file ends or an error occurs; bytes already read still count. It does not use the
        // descriptor's own offset, so m_position alone says where the next read starts.
        while (got < want) {
            const ssize_t n = ::pread(m_fd, static_cast<char*>(buffer) + got, want - got,
                static_cast<off_t>(m_offset + m_position + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        m_position += got;
        return static_cast<DWORD>(got);
    }
    if (!m_procs.read) {
        return 0;
    }
    const DWORD n = m_procs.read(buffer, length, m_user);
    // This value is the procedure's failure result; without the test it would pass for a full
    // buffer.
    if (n == 0xFFFFFFFFu) {
        return 0;
    }
    const DWORD got = std::min(n, length);
    m_position += got;
    return got;
}

bool AudioFile::seek(QWORD position)
{
    if (m_fd >= 0) {
        if (position > m_length) {
            return false;
        }
        m_position = position;
        return true;
    }
    // Staying in place needs no seek procedure, so rewinding a source that has not been read yet
    // succeeds even when it cannot seek.
    if (position == m_position) {
        return true;
    }
    if (!m_procs.seek || !m_procs.seek(position, m_user)) {
        return false;
    }
    m_position = position;
    return true;
}

QWORD AudioFile::length()
{
    // A user length of 0 is taken as not known yet and asked for again on the next call; a known
    // length is kept.
    if (!m_lengthAsked || (m_length == 0 && m_fd < 0)) {
        m_lengthAsked = true;
        if (m_procs.length) {
            m_length = m_procs.length(m_user);
        }
    }
    return m_length;
}

bool AudioFile::canSeek() const
{
    return m_fd >= 0 || m_procs.seek != nullptr;
}
