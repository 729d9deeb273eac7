/*
 * Checks a byte queue that also keeps some bytes already read, so that a reader can step back. The
 * first constructor argument limits the unread bytes, the second the kept ones, and offsets count
 * bytes along the whole stream, not places in the storage. Small tests walk through the edges with
 * fixed sizes, then a random run compares each step with a model made of two deques. The last
 * tests put a producer and a consumer on separate threads and check how waits end.
 */
#include "core/RingBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Cycles through 26 characters from first on: Bytes(10, 'A') is "ABCDEFGHIJ", and Bytes(28) runs
// to 'z' and ends in "ab".
std::string Bytes(size_t n, char first = 'a')
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<char>(first + static_cast<char>(i % 26));
    }
    return s;
}

// Turns a refused read into a text that no test expects, so it shows up as a plain mismatch in
// EXPECT_EQ.
std::string Read(RingBuffer& buffer, size_t n)
{
    std::string out(n, '\0');
    if (!buffer.read(out.data(), n)) {
        return "<failed>";
    }
    return out;
}

} // namespace

TEST(RingBuffer, AllOrNothingWriteAndRead)
{
    RingBuffer buffer(8, 0);
    EXPECT_TRUE(buffer.write("abcdefgh", 8));
    EXPECT_TRUE(buffer.full());
    EXPECT_FALSE(buffer.write("i", 1));
    char out[9] = {};
    EXPECT_FALSE(buffer.read(out, 9));
    // The refused read of 9 took nothing: all 8 bytes are still unread.
    EXPECT_EQ(buffer.dataSize(), 8u);
    EXPECT_TRUE(buffer.read(out, 0));
    EXPECT_EQ(Read(buffer, 8), "abcdefgh");
    EXPECT_EQ(buffer.offset(), 8u);
    EXPECT_EQ(buffer.freeSize(), 8u);
}

TEST(RingBuffer, WrapsAroundTheEnd)
{
    RingBuffer buffer(8, 0);
    ASSERT_TRUE(buffer.write("12345", 5));
    EXPECT_EQ(Read(buffer, 5), "12345");
    ASSERT_TRUE(buffer.write("abcdef", 6));
    // 5 bytes were read and 6 are unread, so the end is 5 + 6 = 11, past the capacity of 8;
    // offsets do not wrap with the storage.
    EXPECT_EQ(buffer.endOffset(), 11u);
    EXPECT_EQ(Read(buffer, 6), "abcdef");
}

TEST(RingBuffer, BackBufferServesShortBackwardSeeks)
{
    RingBuffer buffer(8, 4);
    ASSERT_TRUE(buffer.write("abcdefgh", 8));
    EXPECT_EQ(Read(buffer, 6), "abcdef");
    // Of the 6 bytes read, only the last 4, "cdef", are kept. They do not count against the free
    // space, which is 8 - 2 = 6.
    EXPECT_EQ(buffer.backDataSize(), 4u);
    EXPECT_EQ(buffer.freeSize(), 6u);
    // One byte further back than is kept. The refused seek must leave the offset at 6, since the
    // next one starts from there and lands on 2.
    EXPECT_FALSE(buffer.seek(buffer.offset() - 5));
    EXPECT_TRUE(buffer.seek(buffer.offset() - 4));
    EXPECT_EQ(buffer.offset(), 2u);
    EXPECT_EQ(Read(buffer, 4), "cdef");
    EXPECT_EQ(Read(buffer, 2), "gh");
    EXPECT_EQ(buffer.maxDataSize(), 8u);
}

TEST(RingBuffer, BackwardSeekOnAFullBufferOverfillsIt)
{
    RingBuffer buffer(8, 4);
    ASSERT_TRUE(buffer.write("abcd", 4));
    EXPECT_EQ(Read(buffer, 4), "abcd");
    ASSERT_TRUE(buffer.write("efghijkl", 8));
    ASSERT_TRUE(buffer.skipBack(4));
    // Stepping back turns the 4 kept bytes into unread ones, 4 + 8 = 12, above the limit of 8.
    // Free space then stays at 0 rather than going negative, and writes fail until reading brings
    // the count below 8: after 5 bytes 7 are left, so 1 is free.
    EXPECT_EQ(buffer.dataSize(), 12u);
    EXPECT_EQ(buffer.freeSize(), 0u);
    EXPECT_FALSE(buffer.write("z", 1));
    EXPECT_EQ(Read(buffer, 5), "abcde");
    EXPECT_EQ(buffer.freeSize(), 1u);
    EXPECT_EQ(Read(buffer, 7), "fghijkl");
}

TEST(RingBuffer, SeekSkipClearAndOffsets)
{
    RingBuffer empty(8, 4);
    // A seek target must be the offset of a byte that is held, so even the current offset is
    // refused when nothing is unread.
    EXPECT_FALSE(empty.seek(0));

    RingBuffer buffer(8, 4);
    ASSERT_TRUE(buffer.write("abcdef", 6));
    EXPECT_TRUE(buffer.seek(buffer.offset()));
    EXPECT_FALSE(buffer.seek(buffer.endOffset()));
    EXPECT_TRUE(buffer.containsOffset(5));
    EXPECT_FALSE(buffer.containsOffset(6));
    // Moves bytes 0 to 2 into the back buffer; byte 3 is now the first unread one and so does not
    // belong to it.
    EXPECT_TRUE(buffer.seek(3));
    EXPECT_TRUE(buffer.backBufferContainsOffset(0));
    EXPECT_FALSE(buffer.backBufferContainsOffset(3));
    EXPECT_EQ(Read(buffer, 1), "d");

    // Stops at the end of the data: from offset 4 only 2 bytes can be skipped. The skipped bytes
    // go into the back buffer as read ones do.
    buffer.skip(100);
    EXPECT_EQ(buffer.offset(), 6u);
    EXPECT_EQ(buffer.dataSize(), 0u);
    EXPECT_EQ(buffer.backDataSize(), 4u);

    // Drops unread and kept bytes alike and restarts the count at 1000, so 999 is out of reach
    // although it is just one step back.
    buffer.clear(1000);
    EXPECT_EQ(buffer.offset(), 1000u);
    EXPECT_EQ(buffer.dataSize(), 0u);
    EXPECT_EQ(buffer.backDataSize(), 0u);
    EXPECT_EQ(buffer.freeSize(), 8u);
    EXPECT_FALSE(buffer.seek(999));
    ASSERT_TRUE(buffer.write("xy", 2));
    EXPECT_TRUE(buffer.containsOffset(1001));
    EXPECT_EQ(Read(buffer, 2), "xy");
}

TEST(RingBuffer, ResizeKeepsWrappedDataAndOffset)
{
    RingBuffer buffer(12, 0);
    const std::string first = Bytes(8);
    ASSERT_TRUE(buffer.write(first.data(), 8));
    EXPECT_EQ(Read(buffer, 8), first);
    const std::string data = Bytes(10, 'A');
    ASSERT_TRUE(buffer.write(data.data(), 10)); // wraps: 4 bytes at the end, 6 at the start
    buffer.resize(32);
    EXPECT_EQ(buffer.maxDataSize(), 32u);
    EXPECT_EQ(buffer.freeSize(), 22u);
    EXPECT_EQ(buffer.offset(), 8u);
    const std::string more = Bytes(20, 'a');
    ASSERT_TRUE(buffer.write(more.data(), 20));
    EXPECT_EQ(Read(buffer, 30), data + more);

    RingBuffer withBack(8, 4);
    ASSERT_TRUE(withBack.write("abc", 3));
    // With a back buffer the size stays at 8, whatever is asked for. The call with 2, less than
    // the 3 bytes held, must not lose data either.
    withBack.resize(64);
    EXPECT_EQ(withBack.maxDataSize(), 8u);
    withBack.resize(2);
    EXPECT_EQ(Read(withBack, 3), "abc");
}

// A plain model of the buffer: unread bytes, kept back bytes and the offset.
TEST(RingBuffer, MatchesASimpleModelUnderRandomOperations)
{
    for (const size_t backSize : {size_t(0), size_t(5), size_t(16)}) {
        // The random lengths go up to 29, so writes of more than the whole size occur and the
        // refusals are tested too.
        size_t size = 23;
        RingBuffer buffer(size, backSize);
        std::deque<char> unread;
        std::deque<char> back;
        uint64_t offset = 0;
        std::mt19937 random(static_cast<unsigned>(backSize) + 1);
        char next = 0;

        // Moves n bytes from unread to back and drops the oldest beyond backSize; with a backSize
        // of 0 each byte is dropped at once. The caller must make sure that n bytes are unread.
        auto consume = [&](size_t n) {
            for (size_t i = 0; i < n; ++i) {
                back.push_back(unread.front());
                unread.pop_front();
                if (back.size() > backSize) {
                    back.pop_front();
                }
            }
            offset += n;
        };
        // Takes the newest kept byte first, which restores the order: with "cdef" kept and "gh"
        // unread, rewind(2) leaves "cd" and "efgh". The caller must make sure that n bytes are
        // kept.
        auto rewind = [&](size_t n) {
            for (size_t i = 0; i < n; ++i) {
                unread.push_front(back.back());
                back.pop_back();
            }
            offset -= n;
        };

        for (int step = 0; step < 20000; ++step) {
            const size_t n = random() % 30;
            // Rewinding can leave more unread bytes than size; the min keeps the unsigned
            // subtraction from wrapping, so 30 unread of 23 gives 0 free.
            const size_t freeSize = size - std::min(unread.size(), size);
            switch (random() % 6) {
            case 0:
            case 1: {
                std::string data;
                for (size_t i = 0; i < n; ++i) {
                    data += next++;
                }
                const bool expected = n <= freeSize;
                ASSERT_EQ(buffer.write(data.data(), n), expected) << step;
                if (expected) {
                    unread.insert(unread.end(), data.begin(), data.end());
                }
                break;
            }
            case 2: {
                std::string out(n, '\0');
                const bool expected = n <= unread.size();
                ASSERT_EQ(buffer.read(out.data(), n), expected) << step;
                if (expected) {
                    ASSERT_EQ(out, std::string(unread.begin(), unread.begin() + static_cast<long>(n)))
                        << step;
                    consume(n);
                }
                break;
            }
            case 3:
                buffer.skip(n);
                consume(std::min(n, unread.size()));
                break;
            case 4: {
                const bool expected = n <= back.size();
                ASSERT_EQ(buffer.skipBack(n), expected) << step;
                if (expected) {
                    rewind(n);
                }
                break;
            }
            case 5: {
                // Aims from 15 bytes before the offset to 14 after it. Near the start the unsigned
                // sum wraps: offset 3 with n = 0 gives a huge target that is neither forward nor
                // backward, so the seek is expected to fail.
                const uint64_t target = offset + n - 15;
                const bool forward = target >= offset && target < offset + unread.size();
                const bool backward = target < offset && offset - target <= back.size();
                ASSERT_EQ(buffer.seek(target), forward || backward) << step;
                if (forward) {
                    consume(static_cast<size_t>(target - offset));
                } else if (backward) {
                    rewind(static_cast<size_t>(offset - target));
                }
                break;
            }
            }
            ASSERT_EQ(buffer.offset(), offset) << step;
            ASSERT_EQ(buffer.dataSize(), unread.size()) << step;
            ASSERT_EQ(buffer.backDataSize(), back.size()) << step;
            ASSERT_EQ(buffer.freeSize(), size - std::min(unread.size(), size)) << step;
            // Only a buffer without back bytes changes its size, so the others are left out. The
            // size grows by one every 1000 steps, with whatever data is held at that moment, and
            // the model's size grows along.
            if (backSize == 0 && step % 1000 == 999) {
                buffer.resize(++size);
                ASSERT_EQ(buffer.maxDataSize(), size);
            }
        }
    }
}

// One producer and one consumer on their own threads, copying at the same
// time; the consumer also steps back into the back buffer now and then.
TEST(RingBuffer, AProducerAndAConsumerCopyAtTheSameTime)
{
    constexpr size_t kSize = 65536;
    constexpr size_t kBack = 8192;
    constexpr uint64_t kTotal = 8u << 20;
    RingBuffer buffer(kSize, kBack);
    // The byte follows from its offset alone, so the consumer can check any piece, also after a
    // step back, without sharing data with the producer. The second term breaks the 256-byte
    // period of the first: offset 0 gives 0, offset 256 gives 1.
    auto byteAt = [](uint64_t offset) { return static_cast<char>((offset * 7 + offset / 251) & 0xff); };

    std::thread producer([&] {
        std::mt19937 random(1);
        std::vector<char> piece(20000);
        uint64_t written = 0;
        while (written < kTotal) {
            const size_t n = std::min<uint64_t>(1 + random() % piece.size(), kTotal - written);
            for (size_t i = 0; i < n; ++i)
                piece[i] = byteAt(written + i);
            // A refused write stores nothing, so the same piece can be offered again whole. The
            // result of the wait does not matter, as the loop tries the write anyway.
            while (!buffer.write(piece.data(), n))
                buffer.waitForSpace(n, 100);
            written += n;
        }
    });

    std::mt19937 random(2);
    // The piece sizes must let one side always move on: with fewer than 30000 bytes unread, more
    // than 35536 of the 65536 are free, enough for the producer's 20000.
    std::vector<char> piece(30000);
    uint64_t position = 0;
    bool ok = true;
    while (position < kTotal && ok) {
        if (random() % 8 == 0 && buffer.backDataSize() > 0) {
            // The check above keeps this from dividing by zero. The step is from 1 to all kept
            // bytes, and it must succeed even while the producer is writing.
            const size_t back = 1 + random() % buffer.backDataSize();
            ASSERT_TRUE(buffer.skipBack(back));
            position -= back;
        }
        const size_t n = std::min<uint64_t>(1 + random() % piece.size(), kTotal - position);
        if (!buffer.read(piece.data(), n)) {
            buffer.waitForData(n, 100);
            continue;
        }
        for (size_t i = 0; i < n && ok; ++i)
            ok = piece[i] == byteAt(position + i);
        ASSERT_TRUE(ok) << "at " << position;
        position += n;
        ASSERT_EQ(buffer.offset(), position);
    }
    producer.join();
    EXPECT_EQ(buffer.dataSize(), 0u);
}

TEST(RingBuffer, WaitsEndWithDataSpaceOrAWakeUp)
{
    RingBuffer buffer(8, 0);
    // With a timeout of 0 the wait just reports the present state.
    EXPECT_FALSE(buffer.waitForData(1, 0));
    EXPECT_TRUE(buffer.waitForSpace(8, 0));
    std::thread writer([&] { buffer.write("abcd", 4); });
    EXPECT_TRUE(buffer.waitForData(4, 60000));
    writer.join();
    // Nothing makes room for 5 more: only a wake-up ends this wait, which
    // would otherwise outlast the test's time limit.
    std::atomic<bool> done {false};
    // Wakes again and again because a single wake-up could come before the main thread has started
    // to wait. With 4 of 8 bytes unread the 5 asked for cannot fit, so the woken wait returns
    // false.
    std::thread waker([&] {
        while (!done) {
            buffer.wakeWaiters();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_FALSE(buffer.waitForSpace(5, 600000));
    done = true;
    waker.join();
}
