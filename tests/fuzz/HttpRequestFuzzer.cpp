// Raw bytes sent to the local HTTP server as one client's request heads and
// bodies (pipelined or cut short), turned into the request JSON the host's
// callback receives, and answered in the host's ways: at once, in chunks, with
// a file, or after the client has gone.
#include "api/tavrin.h"
#include "core/JsonDocument.h"
#include "tests/fuzz/FuzzSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_port = -1;
std::string g_filePath;
// Answers headers a host might get wrong: a line break must never reach the wire.
const char* const kHeaders = "{\"Content-Type\":\"text/plain\",\"X-Bad\":\"a\\r\\nInjected: 1\",\"X-Num\":3}";

// How this input's requests are answered (the host callback runs on the
// server thread; late answers on the fuzzing thread).
std::atomic<int> g_mode {0};
std::atomic<bool> g_asciiInput {true};
std::mutex g_lateMutex;
std::vector<long long> g_late;

void CheckRequestJson(const char* text, long long& id)
{
    auto document = JsonDocument::Parse(text);
    FUZZ_CHECK(document);
    const auto& root = document->document();
    FUZZ_CHECK(root.IsObject() && root.MemberCount() == 6);
    const char* keys[] = {"id", "method", "path", "query", "remoteAddress", "headers"};
    auto member = root.MemberBegin();
    for (const char* key : keys) {
        FUZZ_CHECK(std::strcmp(member->name.GetString(), key) == 0);
        ++member;
    }
    FUZZ_CHECK(root["id"].IsInt64());
    id = root["id"].GetInt64();
    const std::string method = root["method"].GetString();
    FUZZ_CHECK(
        method == "get" || method == "post" || method == "put" || method == "delete" || method == "options");
    const std::string path(root["path"].GetString(), root["path"].GetStringLength());
    // Bytes that are not UTF-8 reach the host as "?" (the length kept), so
    // only a target of plain ASCII must show no "?" in its path.
    FUZZ_CHECK(!g_asciiInput || path.find('?') == std::string::npos);
    FUZZ_CHECK(std::string(root["remoteAddress"].GetString()) == "127.0.0.1");
    FUZZ_CHECK(root["headers"].IsObject());
    for (const auto& header : root["headers"].GetObject()) {
        FUZZ_CHECK(header.value.IsString());
        for (size_t i = 0; i < header.name.GetStringLength(); ++i) {
            const char c = header.name.GetString()[i];
            FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
        }
    }
}

void OnRequest(const char* requestJson, void*)
{
    long long id = 0;
    CheckRequestJson(requestJson, id);
    switch (g_mode.load()) {
    case 0:
        tavrin_http_complete_request(id, 200, kHeaders, "answer", 0, 0);
        break;
    case 1:
        tavrin_http_complete_request(id, 404, nullptr, "a", 1, 0);
        FUZZ_CHECK(tavrin_http_send_data(id, "bc", 2) <= 1);
        (void)tavrin_http_send_data(id, nullptr, 0);
        FUZZ_CHECK(tavrin_http_send_data(id, "x", 1) == 0);
        break;
    case 2:
        tavrin_http_send_file(id, kHeaders, g_filePath.c_str());
        break;
    default: {
        std::lock_guard<std::mutex> lock(g_lateMutex);
        g_late.push_back(id);
        break;
    }
    }
}

// The server's answer bytes, up to the close; the server must close a
// connection whose client has stopped sending.
std::string Exchange(const uint8_t* data, size_t size, size_t split)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(g_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = -1;
    // Tens of thousands of connections a minute can use up the local ports
    // for a moment; that is the harness's limit, not the server's.
    for (int attempt = 0; fd < 0 && attempt < 200; ++attempt) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        FUZZ_CHECK(fd >= 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            break;
        const int error = errno;
        close(fd);
        fd = -1;
        // libFuzzer's timers interrupt calls now and then.
        if (error != EADDRNOTAVAIL && error != EAGAIN && error != EINTR) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(error));
            FUZZ_CHECK(!"the server stopped accepting connections");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FUZZ_CHECK(fd >= 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Two writes, so the parser may meet the text in two pieces.
    for (auto [from, to] : {std::pair<size_t, size_t> {0, split}, {split, size}}) {
        while (from < to) {
            const ssize_t sent = send(fd, data + from, to - from, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                break; // the server may refuse and close early
            from += size_t(sent);
        }
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    char buffer[16384];
    for (;;) {
        pollfd waiting {fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        FUZZ_CHECK(left.count() > 0); // the connection was never closed
        if (poll(&waiting, 1, int(left.count())) <= 0)
            continue;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        answer.append(buffer, size_t(got));
    }
    // A reset rather than a close: the server, which closed first, then keeps
    // no TIME_WAIT state that would hold the port.
    const linger reset {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/tavrin-fuzz-http-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder) != nullptr);
    g_filePath = std::string(folder) + "/file.txt";
    std::ofstream(g_filePath) << "streamed file body\n";
    tavrin_http_set_request_callback(OnRequest, nullptr);
    g_port = tavrin_http_start(0);
    FUZZ_CHECK(g_port > 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    g_mode = data[0] & 3;
    g_asciiInput = std::all_of(data + 2, data + size, [](uint8_t byte) { return byte < 0x80; });
    const size_t split = size_t(data[1]) % (size - 1);
    const std::string answer = Exchange(data + 2, size - 2, split);

    // No header line of the host's ever carries a line break onto the wire.
    FUZZ_CHECK(answer.find("\nInjected") == std::string::npos);

    std::vector<long long> late;
    {
        std::lock_guard<std::mutex> lock(g_lateMutex);
        late.swap(g_late);
    }
    for (long long id : late) {
        tavrin_http_complete_request(id, 200, kHeaders, "late", 0, 0);
        tavrin_http_complete_request(id, 200, nullptr, nullptr, 0, 0);
    }
    return 0;
}
