#pragma once

#include "http/HttpReadableWait.h"
#include "http/HttpRequestParser.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

class AsioEventLoop;
class HttpServer;
class HttpServerResponse;

// One client socket: reads and parses requests one at a time, writes the
// current response without blocking, and keeps one idle timer. Lives on the
// server thread; other threads only ever hold a reference to it. For the
// server's own files: no header outside this folder includes this one.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(std::shared_ptr<AsioEventLoop> loop, boost::asio::ip::tcp::socket socket,
        HttpServer* server, std::chrono::milliseconds idleTimeout);
    ~HttpConnection();

    void start();
    // Closes the socket now; an unfinished response is aborted.
    void close();

private:
    friend class HttpServerResponse;

    void doRead();
    // The readable wait ended: read what arrived.
    static void ReadableReady(
        const std::shared_ptr<HttpConnection>& connection, const boost::system::error_code& ec);
    void onRead(const boost::system::error_code& ec, size_t n);
    void processInput();
    void dispatch();
    void rejectRequest(HttpRequestParser::Status status);

    // Output: the buffered bytes go out first, in order.
    void append(std::string_view data);
    // Appends the texts as one, in one piece when they are small together.
    void append(std::initializer_list<std::string_view> texts);
    // The piece that size more bytes (less than a piece) go into.
    std::string& smallPiece(size_t size);
    bool hasPendingOutput() const { return m_pending > 0; }
    size_t pendingBytes() const { return m_pending; }
    // Writes what the socket takes now; false once the connection failed.
    bool flush();
    // The socket has taken n bytes from the front of the output.
    void consumeOutput(size_t n);
    // Brings the connection's share of HttpOutputBudget up to date.
    void account();
    // Writes as much of the data as the socket takes now, without buffering.
    size_t writeDirect(const char* data, size_t size);
    void waitWritable();
    void onWritableReady();
    // Asks for a close on a later turn of the loop, so no handler runs inside
    // the write that failed.
    void deferClose();
    void responseFinished(bool keepAlive);

    void touch();
    void updateTimer();
    bool timerActive() const;
    void onTimer(const boost::system::error_code& ec);

    std::shared_ptr<AsioEventLoop> m_loop; // first: destroyed after the socket and timer
    boost::asio::ip::tcp::socket m_socket;
    HttpReadableWait m_readableWait;
    boost::asio::steady_timer m_timer;
    HttpServer* m_server; // valid while the connection is open (stop closes it first)
    std::chrono::milliseconds m_idleTimeout;
    std::chrono::nanoseconds m_idleSpan; // from a touch to the deadline (see touch())
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_remoteAddress;
    HttpRequestParser m_parser;
    std::string m_input;
    std::array<char, 16384> m_readBuffer {};
    std::deque<std::string> m_output; // the pieces waiting, in order
    std::string m_spare; // an emptied small piece, for the next one (see append())
    size_t m_outputSent = 0; // of the front piece
    size_t m_pending = 0; // bytes of m_output not yet sent
    size_t m_accounted = 0; // this connection's share of HttpOutputBudget
    std::shared_ptr<HttpServerResponse> m_current; // the response being answered
    bool m_reading = false; // a read or the readable wait is queued
    bool m_drained = false; // the last read left nothing in the kernel's buffer
    bool m_processing = false; // processInput() runs
    bool m_writeWaiting = false;
    bool m_timerWaiting = false;
    bool m_closeAfterFlush = false;
    bool m_closed = false;
};
