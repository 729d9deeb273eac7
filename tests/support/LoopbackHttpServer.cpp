/*
 * Answers real HTTP/1.1 or HTTPS requests on the loopback addresses with scripted responses,
 * including ones that are slow, stalled or cut off. The constructor binds the listeners and starts
 * an accept thread, which gives each connection a thread running serveConnection: parse a request,
 * log it, look up its handler, then send the headers and the body. Handlers, the request log, the
 * gate state and the open sockets are shared between these threads and the test under m_mutex, and
 * m_changed signals changes to them. stop() ends the threads in a fixed order, and the destructor
 * calls it before the certificate file is removed.
 */
#include "tests/support/LoopbackHttpServer.h"

#include "core/ThreadUtils.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace {

// Longest a connection waits for a request, or for the client to take data.
constexpr int kSocketTimeoutSeconds = 10;
// Longest a body is held at the stall gate before the connection is dropped.
constexpr int kMaxStallMs = 30000;
constexpr size_t kMaxHeaderBytes = 65536;
// A Content-Length above this ends the connection before the request is logged or answered.
constexpr size_t kMaxRequestBody = 64u * 1024u * 1024u;

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has. The casts matter because std::tolower is undefined for negative values, which a
    // plain char above 127 can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Strips spaces and tabs at both ends and also a carriage return at the end. Text of only spaces
// and tabs gives "".
std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// The text is only for people reading the status line, as clients go by the number. A code without
// an entry, such as 304, is sent with the word "Status".
const char* ReasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// The reflected CRC-32 that gzip needs in its trailer. The table is built on first use, and
// initialisation of a static local is thread-safe, so several connection threads may arrive here
// at once. As a check, "123456789" gives 0xCBF43926.
uint32_t Crc32(const std::string& data)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t {};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data)
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void SetSocketTimeouts(int fd)
{
    timeval tv {};
    tv.tv_sec = kSocketTimeoutSeconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // Without this, small writes such as a chunk's size line could be held back to be merged with
    // later ones, which would blur the timing of throttled and stalled bodies.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

} // namespace

// The server's TLS context with its freshly made key and certificate.
struct LoopbackHttpServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls()
    {
        if (context)
            SSL_CTX_free(context);
    }
};

// One accepted socket, plain or TLS, with blocking reads and writes bounded by
// the socket time-outs.
class LoopbackHttpServer::Connection {
public:
    // The TLS handshake runs here, on the connection's own thread, so a slow client does not hold
    // up the accept loop. After a failed handshake m_ssl is null again, and reads and writes would
    // then go out as plain text, so the caller must check failed() before using the connection.
    Connection(int fd, SSL_CTX* tls)
        : m_fd(fd)
    {
        if (tls) {
            m_ssl = SSL_new(tls);
            if (m_ssl) {
                SSL_set_fd(m_ssl, fd);
                if (SSL_accept(m_ssl) != 1) {
                    SSL_free(m_ssl);
                    m_ssl = nullptr;
                    m_failed = true;
                }
            } else {
                m_failed = true;
            }
        }
    }
    // The TLS shutdown still writes to the socket, so the descriptor must be open when this runs.
    // serveConnection closes it only after the connection's scope has ended.
    ~Connection()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
    }
    bool failed() const { return m_failed; }

    // Bytes read, 0 at the end of the stream or on error or time-out.
    size_t readSome(char* buffer, size_t n)
    {
        if (m_ssl) {
            // SSL_read takes an int length, so a request is capped at 1 MiB per call. A short read
            // is fine because the callers loop.
            int got = SSL_read(m_ssl, buffer, static_cast<int>(std::min<size_t>(n, 1 << 20)));
            return got > 0 ? static_cast<size_t>(got) : 0;
        }
        for (;;) {
            ssize_t got = recv(m_fd, buffer, n, 0);
            if (got < 0 && errno == EINTR)
                continue;
            return got > 0 ? static_cast<size_t>(got) : 0;
        }
    }

    // Loops because a single call may take only part of the data. False means the client is gone
    // or did not take the data within the time-out; part of it may already have been sent.
    bool writeAll(const char* data, size_t n)
    {
        while (n > 0) {
            if (m_ssl) {
                int put = SSL_write(m_ssl, data, static_cast<int>(std::min<size_t>(n, 1 << 20)));
                if (put <= 0)
                    return false;
                data += put;
                n -= static_cast<size_t>(put);
            } else {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE.
                ssize_t put = send(m_fd, data, n, MSG_NOSIGNAL);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    return false;
                data += put;
                n -= static_cast<size_t>(put);
            }
        }
        return true;
    }
    bool writeAll(const std::string& text) { return writeAll(text.data(), text.size()); }

    // Reads until the buffer holds a line ending ("\r\n") or the header end.
    bool fill(std::string& buffer, const char* terminator, size_t limit)
    {
        char chunk[16384];
        while (buffer.find(terminator) == std::string::npos) {
            // Tested before each read, so the buffer can pass the limit by up to one 16384-byte
            // read. Bytes read beyond the terminator stay in the buffer, since they belong to the
            // body or to the next request.
            if (buffer.size() > limit)
                return false;
            size_t got = readSome(chunk, sizeof(chunk));
            if (got == 0)
                return false;
            buffer.append(chunk, got);
        }
        return true;
    }

    // n is the total the buffer must hold, not the number of bytes to add: with 300 bytes left
    // over from the header read and n = 1000, 700 more are read. A buffer that is already longer
    // is left as it is.
    bool readExactly(std::string& buffer, size_t n)
    {
        char chunk[16384];
        while (buffer.size() < n) {
            size_t got = readSome(chunk, std::min(sizeof(chunk), n - buffer.size()));
            if (got == 0)
                return false;
            buffer.append(chunk, got);
        }
        return true;
    }

private:
    // Borrowed: serveConnection owns the descriptor and closes it.
    int m_fd;
    // Null for a plain connection, which is how the read and write methods choose between TLS and
    // the bare socket.
    SSL* m_ssl = nullptr;
    bool m_failed = false;
};

namespace {

// A Range is honoured only when the client's If-Range (if any) names the
// version served: its strong ETag or its Last-Modified date, as given among
// the response's headers. Otherwise the whole body goes out with a 200.
bool IfRangeHolds(const LoopbackHttpServer::Request& request, const LoopbackHttpServer::Headers& headers)
{
    const std::string condition = request.header("If-Range");
    if (condition.empty())
        return true;
    for (const auto& [name, value] : headers) {
        // A weak tag such as W/"abc" does not count even if the client repeats it exactly. Tags
        // and dates are compared as plain text, so a date written another way does not match.
        if ((EqualsNoCase(name, "ETag") && value.rfind("W/", 0) != 0)
            || EqualsNoCase(name, "Last-Modified")) {
            if (value == condition)
                return true;
        }
    }
    return false;
}

} // namespace

// The first header of that name wins. An absent header and an empty one both give "", so use
// hasHeader where the difference matters.
std::string LoopbackHttpServer::Request::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name))
            return value;
    }
    return "";
}

bool LoopbackHttpServer::Request::hasHeader(const std::string& name) const
{
    return std::any_of(
        headers.begin(), headers.end(), [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

LoopbackHttpServer::Response LoopbackHttpServer::Response::Text(
    int status, const std::string& body, const std::string& contentType)
{
    Response response;
    response.status = status;
    response.body = body;
    response.headers.emplace_back("Content-Type", contentType);
    return response;
}

// Stores only the size. Unless the response is gzipped, serveConnection makes the bytes piece by
// piece while sending, so a huge body costs little memory.
LoopbackHttpServer::Response LoopbackHttpServer::Response::Pattern(uint64_t size)
{
    Response response;
    response.patternSize = size;
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    return response;
}

LoopbackHttpServer::Response LoopbackHttpServer::Response::Redirect(int status, const std::string& location)
{
    Response response;
    response.status = status;
    response.headers.emplace_back("Location", location);
    return response;
}

// Rows of 251 bytes count up, and each row starts 31 higher than the one before, modulo 256.
// Offset 250 gives 250, offset 251 gives 31, and offset 1000 (row 3, column 247) gives 247 + 93 =
// 340, kept as 84. Data shifted by a whole row therefore still differs from what is expected.
char LoopbackHttpServer::PatternByte(uint64_t offset)
{
    return static_cast<char>((offset % 251 + 31 * ((offset / 251) % 256)) & 0xFF);
}

std::string LoopbackHttpServer::Pattern(uint64_t offset, size_t size)
{
    // One period of the pattern, copied from, so that large bodies are cheap to serve.
    constexpr size_t kPeriod = 251 * 256;
    static const std::string period = [] {
        std::string text(kPeriod, '\0');
        for (size_t i = 0; i < kPeriod; ++i)
            text[i] = PatternByte(i);
        return text;
    }();
    std::string out;
    out.reserve(size);
    // The bytes repeat every 64256, so any offset maps into the stored period. For offset 64250
    // and size 10, the first pass copies the 6 bytes up to the period's end and the second copies
    // 4 from its start.
    size_t at = static_cast<size_t>(offset % kPeriod);
    while (out.size() < size) {
        const size_t n = std::min(size - out.size(), kPeriod - at);
        out.append(period, at, n);
        at = 0;
    }
    return out;
}

std::string LoopbackHttpServer::Gzip(const std::string& data)
{
    // Header (no name, no time), deflate stored blocks of at most 65535 bytes,
    // then CRC-32 and size.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    size_t pos = 0;
    // The body runs at least once, so empty data still gets the final block a deflate stream
    // needs, 23 bytes in all. 70000 bytes become blocks of 65535 and 4465, and 70028 bytes with
    // the 10-byte header, two 5-byte block headers and the 8-byte trailer.
    do {
        size_t n = std::min<size_t>(65535, data.size() - pos);
        bool last = pos + n == data.size();
        out.push_back(last ? 1 : 0);
        // A stored block gives its length low byte first and then the complement of that length: n
        // = 5 is written as 05 00 FA FF.
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(~n & 0xFF));
        out.push_back(static_cast<char>((~n >> 8) & 0xFF));
        out.append(data, pos, n);
        pos += n;
    } while (pos < data.size());
    uint32_t crc = Crc32(data);
    // Gzip defines this field as the size modulo 2^32, so the narrowing is what the format asks
    // for.
    auto size = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return out;
}

namespace {

// A self-signed certificate for localhost, 127.0.0.1 and ::1, valid for a day.
bool MakeCertificate(SSL_CTX* context, std::string& pem)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        return false;
    X509* cert = X509_new();
    bool ok = cert != nullptr;
    if (ok) {
        // The field counts from zero, so 2 means X.509 version 3, the version that allows the
        // extensions added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
        // Starting an hour in the past keeps a small clock difference from making the certificate
        // not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer and subject are the same name, and the extensions mark the certificate as a CA,
        // so a client can load this one certificate as its own trust anchor.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        const std::pair<int, const char*> extensions[] = {
            {NID_basic_constraints, "critical,CA:TRUE"},
            {NID_key_usage, "critical,digitalSignature,keyCertSign"},
            {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
        };
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            // X509_add_ext stores a copy, so the extension is freed here whether or not it was
            // added. Once ok is false it stays false through the remaining steps.
            ok = ok && ext && X509_add_ext(cert, ext, -1) == 1;
            if (ext)
                X509_EXTENSION_free(ext);
        }
        // Signing comes after the last change to the certificate, because the signature covers the
        // names, the dates and the extensions.
        ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
        ok = ok && SSL_CTX_use_certificate(context, cert) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
        if (ok) {
            BIO* bio = BIO_new(BIO_s_mem());
            ok = bio && PEM_write_bio_X509(bio, cert) == 1;
            if (ok) {
                char* data = nullptr;
                // The pointer leads into the BIO's own memory, so the text is copied into pem
                // before the BIO is freed.
                long size = BIO_get_mem_data(bio, &data);
                pem.assign(data, static_cast<size_t>(size));
            }
            if (bio)
                BIO_free(bio);
        }
    }
    // The context holds its own references to the certificate and the key, so both are released
    // here on success as well as on failure.
    if (cert)
        X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// Returns a listening socket bound to the loopback address of the family, or -1 with nothing left
// open. Port 0 lets the kernel pick a free port, which the caller then reads back with
// getsockname.
int Listen(int family, int port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int result;
    if (family == AF_INET) {
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } else {
        // Keeps this socket to IPv6, as IPv4 clients have a listener of their own.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in6 addr {};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_loopback;
        result = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    if (result != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(bool https)
    : m_https(https)
{
    // TLS writes go through write(2): a client that hangs up must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    if (https) {
        m_tls = std::make_unique<Tls>();
        m_tls->context = SSL_CTX_new(TLS_server_method());
        std::string pem;
        if (!m_tls->context || !MakeCertificate(m_tls->context, pem))
            throw std::runtime_error("LoopbackHttpServer: could not make the test certificate");
        // mkstemp replaces the Xs with a unique ending, so test processes running at the same time
        // do not share a certificate file.
        char path[] = "/tmp/tavrin-test-cert-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            throw std::runtime_error("LoopbackHttpServer: could not write the test certificate");
        bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
        close(fd);
        m_certPath = path;
        if (!written)
            throw std::runtime_error("LoopbackHttpServer: could not write the test certificate");
    }

    // Find a port that is free on both loopback addresses.
    for (int attempt = 0; attempt < 20 && m_listenV4 < 0; ++attempt) {
        int v4 = Listen(AF_INET, 0);
        if (v4 < 0)
            break;
        sockaddr_in addr {};
        socklen_t length = sizeof(addr);
        getsockname(v4, reinterpret_cast<sockaddr*>(&addr), &length);
        int port = ntohs(addr.sin_port);
        int v6 = Listen(AF_INET6, port);
        // When ::1 refuses the port although the system has IPv6, the IPv4 listener is dropped and
        // another port is tried, so that one number serves both addresses. Without IPv6 the first
        // attempt already settles for IPv4, with m_listenV6 left at -1.
        if (v6 < 0 && attempt < 19) {
            // ::1 may be missing altogether; then the last attempt keeps IPv4 only.
            int probe = socket(AF_INET6, SOCK_STREAM, 0);
            bool haveV6 = probe >= 0;
            if (probe >= 0)
                close(probe);
            if (haveV6) {
                close(v4);
                continue;
            }
        }
        m_listenV4 = v4;
        m_listenV6 = v6;
        m_port = port;
    }
    if (m_listenV4 < 0)
        throw std::runtime_error("LoopbackHttpServer: could not listen on 127.0.0.1");

    m_defaultHandler = [](const Request&) { return Response::Text(404, "not found"); };
    // Started last, because the accept thread reads the listeners without a lock and its
    // connections need the default handler in place.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

// The certificate file stays until the threads are gone, so clients can load it for as long as the
// server runs.
LoopbackHttpServer::~LoopbackHttpServer()
{
    stop();
    if (!m_certPath.empty())
        unlink(m_certPath.c_str());
}

void LoopbackHttpServer::stop()
{
    // The exchange lets just one caller do the work, so the destructor may call stop() again after
    // a test already has.
    if (m_stopping.exchange(true))
        return;
    m_changed.notify_all();
    // The accept thread goes first, so that no connection can be added once the lists below are
    // taken. It notices the flag within one poll interval of about 50 ms.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    std::vector<ConnectionThread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // shutdown wakes a thread blocked in a read or write but leaves the descriptor open, since
        // its own thread closes it.
        for (int fd : m_openFds)
            shutdown(fd, SHUT_RDWR);
        // The threads are moved out so they can be joined without the lock, which each of them
        // needs to remove its socket at the end. Joining under the lock would deadlock.
        threads.swap(m_connectionThreads);
    }
    // Wakes gate waiters a second time. One that had checked the flag just before it was set, but
    // was not yet asleep, could miss the first call; having held the mutex since then, this one
    // reaches it.
    m_changed.notify_all();
    for (auto& entry : threads)
        entry.thread.join();
    if (m_listenV4 >= 0)
        close(m_listenV4);
    if (m_listenV6 >= 0)
        close(m_listenV6);
    m_listenV4 = m_listenV6 = -1;
}

std::string LoopbackHttpServer::url(const std::string& path) const
{
    return std::string(m_https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

// An IPv6 address in a URL needs brackets, or its colons would be read as the start of the port.
std::string LoopbackHttpServer::urlV6(const std::string& path) const
{
    return std::string(m_https ? "https" : "http") + "://[::1]:" + std::to_string(m_port) + path;
}

std::string LoopbackHttpServer::urlLocalhost(const std::string& path) const
{
    return std::string(m_https ? "https" : "http") + "://localhost:" + std::to_string(m_port) + path;
}

// Replaces an earlier handler for the same path, so each path has at most one entry. The path is
// compared exactly and without the query: "/a" also answers "/a?x=1" but not "/a/".
void LoopbackHttpServer::handle(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_handlers) {
        if (entry.first == path) {
            entry.second = std::move(handler);
            return;
        }
    }
    m_handlers.emplace_back(path, std::move(handler));
}

void LoopbackHttpServer::serve(const std::string& path, const Response& response)
{
    handle(path, [response](const Request&) { return response; });
}

void LoopbackHttpServer::setDefaultHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultHandler = std::move(handler);
}

// The gate stays open until closeGate(), so later stalls pass straight through as well.
void LoopbackHttpServer::openGate()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateOpen = true;
    }
    m_changed.notify_all();
}

void LoopbackHttpServer::closeGate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateOpen = false;
}

// True once a connection is being held at the gate. A stall reached while the gate is already open
// is not seen here, because waitGate then counts it up and down again without releasing the lock.
bool LoopbackHttpServer::waitForStall(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_stalled > 0; });
}

// Holds a connection thread until the gate opens. False means time ran out or the server is
// stopping, and the caller then drops the connection.
bool LoopbackHttpServer::waitGate(int maxMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_stalled;
    m_changed.notify_all();
    bool open = m_changed.wait_for(
        lock, std::chrono::milliseconds(maxMs), [this] { return m_gateOpen || m_stopping.load(); });
    --m_stalled;
    return open && !m_stopping;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t LoopbackHttpServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

// Counts the requests logged since the last clearRequests(), not those that arrive after this
// call.
bool LoopbackHttpServer::waitForRequests(size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(
        lock, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= n; });
}

void LoopbackHttpServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

// Runs before the handler is called, so a test that has received a response will find its request
// in the log.
void LoopbackHttpServer::log(const Request& request)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
    }
    m_changed.notify_all();
}

void LoopbackHttpServer::acceptLoop()
{
    ThreadUtils::SetCurrentThreadName("Loopback Accept");
    while (!m_stopping) {
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {m_listenV4, POLLIN, 0};
        if (m_listenV6 >= 0)
            fds[count++] = {m_listenV6, POLLIN, 0};
        // The short time-out lets the loop look at m_stopping regularly, where a plain blocking
        // accept could keep stop() waiting for a client that never comes.
        if (poll(fds, count, 50) <= 0)
            continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            SetSocketTimeouts(fd);
            ++m_connections;
            std::vector<ConnectionThread> finished;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopping) {
                    close(fd);
                    continue;
                }
                // Joins the threads of connections that have ended, so a long
                // suite does not pile them up.
                auto ended = std::partition(m_connectionThreads.begin(), m_connectionThreads.end(),
                    [](const ConnectionThread& entry) { return !*entry.done; });
                std::move(ended, m_connectionThreads.end(), std::back_inserter(finished));
                m_connectionThreads.erase(ended, m_connectionThreads.end());
                // Registered before the thread exists, so the thread's removal of the descriptor
                // at its end always finds it.
                m_openFds.push_back(fd);
                // Shared between the thread and its list entry, so the flag stays at one address
                // while entries are moved about.
                auto done = std::make_shared<std::atomic<bool>>(false);
                m_connectionThreads.push_back({std::thread([this, fd, done] {
                                                   serveConnection(fd);
                                                   *done = true;
                                               }),
                    done});
            }
            // Joined without the lock. These threads have already set their flag as their last
            // step, so the wait is short.
            for (auto& entry : finished)
                entry.thread.join();
        }
    }
}

// The handler is copied out and called without the lock, so a slow one does not block other
// connections and one may itself call methods such as requestCount(). A standard exception thrown
// by it becomes a 500 with its message as the body.
LoopbackHttpServer::Response LoopbackHttpServer::answer(const Request& request)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handler = m_defaultHandler;
        for (const auto& entry : m_handlers) {
            if (entry.first == request.path)
                handler = entry.second;
        }
    }
    try {
        return handler(request);
    } catch (const std::exception& e) {
        return Response::Text(500, e.what());
    }
}

void LoopbackHttpServer::serveConnection(int fd)
{
    ThreadUtils::SetCurrentThreadName("Loopback HTTP");
    {
        Connection connection(fd, m_tls ? m_tls->context : nullptr);
        // Kept across requests, because a read can bring in the start of the next request along
        // with the current one.
        std::string buffer;
        bool keepAlive = !connection.failed();
        while (keepAlive && !m_stopping) {
            if (!connection.fill(buffer, "\r\n\r\n", kMaxHeaderBytes))
                break;
            size_t headerEnd = buffer.find("\r\n\r\n");
            std::string head = buffer.substr(0, headerEnd);
            buffer.erase(0, headerEnd + 4);

            Request request;
            size_t lineEnd = head.find("\r\n");
            std::string requestLine = head.substr(0, lineEnd);
            // The target lies between the first and the last space: in "GET /a HTTP/1.1" they are
            // at 3 and 6, which leaves "/a". A line with fewer than two spaces ends the connection
            // without a response.
            size_t s1 = requestLine.find(' ');
            size_t s2 = requestLine.rfind(' ');
            if (s1 == std::string::npos || s2 == s1)
                break;
            request.method = requestLine.substr(0, s1);
            request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
            size_t question = request.target.find('?');
            request.path = request.target.substr(0, question);
            request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                size_t end = head.find("\r\n", pos);
                if (end == std::string::npos)
                    end = head.size();
                std::string line = head.substr(pos, end - pos);
                size_t colon = line.find(':');
                if (colon != std::string::npos)
                    request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
                pos = end + 2;
            }

            // Sent before the body is read, because a client that asks this may hold the body back
            // until it gets the go-ahead.
            if (EqualsNoCase(request.header("Expect"), "100-continue"))
                connection.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
            if (EqualsNoCase(request.header("Transfer-Encoding"), "chunked")) {
                for (;;) {
                    if (!connection.fill(buffer, "\r\n", kMaxHeaderBytes)) {
                        keepAlive = false;
                        break;
                    }
                    size_t end = buffer.find("\r\n");
                    // The size is hexadecimal, and strtoul stops at anything else, such as an
                    // extension after ";". "1a" means 26 bytes, and 28 are read to take in the
                    // line ending after the data.
                    size_t size = std::strtoul(buffer.substr(0, end).c_str(), nullptr, 16);
                    buffer.erase(0, end + 2);
                    if (size > kMaxRequestBody || !connection.readExactly(buffer, size + 2))
                        break;
                    request.body.append(buffer, 0, size);
                    buffer.erase(0, size + 2);
                    if (size == 0)
                        break;
                }
                if (!keepAlive)
                    break;
            } else if (request.hasHeader("Content-Length")) {
                size_t size = std::strtoull(request.header("Content-Length").c_str(), nullptr, 10);
                if (size > kMaxRequestBody || !connection.readExactly(buffer, size))
                    break;
                request.body = buffer.substr(0, size);
                buffer.erase(0, size);
            }
            log(request);

            Response response = answer(request);
            const bool head_ = request.method == "HEAD";
            std::string body;
            uint64_t size = 0;
            bool streamed = static_cast<bool>(response.producer);
            if (!streamed) {
                // A plain pattern needs only its size here. A gzipped one has to be built in full,
                // since its length and bytes are known only after packing.
                if (response.patternSize && !response.gzip) {
                    size = *response.patternSize;
                } else {
                    body = response.patternSize ? Pattern(0, *response.patternSize) : response.body;
                    if (response.gzip)
                        body = Gzip(body);
                    size = body.size();
                }
            }

            int status = response.status;
            uint64_t start = 0;
            Headers headers = response.headers;
            if (response.gzip)
                headers.emplace_back("Content-Encoding", "gzip");
            // Only a plain 200 with a known size can be cut to a range. For a gzipped response the
            // offsets count compressed bytes.
            if (!streamed && response.honourRanges && status == 200) {
                headers.emplace_back("Accept-Ranges", "bytes");
                std::string range = request.header("Range");
                // Only the open form "bytes=N-" is honoured; others, such as "bytes=0-99", get the
                // full body with a 200. With 1000 bytes, "bytes=600-" gives a 206 with
                // 600-999/1000 and 400 bytes, while "bytes=1000-" gives a 416 whose start equals
                // the size, so its body is empty.
                if (range.rfind("bytes=", 0) == 0 && range.back() == '-' && IfRangeHolds(request, headers)) {
                    uint64_t from = std::strtoull(range.c_str() + 6, nullptr, 10);
                    if (from < size) {
                        status = 206;
                        start = from;
                        headers.emplace_back("Content-Range",
                            "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/"
                                + std::to_string(size));
                    } else {
                        status = 416;
                        start = size;
                        headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                    }
                }
            }
            uint64_t length = size - start;
            // A producer's total size is not known in advance, so its body is sent in chunks, or
            // is ended by closing the connection when sendContentLength is set without chunked.
            bool chunked = response.chunked || (streamed && !response.sendContentLength);
            bool sized = !chunked && response.sendContentLength && !streamed;
            // The connection can be reused only when the client can tell where the body ends, by
            // its length or its last chunk. Otherwise closing it is what marks the end.
            keepAlive = !response.closeConnection && (chunked || sized) && !response.dropAfter;

            std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
            for (const auto& [name, value] : headers)
                out += name + ": " + value + "\r\n";
            if (sized)
                out += "Content-Length: " + std::to_string(length) + "\r\n";
            if (chunked)
                out += "Transfer-Encoding: chunked\r\n";
            if (!keepAlive)
                out += "Connection: close\r\n";
            out += "\r\n";
            if (!connection.writeAll(out))
                break;
            // These responses carry no body. The headers of a HEAD response, length included, are
            // still those a GET would get.
            if (head_ || status == 204 || status == 304)
                continue;

            // The body, piece by piece, with throttle, stall and drop.
            const size_t piece = std::max<size_t>(1, response.chunkSize);
            const auto began = std::chrono::steady_clock::now();
            uint64_t sent = 0;
            bool stalled = false;
            bool ok = true;
            std::string chunk;
            for (;;) {
                if (m_stopping) {
                    ok = false;
                    break;
                }
                // The next offset at which something happens, counted in body bytes sent by this
                // response, not from the start of the resource. With a stall at 1000, a drop at
                // 3000 and pieces of 4096, it sends 1000 bytes, waits at the gate, sends 2000 more
                // and drops.
                uint64_t limit = UINT64_MAX;
                if (response.stallAfter && !stalled)
                    limit = std::min(limit, *response.stallAfter);
                if (response.dropAfter)
                    limit = std::min(limit, *response.dropAfter);
                if (sent >= limit) {
                    // Checked before the stall, so with both at the same offset the connection is
                    // dropped without waiting.
                    if (response.dropAfter && sent >= *response.dropAfter) {
                        ok = false;
                        break;
                    }
                    // Set so that the stall happens once per response; after the gate opens, its
                    // offset no longer limits the pieces.
                    stalled = true;
                    if (!waitGate(kMaxStallMs)) {
                        ok = false;
                        break;
                    }
                    continue;
                }
                size_t want = static_cast<size_t>(std::min<uint64_t>(piece, limit - sent));
                if (streamed) {
                    if (chunk.empty()) {
                        // False ends the body, and text handed over together with it is not sent.
                        // True with an empty chunk means nothing yet, and the producer is asked
                        // again at once.
                        if (!response.producer(chunk))
                            break;
                        if (chunk.empty())
                            continue;
                    }
                    want = std::min(want, chunk.size());
                } else {
                    if (sent >= length)
                        break;
                    want = static_cast<size_t>(std::min<uint64_t>(want, length - sent));
                    if (response.patternSize && !response.gzip)
                        chunk = Pattern(start + sent, want);
                    else
                        chunk.assign(body, static_cast<size_t>(start + sent), want);
                }
                if (chunked) {
                    char line[32];
                    // want is at least 1 here, which matters because a chunk of size 0 would tell
                    // the client that the body is over. 4096 bytes are announced as "1000".
                    std::snprintf(line, sizeof(line), "%zx\r\n", want);
                    ok = connection.writeAll(line) && connection.writeAll(chunk.data(), want)
                        && connection.writeAll("\r\n");
                } else {
                    ok = connection.writeAll(chunk.data(), want);
                }
                if (!ok)
                    break;
                // What is left of a producer's chunk waits for the next round, and the producer is
                // asked again only when it is used up.
                chunk.erase(0, want);
                if (!streamed)
                    chunk.clear();
                sent += want;
                if (response.throttleBytesPerSecond > 0) {
                    // The due time is worked out from the start of the body, so delays in single
                    // writes do not add up: at 32768 bytes per second, 65536 bytes are due after 2
                    // seconds. Sleeping in steps of at most 20 ms keeps stop() from waiting long.
                    auto due
                        = began + std::chrono::microseconds(sent * 1000000 / response.throttleBytesPerSecond);
                    while (!m_stopping && std::chrono::steady_clock::now() < due)
                        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
                }
            }
            // Leaves without the final chunk, so the client sees a body that was cut off and not a
            // complete one.
            if (!ok)
                break;
            if (chunked && !connection.writeAll("0\r\n\r\n"))
                break;
        }
    }
    // Removing and closing happen under one lock. Otherwise stop() could shut down a number that
    // the system had already given to another descriptor.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openFds.erase(std::remove(m_openFds.begin(), m_openFds.end(), fd), m_openFds.end());
    close(fd);
}
