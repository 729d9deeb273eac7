#pragma once

#include "core/Mutex.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// A byte queue that knows the stream offset of its next unread byte and can
// keep the most recently read bytes (the back buffer) for short backward
// seeks. Every public operation takes the buffer's own lock, so one thread may
// write while another reads. Writes and reads are all or nothing.
//
// A write copies into free space and a read out of unread data with the lock
// let go, so a producer and a consumer copy at the same time; writes among
// themselves, reads among themselves, and the operations that move the
// layout (clear, resize, skip, seek) wait for the copies they could disturb.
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

    // Wait up to ms for at least n unread bytes (waitForData) or n bytes of
    // free space (waitForSpace), or until wakeWaiters(); true when there.
    bool waitForData(size_t n, int ms);
    bool waitForSpace(size_t n, int ms);
    // Ends every wait in progress.
    void wakeWaiters();

    // offset(), dataSize() and maxDataSize() read together, under one lock.
    struct State {
        uint64_t offset = 0;
        size_t dataSize = 0;
        size_t maxDataSize = 0;
        uint64_t endOffset() const { return offset + dataSize; }
    };
    State state();

    uint64_t offset();
    uint64_t endOffset();
    size_t dataSize();
    size_t freeSize();
    size_t maxDataSize();
    bool full();
    size_t backDataSize();

private:
    // The helpers below run under the caller's lock.
    size_t linearFreeSize() const REQUIRES(m_mutex);
    void skipLocked(size_t n) REQUIRES(m_mutex);
    bool skipBackLocked(size_t n) REQUIRES(m_mutex);
    bool containsOffsetLocked(uint64_t offset) const REQUIRES(m_mutex);
    bool backBufferContainsOffsetLocked(uint64_t offset) const REQUIRES(m_mutex);
    // What a wait waits for: unread bytes or free space.
    enum class Awaited { Data, Space };
    size_t availableLocked(Awaited what) const REQUIRES(m_mutex);
    // Waits until what is awaited reaches n, or a wake-up.
    bool waitFor(Awaited what, size_t n, int ms);
    // Until no write (and, with reads, no read) copies with the lock let go.
    void waitForCopies(UniqueLock<Mutex>& lock, bool reads, bool writes) REQUIRES(m_mutex);
    size_t linearDataSize() const REQUIRES(m_mutex);
    void addBytes(size_t n) REQUIRES(m_mutex);
    void removeBytes(size_t n) REQUIRES(m_mutex);
    void addBytesBack(size_t n) REQUIRES(m_mutex);
    void updateFreeSize() REQUIRES(m_mutex);

    // Zero-filled storage that costs no pages until it is used; a large one
    // goes back to the system when it is freed.
    class Block {
    public:
        explicit Block(size_t size);
        ~Block();
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        Block& operator=(Block&& other) noexcept;
        char* get() const { return m_data; }
        explicit operator bool() const { return m_data != nullptr; }
        void reset();

    private:
        char* m_data = nullptr;
        size_t m_size = 0;
        bool m_mapped = false;
    };
    Mutex m_mutex;
    ConditionVariable m_changed;
    Block m_storage GUARDED_BY(m_mutex);
    size_t m_readPos GUARDED_BY(m_mutex) = 0;
    size_t m_writePos GUARDED_BY(m_mutex) = 0;
    size_t m_backPos GUARDED_BY(m_mutex) = 0;
    size_t m_capacity GUARDED_BY(m_mutex) = 0;
    size_t m_backSize GUARDED_BY(m_mutex) = 0;
    size_t m_freeSize GUARDED_BY(m_mutex) = 0;
    size_t m_dataSize GUARDED_BY(m_mutex) = 0;
    size_t m_backDataSize GUARDED_BY(m_mutex) = 0;
    uint64_t m_offset GUARDED_BY(m_mutex) = 0;
    bool m_writing GUARDED_BY(m_mutex) = false; // a write copies with the lock let go
    bool m_reading GUARDED_BY(m_mutex) = false; // a read copies with the lock let go
    uint64_t m_wakeups GUARDED_BY(m_mutex) = 0; // counted by wakeWaiters()
};
