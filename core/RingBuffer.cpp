#include "core/RingBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

// Layout in circular order: the back buffer from m_backPos to m_readPos, the
// unread data from m_readPos to m_writePos, free space from m_writePos round
// to m_backPos. The back area is reserved whether or not it is filled, so a
// write never overwrites kept back bytes.
//
// Copies outside the lock stay safe because a write only ever touches free
// space and a read only unread bytes: a read in flight only moves the start
// of free space's far end (the back pointer) away from what a write fills, a
// write in flight only adds data behind what a read copies, and skipBack
// never moves the back pointer. Everything that re-lays the block waits.

namespace {

// From this size on a block is pages mapped for it alone. A reader's rings
// come and go with every item, on threads that come and go too: from the
// allocator they would leave holes in its per-thread arenas that it never
// gives back, and a long queue would keep growing the process.
constexpr size_t kMappedBlockSize = 64 * 1024;

} // namespace

RingBuffer::Block::Block(size_t size)
    : m_size(std::max<size_t>(size, 1))
{
    if (m_size >= kMappedBlockSize) {
        void* pages = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_data = pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
        m_mapped = true;
    } else {
        m_data = static_cast<char*>(std::calloc(m_size, 1));
    }
}

RingBuffer::Block::~Block()
{
    reset();
}

RingBuffer::Block& RingBuffer::Block::operator=(Block&& other) noexcept
{
    if (this != &other) {
        reset();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = other.m_size;
        m_mapped = other.m_mapped;
    }
    return *this;
}

void RingBuffer::Block::reset()
{
    if (m_data && m_mapped)
        ::munmap(m_data, m_size);
    else
        std::free(m_data);
    m_data = nullptr;
}

RingBuffer::RingBuffer(size_t size, size_t backSize)
    : m_storage(size + backSize)
    , m_capacity(size + backSize)
    , m_backSize(backSize)
    , m_freeSize(size)
{
    if (!m_storage)
        throw std::bad_alloc();
}

RingBuffer::~RingBuffer()
{
    UniqueLock<Mutex> lock(m_mutex);
    waitForCopies(lock, true, true);
    m_storage.reset();
}

void RingBuffer::waitForCopies(UniqueLock<Mutex>& lock, bool reads, bool writes)
{
    while ((reads && m_reading) || (writes && m_writing))
        m_changed.wait(lock);
}

size_t RingBuffer::linearFreeSize() const
{
    // Up to the end of the block when free space wraps round it, else up to
    // the read pointer; the total is bounded by the free size anyway.
    if (m_writePos > m_readPos || (m_writePos == m_readPos && m_freeSize != 0))
        return m_capacity - m_writePos;
    return m_readPos - m_writePos;
}

size_t RingBuffer::linearDataSize() const
{
    if (m_readPos > m_writePos || (m_readPos == m_writePos && m_dataSize != 0))
        return m_capacity - m_readPos;
    return m_writePos - m_readPos;
}

void RingBuffer::updateFreeSize()
{
    const size_t size = m_capacity - m_backSize;
    m_freeSize = size - std::min(m_dataSize, size);
}

void RingBuffer::addBytes(size_t n)
{
    m_writePos += n;
    if (m_writePos >= m_capacity) {
        m_writePos -= m_capacity;
    }
    m_dataSize += n;
    updateFreeSize();
}

void RingBuffer::removeBytes(size_t n)
{
    m_readPos += n;
    if (m_readPos >= m_capacity) {
        m_readPos -= m_capacity;
    }
    m_dataSize -= n;
    addBytesBack(n);
    updateFreeSize();
}

void RingBuffer::addBytesBack(size_t n)
{
    m_backDataSize += n;
    if (m_backDataSize > m_backSize) {
        m_backPos += m_backDataSize - m_backSize;
        if (m_backPos >= m_capacity) {
            m_backPos -= m_capacity;
        }
        m_backDataSize = m_backSize;
    }
}

bool RingBuffer::write(const char* src, size_t n)
{
    UniqueLock<Mutex> lock(m_mutex);
    waitForCopies(lock, false, true);
    if (n > m_freeSize) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    // At most two pieces: from the write pointer on, then from the start.
    const size_t first = std::min(n, linearFreeSize());
    const size_t second = n - first;
    char* block = m_storage.get();
    const size_t at = m_writePos;
    m_writing = true;
    lock.unlock();
    std::memcpy(block + at, src, first);
    if (second > 0) {
        std::memcpy(block, src + first, second);
    }
    lock.lock();
    m_writing = false;
    addBytes(n);
    lock.unlock();
    m_changed.notify_all();
    return true;
}

bool RingBuffer::read(char* dst, size_t n)
{
    UniqueLock<Mutex> lock(m_mutex);
    waitForCopies(lock, true, false);
    if (n > m_dataSize) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    const size_t first = std::min(n, linearDataSize());
    const size_t second = n - first;
    const char* block = m_storage.get();
    const size_t at = m_readPos;
    m_reading = true;
    lock.unlock();
    std::memcpy(dst, block + at, first);
    if (second > 0) {
        std::memcpy(dst + first, block, second);
    }
    lock.lock();
    m_reading = false;
    m_offset += n;
    // removeBytes wraps at the block's end, so both pieces go in one step.
    removeBytes(n);
    lock.unlock();
    m_changed.notify_all();
    return true;
}

void RingBuffer::skip(size_t n)
{
    UniqueLock<Mutex> lock(m_mutex);
    waitForCopies(lock, true, false);
    skipLocked(n);
    lock.unlock();
    m_changed.notify_all();
}

void RingBuffer::skipLocked(size_t n)
{
    n = std::min(n, m_dataSize);
    m_offset += n;
    while (n > 0) {
        const size_t piece = std::min(n, linearDataSize());
        removeBytes(piece);
        n -= piece;
    }
}

bool RingBuffer::skipBack(size_t n)
{
    UniqueLock<Mutex> lock(m_mutex);
    waitForCopies(lock, true, false);
    return skipBackLocked(n);
}

bool RingBuffer::skipBackLocked(size_t n)
{
    if (n > m_backDataSize) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    m_offset -= n;
    m_readPos = m_readPos >= n ? m_readPos - n : m_readPos + m_capacity - n;
    m_dataSize += n;
    m_backDataSize -= n;
    updateFreeSize();
    return true;
}

bool RingBuffer::seek(uint64_t offset)
{
    UniqueLock<Mutex> lock(m_mutex);
    waitForCopies(lock, true, false);
    bool moved = false;
    if (containsOffsetLocked(offset)) {
        skipLocked(static_cast<size_t>(offset - m_offset));
        moved = true;
    } else if (backBufferContainsOffsetLocked(offset)) {
        moved = skipBackLocked(static_cast<size_t>(m_offset - offset));
    }
    lock.unlock();
    if (moved)
        m_changed.notify_all();
    return moved;
}

bool RingBuffer::containsOffset(uint64_t offset)
{
    LockGuard<Mutex> lock(m_mutex);
    return containsOffsetLocked(offset);
}

bool RingBuffer::containsOffsetLocked(uint64_t offset) const
{
    return m_offset <= offset && offset - m_offset < m_dataSize;
}

bool RingBuffer::backBufferContainsOffset(uint64_t offset)
{
    LockGuard<Mutex> lock(m_mutex);
    return backBufferContainsOffsetLocked(offset);
}

bool RingBuffer::backBufferContainsOffsetLocked(uint64_t offset) const
{
    return offset < m_offset && m_offset - offset <= m_backDataSize;
}

void RingBuffer::clear(uint64_t offset)
{
    UniqueLock<Mutex> lock(m_mutex);
    waitForCopies(lock, true, true);
    m_readPos = 0;
    m_writePos = 0;
    m_backPos = 0;
    m_dataSize = 0;
    m_backDataSize = 0;
    m_freeSize = m_capacity - m_backSize;
    m_offset = offset;
    lock.unlock();
    m_changed.notify_all();
}

void RingBuffer::resize(size_t newDataSize)
{
    UniqueLock<Mutex> lock(m_mutex);
    waitForCopies(lock, true, true);
    // Only the growing buffer of a network transfer is resized; it has no back area.
    if (m_backSize != 0 || newDataSize <= m_dataSize) {
        return;
    }
    // A failed allocation leaves the buffer as it was; the caller sees no new room.
    Block storage(newDataSize);
    if (!storage) {
        return;
    }
    size_t copied = 0;
    while (copied < m_dataSize) {
        const size_t position = (m_readPos + copied) % m_capacity;
        const size_t piece = std::min(m_dataSize - copied, m_capacity - position);
        std::memcpy(storage.get() + copied, m_storage.get() + position, piece);
        copied += piece;
    }
    m_storage = std::move(storage);
    m_capacity = newDataSize;
    m_readPos = 0;
    m_backPos = 0;
    m_writePos = m_dataSize;
    m_backDataSize = 0;
    updateFreeSize();
    lock.unlock();
    m_changed.notify_all();
}

size_t RingBuffer::availableLocked(Awaited what) const
{
    return what == Awaited::Data ? m_dataSize : m_freeSize;
}

bool RingBuffer::waitFor(Awaited what, size_t n, int ms)
{
    UniqueLock<Mutex> lock(m_mutex);
    const uint64_t wakeups = m_wakeups;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ms));
    while (availableLocked(what) < n && m_wakeups == wakeups) {
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
    return availableLocked(what) >= n;
}

bool RingBuffer::waitForData(size_t n, int ms)
{
    return waitFor(Awaited::Data, n, ms);
}

bool RingBuffer::waitForSpace(size_t n, int ms)
{
    return waitFor(Awaited::Space, n, ms);
}

void RingBuffer::wakeWaiters()
{
    {
        LockGuard<Mutex> lock(m_mutex);
        ++m_wakeups;
    }
    m_changed.notify_all();
}

RingBuffer::State RingBuffer::state()
{
    LockGuard<Mutex> lock(m_mutex);
    return {m_offset, m_dataSize, m_capacity - m_backSize};
}

uint64_t RingBuffer::offset()
{
    LockGuard<Mutex> lock(m_mutex);
    return m_offset;
}

uint64_t RingBuffer::endOffset()
{
    LockGuard<Mutex> lock(m_mutex);
    return m_offset + m_dataSize;
}

size_t RingBuffer::dataSize()
{
    LockGuard<Mutex> lock(m_mutex);
    return m_dataSize;
}

size_t RingBuffer::freeSize()
{
    LockGuard<Mutex> lock(m_mutex);
    return m_freeSize;
}

size_t RingBuffer::maxDataSize()
{
    LockGuard<Mutex> lock(m_mutex);
    return m_capacity - m_backSize;
}

bool RingBuffer::full()
{
    LockGuard<Mutex> lock(m_mutex);
    return m_freeSize == 0;
}

size_t RingBuffer::backDataSize()
{
    LockGuard<Mutex> lock(m_mutex);
    return m_backDataSize;
}
