// Items that leave the queue while they open: whatever the open made (its
// decoder channel, the file it reads) goes with them, whichever of the open
// and the close comes last.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them).

#include "platform/audio/bass.h"
#include "tests/player/PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

size_t OpenDescriptors()
{
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// What the descriptors are open on, for the failure message.
std::string DescriptorTargets()
{
    std::string targets;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        targets += ' ';
        targets += std::filesystem::read_symlink(it->path(), ignored).string();
    }
    return targets;
}

DWORD LiveHandles()
{
    return BASS_GetConfig(BASS_CONFIG_HANDLES);
}

class PlayerClose : public PlaybackTest {
protected:
    // One item opened and stopped first: the mixer pipeline and the threads
    // of the first enqueue exist before the counts are taken.
    void warmUp()
    {
        player().enqueue(countingItem("warm", 0, 44100), false);
        ASSERT_TRUE(LogCapture::WaitFor("BASS: Opened stream warm"));
        player().stop();
        // Its fade ends on a pool job, which closes it.
        ASSERT_TRUE(LogCapture::WaitFor("BASS: Closing stream warm."));
        ASSERT_TRUE(DrainWorkerPool());
        m_descriptors = OpenDescriptors();
        m_handles = LiveHandles();
    }

    // Waits (bounded) until the queue is empty, no pool job is left and the
    // counts are back to those after the warm-up: fades of stopped items end
    // on the pool.
    void expectNothingLeaked(const char* what)
    {
        const bool back = WaitUntil(
            [&] {
                return player().queue().empty() && DrainWorkerPool(2000) && OpenDescriptors() <= m_descriptors
                    && LiveHandles() <= m_handles;
            },
            20000);
        EXPECT_TRUE(back) << what << ": " << OpenDescriptors() << " descriptors (" << m_descriptors
                          << " before), " << LiveHandles() << " audio handles (" << m_handles
                          << " before); open:" << DescriptorTargets();
    }

    size_t m_descriptors = 0;
    DWORD m_handles = 0;
};

TEST_F(PlayerClose, StoppingWhileTheItemsOpenLeavesNothingOpen)
{
    warmUp();
    const auto a = countingItem("a", 0, 44100);
    const auto b = countingItem("b", 0, 44100);
    for (int round = 0; round < 20; ++round) {
        LogCapture::Clear();
        player().enqueue(a, false);
        player().enqueue(b, false);
        // Odd rounds leave once the open has begun, even rounds at once.
        if (round % 2 == 1)
            LogCapture::WaitFor("BASS: Opening stream a.", 2000);
        player().stop();
    }
    expectNothingLeaked("enqueue two then stop");
}

TEST_F(PlayerClose, RemovingBothItemsWhileTheyOpenLeavesNothingOpen)
{
    warmUp();
    const auto a = countingItem("a", 0, 44100);
    const auto b = countingItem("b", 0, 44100);
    for (int round = 0; round < 20; ++round) {
        LogCapture::Clear();
        player().enqueue(a, false);
        player().enqueue(b, false);
        if (round % 2 == 1)
            LogCapture::WaitFor("BASS: Opening stream a.", 2000);
        player().remove("a", true, true, nullptr);
        player().remove("b", true, true, nullptr);
    }
    expectNothingLeaked("enqueue two then remove both");
}

} // namespace
