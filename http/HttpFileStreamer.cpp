#include "http/HttpFileStreamer.h"

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "http/HttpEventLoop.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using Status = HttpResponse::SendFileStatus;

// Opens the file for reading, close-on-exec. Only a regular file is streamed:
// it alone has the exact length the answer announces, and opening a pipe or
// a device could block the event loop or never reach an end. The open itself
// never waits (a FIFO without writer would hold it).
int OpenRegularFile(const std::string& path, uint64_t& size)
{
    int fd = FileUtils::OpenDescriptor(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat info { };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        Logger::output(LogLevel::Error, "", "Http: Not a regular file: %s", path);
        ::close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    size = static_cast<uint64_t>(info.st_size);
    return fd;
}

} // namespace

HttpFileStreamer::HttpFileStreamer(
    std::shared_ptr<HttpEventLoop> loop, std::string path, std::map<std::string, std::string> headers)
    : m_path(std::move(path))
    , m_headers(std::move(headers))
    , m_loop(std::move(loop))
{
}

HttpFileStreamer::~HttpFileStreamer()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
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
    m_fd = OpenRegularFile(m_path, m_fileSize);
    if (m_fd < 0) {
        response->writeStatus("404 Not Found");
        response->writeHeader("Content-Type", "text/html; charset=utf-8");
        response->end("<b>404 Not Found</b>");
        runCompletion();
        return;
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
    if (m_fileSize == 0) {
        // Nothing to send (files of /proc say 0 and have more: the answer
        // holds what the size announced).
        response->end(std::string());
        runCompletion();
        return;
    }

    auto self = shared_from_this();
    response->onAborted([self] {
        Logger::output(LogLevel::Debug, "", "Http: Aborting streaming file.");
        self->m_stopped = true;
        self->runCompletion();
    });
    // The response holds its handlers: they hold it weakly.
    std::weak_ptr<HttpResponse> weakResponse = response;
    response->onWritable([self, weakResponse](uint64_t offset) {
        // The body offset is the file offset: nothing has to be found again.
        Logger::output(LogLevel::Debug, "",
            "Http: Streaming file is writable at offset %d (need to seek back %d bytes).", offset, 0);
        if (auto strong = weakResponse.lock()) {
            self->sendBlock(strong);
        }
        return true;
    });
    sendBlock(response);
}

void HttpFileStreamer::stop()
{
    Logger::output(LogLevel::Debug, "", "Http: Stopping file streamer.");
    m_stopped = true;
}

void HttpFileStreamer::sendBlock(const std::shared_ptr<HttpResponse>& response)
{
    // The completion may release the last owner of this streamer.
    auto self = shared_from_this();
    size_t budget = kTurnBudget;
    while (!m_stopped && !response->isAborted()) {
        uint64_t offset = response->getWriteOffset();
        size_t size = static_cast<size_t>(std::min<uint64_t>(m_fileSize - offset, kSendChunk));
        HttpResponse::SendFileResult step;
        if (m_useSendfile) {
            step = response->sendFile(m_fd, offset, size, m_fileSize);
            if (step.status == Status::Unsupported) {
                m_useSendfile = false;
                continue;
            }
        } else {
            step = readAndOffer(*response, offset, size);
        }
        switch (step.status) {
        case Status::Sent:
            if (step.sent >= budget) {
                std::weak_ptr<HttpResponse> weakResponse = response;
                m_loop->defer([self, weakResponse] {
                    if (auto strong = weakResponse.lock()) {
                        self->sendBlock(strong);
                    }
                });
                return;
            }
            budget -= step.sent;
            break;
        case Status::Blocked:
            return; // the writable handler goes on
        case Status::Complete:
            Logger::output(LogLevel::Debug, "", "Http: Done reading file data.");
            Logger::output(LogLevel::Debug, "", "Http: Done streaming file.");
            m_stopped = true;
            runCompletion();
            return;
        case Status::FileEnded:
            // The file shrank after it was opened: the announced length can no
            // longer be reached, so cut the response off rather than leave the
            // client waiting for bytes that never come.
            Logger::output(LogLevel::Error, "", "Http: File %s ended before its length of %d bytes.", m_path,
                m_fileSize);
            m_stopped = true;
            response->close();
            return;
        case Status::ReadFailed:
            Logger::output(LogLevel::Error, "", "Http: Error reading file data from %s", m_path);
            m_stopped = true;
            response->close();
            return;
        case Status::Closed:
        case Status::Unsupported:
            return; // the abort handler ends the streaming
        }
    }
}

HttpResponse::SendFileResult HttpFileStreamer::readAndOffer(
    HttpResponse& response, uint64_t offset, size_t size)
{
    if (!m_readBuffer) {
        m_readBuffer = std::make_unique<char[]>(kReadBlock);
    }
    ssize_t n;
    do {
        n = ::pread(m_fd, m_readBuffer.get(), std::min(size, kReadBlock), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return {0, Status::ReadFailed, errno};
    }
    if (n == 0) {
        return {0, Status::FileEnded, 0};
    }
    // What the connection does not take now is read again from the file.
    uint64_t before = response.getWriteOffset();
    auto [taken, complete] = response.tryEnd(m_readBuffer.get(), static_cast<size_t>(n), m_fileSize);
    auto sent = static_cast<size_t>(response.getWriteOffset() - before);
    if (complete) {
        return {sent, Status::Complete, 0};
    }
    return {sent, taken ? Status::Sent : Status::Blocked, 0};
}

void HttpFileStreamer::runCompletion()
{
    auto done = std::move(m_onDone);
    m_onDone = nullptr;
    if (done) {
        done();
    }
}
