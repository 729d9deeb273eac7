#include "http/AsyncHttpRequest.h"

#include "core/Logger.h"
#include "core/ThreadUtils.h"
#include "http/HttpEventLoop.h"
#include "http/HttpFileStreamer.h"
#include "http/HttpOutputBudget.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpServer.h"

#include <algorithm>
#include <charconv>

namespace {

// How often a sender held back by the process-wide bound looks again: other
// clients' progress does not wake it.
constexpr std::chrono::milliseconds kTotalRecheck {20};

} // namespace

AsyncHttpRequest::AsyncHttpRequest(std::shared_ptr<HttpRequest> request,
    std::shared_ptr<HttpResponse> response, int64_t id, std::shared_ptr<HttpEventLoop> loop)
    : m_request(std::move(request))
    , m_response(std::move(response))
    , m_id(id)
    , m_loop(std::move(loop))
    , m_idleTimeout(m_response->idleTimeout())
{
}

AsyncHttpRequest::~AsyncHttpRequest()
{
    HttpOutputBudget::Update(m_accounted, 0);
    if (m_streamer) {
        m_streamer->stop();
    }
}

std::string AsyncHttpRequest::getRemoteAddress() const
{
    return m_request ? m_request->remoteAddress : std::string();
}

namespace {

// Appends the decimal digits of one address byte.
char* PutDecimal(char* out, unsigned char value)
{
    return std::to_chars(out, out + 3, value).ptr;
}

char* PutDottedQuad(char* out, const unsigned char* b)
{
    for (int i = 0; i < 4; ++i) {
        out = PutDecimal(out, b[i]);
        if (i < 3) {
            *out++ = '.';
        }
    }
    return out;
}

} // namespace

const char* AsyncHttpRequest::AddressAsText(const std::string& address)
{
    static constexpr char kHex[] = "0123456789abcdef";
    thread_local char buffer[64];
    char* out = buffer;
    const auto* b = reinterpret_cast<const unsigned char*>(address.data());
    if (address.size() == 4) {
        out = PutDottedQuad(out, b);
    } else if (address.size() == 16) {
        bool mapped = b[10] == 255 && b[11] == 255;
        for (int i = 0; i < 10 && mapped; ++i) {
            mapped = b[i] == 0;
        }
        if (mapped) {
            out = PutDottedQuad(out, b + 12);
        } else {
            for (int i = 0; i < 16; ++i) {
                *out++ = kHex[b[i] >> 4];
                *out++ = kHex[b[i] & 15];
                if (i % 2 == 1 && i < 15) {
                    *out++ = ':';
                }
            }
        }
    }
    *out = '\0';
    return buffer;
}

namespace {

// A header the response would refuse, with a logged line: such an answer is
// never written from inside a host call (see complete()).
bool RefusedHeader(const std::map<std::string, std::string>& headers)
{
    return std::any_of(headers.begin(), headers.end(),
        [](const auto& header) { return !HttpResponse::AcceptsHeader(header.first, header.second); });
}

} // namespace

void AsyncHttpRequest::complete(int status, const std::map<std::string, std::string>& headers,
    const std::string& body, bool more, bool /*reserved*/)
{
    std::string statusLine = status == 200 ? std::string("200 OK") : fmt::sprintf("%d NOT OK", status);
    // Held past the lock: the end of an answer written here drops the
    // response's hold on this request.
    auto self = shared_from_this();
    UniqueLock<Mutex> lock(m_mutex);
    if (m_aborted) {
        return;
    }
    const bool counted = more && !m_endQueued;
    if (counted) {
        m_queued += body.size();
        accountLocked();
    } else {
        m_endQueued = true;
    }
    // A host that answers on the event loop (from inside its request callback)
    // with nothing of this request still queued is answered at once: the
    // answer goes out before the loop turns to anything else, which is most of
    // what a small request waits for. Writing never blocks and calls no
    // handler; an answer that would log is still queued, so that no log line
    // reaches the host from inside its own call.
    if (m_tasksQueued == 0 && m_loop->isLoopThread() && !RefusedHeader(headers)) {
        writeAnswerLocked(statusLine, headers, body, more, counted);
        return;
    }
    ++m_tasksQueued;
    bool queued = m_loop->defer([self, statusLine = std::move(statusLine), headers, body, more, counted] {
        self->writeAnswer(statusLine, headers, body, more, counted);
    });
    if (!queued) {
        --m_tasksQueued;
        if (counted) {
            m_queued -= body.size();
            accountLocked();
        }
    }
}

void AsyncHttpRequest::writeAnswer(const std::string& statusLine,
    const std::map<std::string, std::string>& headers, const std::string& body, bool more, bool counted)
{
    ThreadUtils::AssertCurrentThreadIs(HttpServer::kThreadName);
    LockGuard<Mutex> lock(m_mutex);
    --m_tasksQueued;
    writeAnswerLocked(statusLine, headers, body, more, counted);
}

void AsyncHttpRequest::writeAnswerLocked(const std::string& statusLine,
    const std::map<std::string, std::string>& headers, const std::string& body, bool more, bool counted)
{
    m_mutex.assertHeld();
    if (m_aborted) {
        return;
    }
    if (!m_headersWritten) {
        m_headersWritten = true;
        m_response->writeStatus(statusLine);
        for (const auto& [name, value] : headers) {
            m_response->writeHeader(name, value);
        }
    }
    if (!more) {
        m_response->end(body);
        return;
    }
    m_response->setIdleTimeoutEnabled(false);
    m_response->write(body);
    if (counted) {
        handedOverLocked(body.size());
    }
}

void AsyncHttpRequest::handedOverLocked(size_t size)
{
    m_mutex.assertHeld();
    if (!m_drainWatched) {
        m_drainWatched = true;
        m_response->onDrain([weak = weak_from_this()](size_t buffered) {
            if (auto self = weak.lock()) {
                LockGuard<Mutex> drainLock(self->m_mutex);
                self->m_buffered = buffered;
                self->notifyDrainedLocked();
            }
        });
    }
    m_queued -= std::min(size, m_queued);
    m_buffered = m_response->bufferedAmount();
    accountLocked();
    notifyDrainedLocked();
}

void AsyncHttpRequest::accountLocked()
{
    m_mutex.assertHeld();
    HttpOutputBudget::Update(m_accounted, m_aborted ? 0 : m_queued);
}

namespace {

// Whether the output of every answer would go over the process-wide bound
// with size more bytes.
bool OverTotal(size_t size)
{
    return HttpOutputBudget::Total() + size > HttpOutputBudget::kMaxTotal;
}

} // namespace

bool AsyncHttpRequest::mustWaitLocked(size_t size) const
{
    m_mutex.assertHeld();
    // Other answers' output counts only while some of this one's waits too:
    // an answer with nothing waiting always gets its piece through.
    const size_t total = m_queued + m_buffered;
    return !m_aborted && total > 0 && (total + size > kMaxQueuedOutput || OverTotal(size));
}

bool AsyncHttpRequest::waitForRoomLocked(UniqueLock<Mutex>& lock, size_t size)
{
    m_mutex.assertHeld();
    if (!mustWaitLocked(size)) {
        return !m_aborted;
    }
    if (!m_drained) {
        m_drained = std::make_unique<ConditionVariable>();
    }
    // The client has the idle time-out to take something, again after each
    // piece it takes; the connection's own timer closes it about then too.
    size_t lastTotal = m_queued + m_buffered;
    auto deadline = std::chrono::steady_clock::now() + m_idleTimeout;
    while (mustWaitLocked(size)) {
        auto wake = deadline;
        if (OverTotal(size)) {
            wake = std::min(wake, std::chrono::steady_clock::now() + kTotalRecheck);
        }
        m_drained->wait_until(lock, wake);
        size_t total = m_queued + m_buffered;
        if (total < lastTotal) {
            lastTotal = total;
            deadline = std::chrono::steady_clock::now() + m_idleTimeout;
        } else if (std::chrono::steady_clock::now() >= deadline && mustWaitLocked(size)) {
            Logger::output(LogLevel::Warning, "",
                "HTTP: The client of request %lld took no data for %lld ms; closing its connection.",
                static_cast<long long>(m_id), static_cast<long long>(m_idleTimeout.count()));
            // Closing aborts the request through its handler, which takes our
            // lock: the task holds none.
            m_loop->defer([self = shared_from_this()] { self->m_response->close(); });
            return false;
        }
    }
    return !m_aborted;
}

bool AsyncHttpRequest::sendData(const std::string& data)
{
    UniqueLock<Mutex> lock(m_mutex);
    if (m_aborted) {
        return false;
    }
    // The loop cannot drain the connection while it waits here.
    if (!data.empty() && !m_endQueued && !m_loop->isLoopThread() && !waitForRoomLocked(lock, data.size())) {
        return false;
    }
    const bool counted = !data.empty() && !m_endQueued;
    if (counted) {
        m_queued += data.size();
        accountLocked();
    } else if (data.empty()) {
        m_endQueued = true;
    }
    ++m_tasksQueued;
    bool queued = m_loop->defer([self = shared_from_this(), data, counted] {
        LockGuard<Mutex> taskLock(self->m_mutex);
        --self->m_tasksQueued;
        if (self->m_aborted) {
            return;
        }
        self->m_headersWritten = true;
        if (data.empty()) {
            self->m_response->end(std::string());
        } else {
            self->m_response->write(data);
            if (counted) {
                self->handedOverLocked(data.size());
            }
        }
    });
    if (!queued) {
        --m_tasksQueued;
        if (counted) {
            m_queued -= data.size();
            accountLocked();
        }
    }
    return true;
}

void AsyncHttpRequest::streamFile(const std::string& path, const std::map<std::string, std::string>& headers,
    const std::function<void()>& onDone)
{
    auto streamer = std::make_shared<HttpFileStreamer>(m_loop, path, headers);
    {
        LockGuard<Mutex> lock(m_mutex);
        m_streamer = streamer;
    }
    // The wrapper keeps the request alive until the answer has ended; the
    // streamer drops it once it has run.
    auto self = shared_from_this();
    std::function<void()> wrapper = [self, onDone] {
        Logger::output(LogLevel::Debug, "", "Http: Streaming file %d is complete.", self->m_id);
        if (onDone) {
            onDone();
        }
    };
    bool queued = m_loop->defer([self, streamer, wrapper] {
        bool aborted;
        {
            LockGuard<Mutex> lock(self->m_mutex);
            aborted = self->m_aborted;
        }
        // The abort handler runs on this same thread, so the client cannot go
        // away between the check and the start; the completion then runs with
        // no lock of ours held.
        if (aborted) {
            wrapper();
        } else {
            streamer->streamFile(self->m_response, wrapper);
        }
    });
    if (!queued) {
        // The server has stopped: this answer has ended before it began.
        wrapper();
    }
}

void AsyncHttpRequest::notifyDrainedLocked()
{
    m_mutex.assertHeld();
    if (m_drained) {
        m_drained->notify_all();
    }
}

void AsyncHttpRequest::abort()
{
    ThreadUtils::AssertCurrentThreadIs(HttpServer::kThreadName);
    LockGuard<Mutex> lock(m_mutex);
    m_aborted = true;
    // Its queued pieces are dropped unwritten when their tasks run.
    accountLocked();
    notifyDrainedLocked();
}
