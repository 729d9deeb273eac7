// Seeks through the exports to times in milliseconds, whole and fractional
// seconds alike: the item's reported time is the target's frame.
//
// The player is made once per process and never destroyed; each case runs in
// a process of its own under CTest, and the case leaves the queue empty so the
// binary also passes run whole.
#include "tests/api/HostTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

class HostSeek : public HostPlayerTest {
protected:
    HostSeek()
        : HostPlayerTest(1)
    {
    }
};

// Paused, so that the time stays where the seek put it.
TEST_F(HostSeek, AMillisecondTargetIsReportedAsItsFrame)
{
    constexpr int kRate = 44100;
    T.enqueue(LocalItem("long", FlacFile(20.0)).c_str());
    ASSERT_FALSE(m_reports.waitForPlaying("long").empty());
    T.pause(1);
    ASSERT_FALSE(m_reports.waitFor("paused", "long", 5000).empty()) << TakeText(T.get_state());
    for (int ms : {2500, 2082, 11111, 7000, 333, 18999}) {
        SCOPED_TRACE(ms);
        const double expected = double(int64_t(ms) * kRate / 1000) / kRate;
        T.seek_time(ms);
        EXPECT_FALSE(m_reports
                         .waitFor(
                             [&](const rapidjson::Document& report) {
                                 return report["identifier"].GetString() == std::string("long")
                                     && report["time"].GetDouble() == expected;
                             },
                             5000)
                         .empty())
            << TakeText(T.get_state());
    }
    EXPECT_EQ(HostLog::Errors("tavrin_"), 0u);
}

} // namespace
