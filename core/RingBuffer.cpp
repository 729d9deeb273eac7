#include "core/RingBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

// Layout in circular order: the back buffer from m_backPos to m_readPos, the
// unread data from m_readPos to m_writePos, free space from m_writePos round
// to m_backPos. The back area is reserved whether or not it is filled, so a
// write never overwrites kept back bytes.

RingBuffer::RingBuffer(size_t size, size_t backSize)
    : m_storage(new char[size + backSize]())
    , m_capacity(size + backSize)
    , m_backSize(backSize)
    , m_freeSize(size)
{
}

RingBuffer::~RingBuffer()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_storage.reset();
}

size_t RingBuffer::linearFreeSize() const
{
    if (m_writePos > m_readPos || (m_writePos == m_readPos && m_freeSize != 0)) {
        return m_capacity - m_writePos;
    }
    return m_readPos - m_writePos;
}

size_t RingBuffer::linearDataSize() const
{
    if (m_readPos > m_writePos || (m_readPos == m_writePos && m_dataSize != 0)) {
        return m_capacity - m_readPos;
    }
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
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (n > m_freeSize) {
        return false;
    }
    // n <= free size keeps every piece inside the free space, even where a
    // linear run would reach into the back area.
    while (n > 0) {
        const size_t piece = std::min(n, linearFreeSize());
        std::memcpy(m_storage.get() + m_writePos, src, piece);
        addBytes(piece);
        src += piece;
        n -= piece;
    }
    return true;
}

bool RingBuffer::read(char* dst, size_t n)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (n > m_dataSize) {
        return false;
    }
    while (n > 0) {
        const size_t piece = std::min(n, linearDataSize());
        std::memcpy(dst, m_storage.get() + m_readPos, piece);
        m_offset += piece;
        removeBytes(piece);
        dst += piece;
        n -= piece;
    }
    return true;
}

void RingBuffer::skip(size_t n)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (containsOffset(offset)) {
        skip(static_cast<size_t>(offset - m_offset));
        return true;
    }
    if (backBufferContainsOffset(offset)) {
        return skipBack(static_cast<size_t>(m_offset - offset));
    }
    return false;
}

bool RingBuffer::containsOffset(uint64_t offset)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_offset <= offset && offset - m_offset < m_dataSize;
}

bool RingBuffer::backBufferContainsOffset(uint64_t offset)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return offset < m_offset && m_offset - offset <= m_backDataSize;
}

void RingBuffer::clear(uint64_t offset)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_readPos = 0;
    m_writePos = 0;
    m_backPos = 0;
    m_dataSize = 0;
    m_backDataSize = 0;
    m_freeSize = m_capacity - m_backSize;
    m_offset = offset;
}

void RingBuffer::resize(size_t newDataSize)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Only the growing buffer of a network transfer is resized; it has no back area.
    if (m_backSize != 0 || newDataSize <= m_dataSize) {
        return;
    }
    // A failed allocation leaves the buffer as it was; the caller sees no new room.
    std::unique_ptr<char[]> storage(new (std::nothrow) char[newDataSize]());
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
}

uint64_t RingBuffer::offset()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_offset;
}

uint64_t RingBuffer::endOffset()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_offset + m_dataSize;
}

size_t RingBuffer::dataSize()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_dataSize;
}

size_t RingBuffer::freeSize()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_freeSize;
}

size_t RingBuffer::maxDataSize()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_capacity - m_backSize;
}

bool RingBuffer::full()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_freeSize == 0;
}

size_t RingBuffer::backDataSize()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_backDataSize;
}
