#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// A byte queue that knows the stream offset of its next unread byte and can
// keep the most recently read bytes (the back buffer) for short backward
// seeks. Every public operation takes the buffer's own lock, so one thread may
// write while another reads. Writes and reads are all or nothing.
class RingBuffer {
public:
    // size: the most unread bytes it holds; backSize: the most read bytes kept
    // behind the read position (0 for none).
    explicit RingBuffer(size_t size, size_t backSize = 0);
    ~RingBuffer();
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // False, writing nothing, when n is above freeSize().
    bool write(const char* src, size_t n);
    // False, reading nothing, when n is above dataSize(). Read bytes enter the back buffer.
    bool read(char* dst, size_t n);
    // Drops up to n unread bytes as if they had been read.
    void skip(size_t n);
    // Makes the last n read bytes unread again; false when fewer are kept.
    bool skipBack(size_t n);
    // Moves to a stream offset inside the unread data or the back buffer.
    bool seek(uint64_t offset);
    bool containsOffset(uint64_t offset);
    bool backBufferContainsOffset(uint64_t offset);
    // Empties the buffer (back buffer included) and restarts it at a stream offset.
    void clear(uint64_t offset = 0);
    // Grows a buffer made without back buffer, keeping its unread bytes and offset.
    // Refused (nothing changes) for a buffer with a back buffer or a size not above
    // the unread count.
    void resize(size_t newDataSize);

    uint64_t offset();
    uint64_t endOffset();
    size_t dataSize();
    size_t freeSize();
    size_t maxDataSize();
    bool full();
    size_t backDataSize();

private:
    // The helpers below run under the caller's lock.
    size_t linearFreeSize() const;
    size_t linearDataSize() const;
    void addBytes(size_t n);
    void removeBytes(size_t n);
    void addBytesBack(size_t n);
    void updateFreeSize();

    std::unique_ptr<char[]> m_storage;
    size_t m_readPos = 0;
    size_t m_writePos = 0;
    size_t m_backPos = 0;
    size_t m_capacity = 0;
    size_t m_backSize = 0;
    size_t m_freeSize = 0;
    size_t m_dataSize = 0;
    size_t m_backDataSize = 0;
    uint64_t m_offset = 0;
    std::recursive_mutex m_mutex;
};
