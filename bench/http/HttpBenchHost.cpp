// A host of the local HTTP server for load from other processes (curl, wrk):
// it loads the engine and answers through the exported functions only, as a
// real host does, from inside its request callback.
//
//   bench_http_host FILE [PORT]
//
// GET /file is answered with FILE, streamed; every other request with status
// 200 and an empty body. Prints the port listened on, then serves until its
// standard input ends.
#include <tavrin/tavrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string g_file;

void OnRequest(const char* json, void*)
{
    // The JSON starts with the id; only the path matters besides.
    long long id = std::strtoll(json + std::strlen("{\"id\":"), nullptr, 10);
    if (std::strstr(json, "\"path\":\"/file\"") != nullptr) {
        tavrin_http_send_file(id, nullptr, g_file.c_str());
    } else {
        tavrin_http_complete_request(id, 200, nullptr, nullptr, 0, 0);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [PORT]\n", argv[0]);
        return 2;
    }
    g_file = argv[1];
    tavrin_http_set_request_callback(OnRequest, nullptr);
    int port = tavrin_http_start(argc > 2 ? std::atoi(argv[2]) : 0);
    if (port < 0) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("%d\n", port);
    std::fflush(stdout);
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) { }
    tavrin_http_stop();
    return 0;
}
