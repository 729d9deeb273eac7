/*
 * Checks the renderer that CreateAudioRenderer() returns. It is largely passive: transport calls
 * leave its state alone and never reach the observer, whatever the route. What it does change is a
 * format handed to it, which it adjusts in place. Neither case sets up the library or opens a
 * device.
 */
#include "player/AudioRenderer.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

class CountingObserver : public AudioRendererObserver {
public:
    void onFlushRequested(double) override { ++flushes; }
    int flushes = 0;
};

TEST(AudioRenderer, EveryRouteGetsTheLibraryRenderer)
{
    // Declared outside the loop so that it outlives every renderer given its address, and so that
    // its count covers all three routes.
    CountingObserver observer;
    for (const char* route : {"", "AirPlay", "network"}) {
        const auto renderer = CreateAudioRenderer(&observer, route, {});
        ASSERT_TRUE(renderer) << route;
        EXPECT_EQ(renderer->name(), "bass");
        EXPECT_EQ(renderer->state(), "stopped");
        EXPECT_FALSE(renderer->isVirtual());
        EXPECT_FALSE(renderer->rendersAhead());
        EXPECT_TRUE(renderer->useSoftFades());
        EXPECT_EQ(renderer->position(), 0.0);
        EXPECT_EQ(renderer->position(nullptr), 0.0);

        // Everything happens in the mixer: these change nothing and ask nothing.
        renderer->setMixer(7);
        renderer->pause();
        // The telling call: even after resume() the state has to read "stopped".
        renderer->resume();
        renderer->stop(false, true);
        renderer->suspendDevice();
        renderer->prepStreamForImmediatePlayback(nullptr, nullptr);
        bool called = false;
        renderer->fastSeek(12.5, [&](bool) { called = true; });
        EXPECT_FALSE(called) << "fastSeek never completes on this renderer";
        EXPECT_EQ(renderer->state(), "stopped");
    }
    EXPECT_EQ(observer.flushes, 0);
}

TEST(AudioRenderer, RaisesTheRateToAtLeast44100AndKeepsTheChannels)
{
    const auto renderer = CreateAudioRenderer(nullptr, "", {});
    // The rate becomes the larger of itself and 44100, so 0 and -8000 both give 44100 while 96000
    // stays. The channel count passes through unchecked, even 0.
    const std::pair<std::pair<int, int>, std::pair<int, int>> cases[] = {
        {{22050, 1}, {44100, 1}},
        {{96000, 6}, {96000, 6}},
        {{44100, 2}, {44100, 2}},
        {{0, 0}, {44100, 0}},
        {{-8000, 2}, {44100, 2}},
    };
    for (const auto& [given, expected] : cases) {
        // The call overwrites its arguments, so it works on copies and the failure message can
        // still print the given values.
        int rate = given.first;
        int channels = given.second;
        renderer->adjustSampleRateAndChannels(rate, channels);
        EXPECT_EQ(std::make_pair(rate, channels), expected) << given.first << "/" << given.second;
    }
}

} // namespace
