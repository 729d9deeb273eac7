// The file streamer against a response that stands in for a connection: it
// takes a few KiB at a time and is now and then full, so every way of going
// on (the next block, the writable handler, a new turn of the loop) is taken,
// through sendfile(2) and through the read-and-offer path.
#include "http/HttpFileStreamer.h"
#include "core/Logger.h"
#include "http/HttpEventLoop.h"
#include "http/HttpResponse.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

namespace {

class QueueLoop : public HttpEventLoop {
public:
    bool defer(std::function<void()> task) override
    {
        m_tasks.push_back(std::move(task));
        return true;
    }
    bool isLoopThread() const override { return true; }

    bool runOne()
    {
        if (m_tasks.empty()) {
            return false;
        }
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        task();
        return true;
    }

private:
    std::deque<std::function<void()>> m_tasks;
};

// Takes at most `step` bytes per call and is full on every third call; with
// sendfile "supported" it reads the bytes from the file as the kernel would.
class StandInResponse : public HttpResponse {
public:
    StandInResponse(bool sendfileSupported, size_t step)
        : m_sendfile(sendfileSupported)
        , m_step(step)
    {
    }

    void writeStatus(const std::string& status) override { m_status = status; }
    void writeHeader(const std::string& name, const std::string& value) override
    {
        m_headers += name + ": " + value + "\n";
    }
    void write(const std::string&) override { ADD_FAILURE() << "no chunks for a file"; }
    void end(const std::string& body) override
    {
        m_body += body;
        m_ended = true;
    }

    std::pair<bool, bool> tryEnd(const char* data, size_t size, uint64_t totalSize) override
    {
        size_t taken = take(size, totalSize);
        m_body.append(data, taken);
        return {taken == size, m_ended};
    }

    SendFileResult sendFile(int fd, uint64_t offset, size_t size, uint64_t totalSize) override
    {
        if (!m_sendfile) {
            return {0, SendFileStatus::Unsupported, EINVAL};
        }
        EXPECT_EQ(offset, m_offset);
        size_t taken = take(size, totalSize);
        std::string bytes(taken, '\0');
        EXPECT_EQ(::pread(fd, bytes.data(), taken, static_cast<off_t>(offset)), static_cast<ssize_t>(taken));
        m_body += bytes;
        if (m_ended) {
            return {taken, SendFileStatus::Complete, 0};
        }
        return {taken, taken < size ? SendFileStatus::Blocked : SendFileStatus::Sent, 0};
    }

    uint64_t getWriteOffset() const override { return m_offset; }
    size_t bufferedAmount() const override { return 0; }
    void onDrain(std::function<void(size_t)>) override { }
    std::chrono::milliseconds idleTimeout() const override { return std::chrono::milliseconds(1000); }
    void onAborted(std::function<void()> handler) override { m_onAborted = std::move(handler); }
    void onWritable(std::function<bool(uint64_t)> handler) override { m_onWritable = std::move(handler); }
    void setIdleTimeoutEnabled(bool) override { }
    void close() override { ADD_FAILURE() << "the connection was closed"; }
    bool isAborted() const override { return false; }
    bool hasEnded() const override { return m_ended; }

    // The connection drained: tells the streamer, as the server does.
    bool drain()
    {
        if (!m_full || m_ended) {
            return false;
        }
        m_full = false;
        auto handler = m_onWritable;
        handler(m_offset);
        return true;
    }

    std::string m_status;
    std::string m_headers;
    std::string m_body;
    bool m_ended = false;
    int m_calls = 0;

private:
    size_t take(size_t size, uint64_t totalSize)
    {
        EXPECT_FALSE(m_full) << "offered more while full";
        m_total = totalSize;
        size_t taken = ++m_calls % 3 == 0 ? 0 : std::min(size, m_step);
        taken = static_cast<size_t>(std::min<uint64_t>(taken, m_total - m_offset));
        m_offset += taken;
        m_ended = m_offset >= m_total;
        m_full = !m_ended && taken < size;
        return taken;
    }

    bool m_sendfile;
    size_t m_step;
    uint64_t m_offset = 0;
    uint64_t m_total = 0;
    bool m_full = false;
    std::function<void()> m_onAborted;
    std::function<bool(uint64_t)> m_onWritable;
};

std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 7919) ^ (i >> 11));
    }
    return data;
}

} // namespace

TEST(HttpFileStreamer, EveryByteArrivesInOrderWhateverTheConnectionTakes)
{
    Logger::Get().setCallback([](LogLevel, const std::string&) {});
    const TempDir dir("tavrin-streamer");
    ASSERT_FALSE(dir.path().empty());
    const auto path = std::filesystem::path(dir.path()) / "data.bin";
    // Larger than one turn's budget, so turns are handed back to the loop.
    const std::string data = Pattern(2 * HttpFileStreamer::kTurnBudget + 12345);
    std::ofstream(path, std::ios::binary) << data;

    struct Case {
        bool sendfile;
        size_t step;
    };
    for (const Case& c :
        {Case {true, 1500000}, Case {true, 70000}, Case {false, 50000}, Case {false, 200000}}) {
        auto loop = std::make_shared<QueueLoop>();
        auto response = std::make_shared<StandInResponse>(c.sendfile, c.step);
        int done = 0;
        {
            auto streamer = std::make_shared<HttpFileStreamer>(
                loop, path.string(), std::map<std::string, std::string> {});
            streamer->streamFile(response, [&done] { ++done; });
        }
        // The loop's work and the connection's draining, until neither has any.
        for (int guard = 0; guard < 100000 && (loop->runOne() || response->drain()); ++guard) { }
        EXPECT_TRUE(response->m_ended) << c.sendfile << " " << c.step;
        EXPECT_EQ(done, 1);
        EXPECT_EQ(response->m_body.size(), data.size());
        EXPECT_TRUE(response->m_body == data) << c.sendfile << " " << c.step;
        EXPECT_NE(response->m_headers.find("Content-Type: application/octet-stream"), std::string::npos);
    }
}
