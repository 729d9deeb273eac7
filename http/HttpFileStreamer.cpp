#include "http/HttpFileStreamer.h"

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "http/HttpEventLoop.h"
#include "http/HttpResponse.h"
#include "platform/ThreadUtils.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace {

// Opens the file for reading, close-on-exec. Only a regular file is streamed:
// it alone has the exact length the answer announces, and opening a pipe or
// a device could block the event loop or never reach an end. The open itself
// never waits (a FIFO without writer would hold it).
FILE* OpenRegularFile(const std::string& path)
{
    int fd = FileUtils::OpenDescriptor(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info { };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        Logger::output(LogLevel::Error, "", "Http: Not a regular file: %s", path);
        ::close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
    }
    return file;
}

} // namespace

HttpFileStreamer::HttpFileStreamer(
    std::shared_ptr<HttpEventLoop> loop, std::string path, std::map<std::string, std::string> headers)
    : m_ring(kRingSize, kBackSize)
    , m_path(std::move(path))
    , m_headers(std::move(headers))
    , m_loop(std::move(loop))
{
}

HttpFileStreamer::~HttpFileStreamer()
{
    if (m_thread.joinable()) {
        stop();
    }
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    Logger::output(LogLevel::Debug, "", "Http: Destroying file streamer.");
}

void HttpFileStreamer::streamFile(const std::shared_ptr<HttpResponse>& response, std::function<void()> onDone)
{
    m_onDone = std::move(onDone);
    if (response->isAborted()) {
        runCompletion();
        return;
    }
    m_file = OpenRegularFile(m_path);
    if (!m_file) {
        response->writeStatus("404 Not Found");
        response->writeHeader("Content-Type", "text/html; charset=utf-8");
        response->end("<b>404 Not Found</b>");
        runCompletion();
        return;
    }

    struct stat info { };
    if (fstat(fileno(m_file), &info) == 0) {
        m_fileSize = static_cast<uint64_t>(info.st_size);
    }
    Logger::output(LogLevel::Debug, "", "Http: Streaming file with %d bytes.", m_fileSize);

    bool hasContentType = false;
    for (const auto& [name, value] : m_headers) {
        response->writeHeader(name, value);
        hasContentType = hasContentType || name == "Content-Type";
    }
    if (!hasContentType) {
        response->writeHeader("Content-Type", "application/octet-stream");
    }

    auto self = shared_from_this();
    response->onAborted([self] {
        Logger::output(LogLevel::Debug, "", "Http: Aborting streaming file.");
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_stopped = true;
        }
        self->tickleReader(false);
        self->runCompletion();
    });
    std::weak_ptr<HttpResponse> weakResponse = response;
    response->onWritable([self, weakResponse](uint64_t offset) {
        uint64_t ringOffset = self->m_ring.offset();
        Logger::output(LogLevel::Debug, "",
            "Http: Streaming file is writable at offset %d (need to seek back %d bytes).", offset,
            ringOffset - offset);
        if (offset != ringOffset && !self->m_ring.seek(offset)) {
            // Sending on from the wrong place would corrupt the body: cut it off instead.
            Logger::output(LogLevel::Error, "", "Http: Cannot rewind file data to offset %d.", offset);
            if (auto strong = weakResponse.lock()) {
                strong->close();
            }
            return true;
        }
        self->tickleReader(true);
        return true;
    });

    try {
        m_thread = std::thread([self, response] { self->runReaderThread(response); });
    } catch (const std::system_error& e) {
        Logger::output(LogLevel::Error, "", "Http: Error starting file reader thread: %s", e.what());
        response->close();
    }
}

void HttpFileStreamer::stop()
{
    Logger::output(LogLevel::Debug, "", "Http: Stopping file streamer.");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_cv.notify_all();
    if (!m_thread.joinable()) {
        return;
    }
    try {
        m_thread.join();
    } catch (const std::system_error& e) {
        Logger::output(LogLevel::Error, "", "Http: Error joining thread: %s", e.what());
        // Joining failed only when this is the reader itself; it ends on its own.
        if (m_thread.joinable()) {
            m_thread.detach();
        }
    }
}

void HttpFileStreamer::tickleReader(bool maySend)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_maySend = maySend;
    }
    m_cv.notify_all();
}

bool HttpFileStreamer::sendBlock(const std::shared_ptr<HttpResponse>& response)
{
    size_t available = m_ring.dataSize();
    if (available > 0 && !m_stopped) {
        if (!m_sendBuffer) {
            m_sendBuffer = std::make_unique<char[]>(kSendBlock);
        }
        size_t n = std::min(available, kSendBlock);
        m_ring.read(m_sendBuffer.get(), n);
        m_sentAny = true;
        auto [taken, done] = response->tryEnd(m_sendBuffer.get(), n, m_fileSize);
        if (done) {
            m_complete = true;
        }
        if (taken) {
            tickleReader(true);
        } else if (response->isAborted()) {
            // A reader waiting for this block must not wait for ever.
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stopped = true;
            }
            m_cv.notify_all();
        }
        // Otherwise the writable handler rewinds the ring and lets the reader
        // send again once the connection drains.
        return taken;
    }
    Logger::output(LogLevel::Debug, "", "Http: We didn't have data.");
    tickleReader(true);
    return false;
}

void HttpFileStreamer::runReaderThread(std::shared_ptr<HttpResponse> response)
{
    ThreadUtils::SetCurrentThreadName("Http File Streamer");
    auto self = shared_from_this();
    char buffer[kReadBlock];

    while (m_file && !m_stopped) {
        if (m_ring.dataSize() > 0 && m_maySend) {
            m_maySend = false;
            if (!m_loop->defer([self, response] { self->sendBlock(response); })) {
                m_stopped = true; // the server has gone
                break;
            }
        }

        if (!m_complete && !m_eof && m_ring.freeSize() >= kReadBlock) {
            size_t n = std::fread(buffer, 1, kReadBlock, m_file);
            if (n > 0) {
                m_ring.write(buffer, n);
            } else if (std::feof(m_file)) {
                Logger::output(LogLevel::Debug, "", "Http: Done reading file data.");
                m_eof = true;
            } else {
                Logger::output(LogLevel::Error, "", "Http: Error reading file data from %s", m_path);
                m_stopped = true;
                m_loop->defer([response] {
                    if (!response->isAborted() && !response->hasEnded()) {
                        response->close();
                    }
                });
            }
            continue;
        }

        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_maySend && !m_stopped) {
                m_cv.wait(lock, [this] { return m_maySend || m_stopped; });
                continue;
            }
        }

        if (m_stopped || (!m_complete && (m_ring.dataSize() > 0 || !m_eof))) {
            continue;
        }

        // Everything was read and sent (or the response took its whole
        // length), and no block is in flight.
        Logger::output(LogLevel::Debug, "", "Http: Done streaming file.");
        m_stopped = true;
        m_loop->defer([self, response] { self->finish(response); });
        break;
    }
}

void HttpFileStreamer::finish(const std::shared_ptr<HttpResponse>& response)
{
    if (!response->isAborted()) {
        if (!m_sentAny) {
            response->end(std::string());
        } else if (!response->hasEnded()) {
            // The file shrank after it was opened: the announced length can no
            // longer be reached, so cut the response off rather than leave the
            // client waiting for bytes that never come.
            Logger::output(LogLevel::Error, "", "Http: File %s ended before its length of %d bytes.", m_path,
                m_fileSize);
            response->close();
        }
    }
    runCompletion();
}

void HttpFileStreamer::runCompletion()
{
    auto done = std::move(m_onDone);
    m_onDone = nullptr;
    if (done) {
        done();
    }
}
