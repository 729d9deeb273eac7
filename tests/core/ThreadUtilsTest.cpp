/*
 * Checks how thread names are set, compared and asserted, on short-lived threads so that the test
 * runner keeps its own name.
 */
#include "core/ThreadUtils.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ThreadUtilsTest, ANameIsComparedAsTheSystemKeepsIt)
{
    std::thread([] {
        ThreadUtils::SetCurrentThreadName("Player State Thread");
        EXPECT_TRUE(ThreadUtils::CurrentThreadIs("Player State Thread"));
        // Linux keeps 15 characters, so "Player State Thread" is stored as "Player State Th", and
        // both the full and the cut form must match.
        EXPECT_TRUE(ThreadUtils::CurrentThreadIs("Player State Th"));
        EXPECT_FALSE(ThreadUtils::CurrentThreadIs("Player FFT Thread"));
        EXPECT_FALSE(ThreadUtils::CurrentThreadIs(nullptr));
        ThreadUtils::AssertCurrentThreadIs("Player State Thread");
    }).join();
}

#ifndef NDEBUG
TEST(ThreadUtilsDeathTest, ACheckOnAnotherThreadAbortsNamingBoth)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message must give the place of the failed check and both names. These have 14 and 15
    // characters, so neither is cut.
    EXPECT_DEATH(std::thread([] {
        ThreadUtils::SetCurrentThreadName("Opening Thread");
        ThreadUtils::AssertCurrentThreadIs("Network Manager");
    }).join(),
        "ThreadUtilsTest.cpp:[0-9]+: .* runs on \"Opening Thread\", not on \"Network Manager\"");
}
#endif
