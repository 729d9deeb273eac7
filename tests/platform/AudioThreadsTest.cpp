/*
 * Stresses the stream calls from six threads at once. Each thread repeatedly builds, reads and
 * frees a stream of its own, then picks one of six shared slots and repositions, filters, reads or
 * replaces the stream in it, whatever the other threads are doing with it. The slots are atomic
 * handles, and a replaced stream is freed by the thread that swapped it out. After the join, the
 * count of live handles must be back where it started.
 */
#include "platform/audio/bass.h"
#include "tests/support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

// Endless quiet noise; the user pointer is not used, so a stream may outlive
// whoever made it.
DWORD NoiseProc(HSTREAM handle, void* buffer, DWORD length, void*)
{
    auto* out = static_cast<float*>(buffer);
    for (DWORD i = 0; i < length / 4; ++i) {
        // The values run from 0 to just under 0.1 and depend only on the handle and the index, so
        // several threads can run this procedure at once without shared state.
        out[i] = static_cast<float>((handle * 2654435761u + i) % 1000) * 1e-4f;
    }
    return length;
}

// Atomic because the callbacks can run on several threads at once.
std::atomic<int> g_syncs {0};
void CountSync(HSYNC, DWORD, DWORD, void*)
{
    ++g_syncs;
}

} // namespace

TEST(AudioThreads, ManyThreadsCreatePullAndFreeWithoutRaces)
{
    const std::string flac = AudioFixtures::Make(AudioFixtures::Format::Flac, 44100, 2, 44100);
    ASSERT_FALSE(flac.empty());
    // Taken before the first stream exists, so the comparison at the end shows up any handle left
    // behind.
    const DWORD baseline = BASS_GetConfig(BASS_CONFIG_HANDLES);

    // Streams every thread pulls, replaces and frees under the others' feet.
    std::array<std::atomic<HSTREAM>, 6> shared;
    for (size_t i = 0; i < shared.size(); ++i) {
        // Even slots start as file streams and odd ones as noise streams.
        shared[i] = i % 2 ? BASS_StreamCreate(44100, 2, kDecodeFloat, &NoiseProc, nullptr)
                          : BASS_StreamCreateFile(FALSE, flac.c_str(), 0, 0, kDecodeFloat);
        ASSERT_NE(shared[i].load(), 0u);
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread's index repeats the same choices on every run; only the
            // interleaving of the threads varies.
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<float> buffer(2048);
            for (int round = 0; round < 60; ++round) {
                // Its own stream, with a sync, an effect and a slide.
                const HSTREAM own = BASS_StreamCreate(48000, 2, kDecodeFloat, &NoiseProc, nullptr);
                ASSERT_NE(own, 0u);
                BASS_ChannelSetSync(own, BASS_SYNC_FREE, 0, &CountSync, nullptr);
                BASS_ChannelSetSync(own, BASS_SYNC_SLIDE, 0, &CountSync, nullptr);
                const HFX fx = BASS_ChannelSetFX(own, BASS_FX_VOLUME, 1);
                const BASS_FX_VOLUME_PARAM volume {0.5f, 1.0f, 0.01f, 1};
                BASS_FXSetParameters(fx, &volume);
                BASS_ChannelSlideAttribute(own, BASS_ATTRIB_VOL, 0.0f, 2);
                BASS_ChannelGetData(own, buffer.data(), 8192);

                // Somebody else's.
                auto& slot = shared[random() % shared.size()];
                // Another thread may free this stream at any moment after the load, so the results
                // of the calls on `other` are not checked.
                const HSTREAM other = slot.load();
                switch (random() % 5) {
                case 0: {
                    const HSTREAM fresh = random() % 2
                        ? BASS_StreamCreate(44100, 2, kDecodeFloat, &NoiseProc, nullptr)
                        : BASS_StreamCreateFile(FALSE, flac.c_str(), 0, 0, kDecodeFloat);
                    HSTREAM expected = other;
                    // The swap succeeds only if the slot still holds `other`. The winner frees the
                    // old stream and a loser frees its own new one, so no stream is freed twice or
                    // left behind.
                    if (slot.compare_exchange_strong(expected, fresh)) {
                        BASS_StreamFree(other);
                    } else {
                        BASS_StreamFree(fresh);
                    }
                    break;
                }
                case 1:
                    BASS_ChannelSetPosition(other, 0, BASS_POS_BYTE);
                    break;
                case 2: {
                    // This returns 0 if the stream has just been freed; the calls that follow then
                    // work on dead handles and have to fail quietly.
                    const HFX eq = BASS_ChannelSetFX(other, BASS_FX_BFX_PEAKEQ, 0);
                    const BASS_BFX_PEAKEQ band {0, 0.0f, 1.0f, 1000.0f, 3.0f, BASS_BFX_CHANALL};
                    BASS_FXSetParameters(eq, &band);
                    BASS_ChannelGetData(other, buffer.data(), 4096);
                    BASS_ChannelRemoveFX(other, eq);
                    break;
                }
                default:
                    BASS_ChannelGetData(other, buffer.data(), 8192);
                    BASS_ChannelSetAttribute(other, BASS_ATTRIB_VOL, 0.7f);
                    break;
                }
                // The own stream goes while another thread may read it through
                // the shared slots of nobody: free it from here.
                ASSERT_TRUE(BASS_StreamFree(own));
                EXPECT_EQ(BASS_ChannelGetData(own, buffer.data(), 8), 0xFFFFFFFFu);
                // BASS keeps the error code per thread, so the other threads' failures cannot
                // overwrite it between the two calls.
                EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto& slot : shared) {
        EXPECT_TRUE(BASS_StreamFree(slot.load()));
    }
    // Six threads with 60 rounds each free 360 streams of their own. Slide syncs may add to the
    // count.
    EXPECT_GE(g_syncs.load(), 6 * 60); // at least every free sync
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_HANDLES), baseline);
}
