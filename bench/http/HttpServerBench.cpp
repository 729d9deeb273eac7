/*
 * Measures one request at a time over a single kept-open loopback connection to a server in the
 * same process. Each benchmark starts a server with Answer as its callback, hands the port that
 * start(0) returned to a blocking Client, and sends the next request only once the last answer has
 * been read whole. The streamed file's path reaches Answer through g_filePath, so it must be set
 * before the first request.
 */
#include "core/Logger.h"
#include "http/AsyncHttpRequest.h"
#include "http/HttpRequest.h"
#include "http/HttpServer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// A blocking loopback client: sends a request and reads the whole answer.
class Client {
public:
    explicit Client(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket needs no check of its own, as connect on -1 fails too. The -1 left in
        // m_fd makes get return 0 and the destructor skip its close.
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Client()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    // Bytes of the body read, or 0 on failure. Answers carry a content length.
    size_t get(const std::string& target)
    {
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
        // SIGPIPE that ends the process.
        if (m_fd < 0
            || ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            return 0;
        }
        size_t headerEnd;
        while ((headerEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) {
                return 0;
            }
        }
        size_t lengthAt = m_buffer.find("Content-Length: ");
        // A match past the header's end belongs to the body.
        if (lengthAt == std::string::npos || lengthAt > headerEnd) {
            return 0;
        }
        size_t length = std::stoul(m_buffer.substr(lengthAt + 16));
        // Body bytes that came along with the header: with headerEnd at 96 and 105 bytes read, 105
        // - 96 - 4 = 5, so "hello" needs no further recv.
        size_t have = m_buffer.size() - headerEnd - 4;
        m_buffer.clear();
        while (have < length) {
            char chunk[262144];
            // Capped at what is left of this body; the bytes are counted, not kept.
            ssize_t n = ::recv(m_fd, chunk, std::min(sizeof(chunk), length - have), 0);
            if (n <= 0) {
                return 0;
            }
            have += static_cast<size_t>(n);
        }
        return length;
    }

private:
    bool readMore()
    {
        char chunk[4096];
        ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            return false;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    std::string m_buffer;
};

std::string g_filePath;

void Answer(std::shared_ptr<AsyncHttpRequest> request, void*)
{
    if (request->request()->url == "/file") {
        request->streamFile(g_filePath, {}, nullptr);
    } else {
        // BM_SmallAnswers checks for the five bytes of this body.
        request->complete(200, {{"Content-Type", "text/plain"}}, "hello", false, false);
    }
}

void NoLog(LogLevel, const std::string&) { }

void BM_SmallAnswers(benchmark::State& state)
{
    Logger::Get().setCallback(NoLog);
    HttpServer server;
    server.setCallback(Answer, nullptr);
    int port = server.start(0);
    Client client(port);
    for (auto _ : state) {
        if (client.get("/small") != 5) {
            state.SkipWithError("answer failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallAnswers)->UseRealTime();

void BM_StreamFile(benchmark::State& state)
{
    Logger::Get().setCallback(NoLog);
    size_t size = static_cast<size_t>(state.range(0)) << 20;
    g_filePath = "/tmp/tavrin-bench-http-" + std::to_string(::getpid());
    {
        // The inner scope closes the stream, so the file is fully written before it is served.
        std::ofstream out(g_filePath, std::ios::binary);
        std::string block(1 << 20, 'x');
        for (size_t i = 0; i < size; i += block.size()) {
            out << block;
        }
    }
    HttpServer server;
    server.setCallback(Answer, nullptr);
    int port = server.start(0);
    Client client(port);
    for (auto _ : state) {
        if (client.get("/file") != size) {
            state.SkipWithError("stream failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    server.stop();
    std::remove(g_filePath.c_str());
}
// Wall-clock time, because the waits in recv use no processor time.
BENCHMARK(BM_StreamFile)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
