/*
 * Records a stream's raw samples to a file of its own when the process-wide switch is on at
 * construction. start() opens the file and write() appends to it. A negative m_fd means no
 * recording, so after a failed open write() returns at once and the destructor has nothing to
 * close.
 */
#include "streams/StreamRecorder.h"

#include "cache/DiskCacheManager.h"
#include "core/FileUtils.h"
#include "core/Logger.h"

#include <fmt/printf.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::atomic<bool> StreamRecorder::g_recordStreams {false};

void StreamRecorder::SetEnabled(bool enabled)
{
    g_recordStreams = enabled;
}

bool StreamRecorder::Enabled()
{
    return g_recordStreams.load();
}

StreamRecorder::StreamRecorder(const std::string& name)
{
    if (g_recordStreams.load())
        start(name);
}

StreamRecorder::~StreamRecorder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void StreamRecorder::start(const std::string& name)
{
    // Recorders are made on several opening threads at once; each still gets
    // a number of its own.
    static std::atomic<int> RecordingCounter {0};
    const int number = ++RecordingCounter;
    const std::string file = fmt::sprintf(
        "%s/Zembrid%sStreamRecording-%08d.raw", DiskCacheManager::Get().getCachePath(), name, number);
    // A second start() on the same recorder would otherwise leak the descriptor of the first file.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = FileUtils::OpenDescriptor(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (m_fd >= 0) {
        Logger::output(LogLevel::Debug, "", "Opus: Recording stream to %s", file);
    } else {
        // errno is copied first, before the logging below can overwrite it.
        const int error = errno;
        Logger::output(LogLevel::Error, "", "Opus: Failed to create temporary file (%s): %s", file,
            std::strerror(error));
    }
}

void StreamRecorder::write(const void* data, size_t length) const
{
    if (m_fd < 0 || length == 0)
        return;
    const ssize_t ignored = ::write(m_fd, data, length);
    (void)ignored;
}
