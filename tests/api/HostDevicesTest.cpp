// Output devices through dlopen against a private PulseAudio server with two
// null sinks: the device list JSON, choosing a sink, and the device-change
// reports.
//
// One server serves the whole process: the engine connects to it once.
#include "tests/api/HostTestSupport.h"
#include "tests/support/PulseFixture.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Checks the device list and the change callback against two real sinks. SetUp asks for the server
// before a case makes its first export call; the first request starts it, and the fixture is never
// deleted, so the server is not torn down between cases. Reports reach OnDeviceChanged, which
// appends them under a mutex to the DeviceCalls behind the user pointer, and the case reads them
// under the same mutex.
PulseFixture& Pulse()
{
    static PulseFixture* pulse = [] {
        auto* fixture = new PulseFixture;
        if (!fixture->start({"test_sink", "other_sink"})) {
            // Records the failure and goes on, since a fatal assertion would return nothing from a
            // lambda that must return a pointer. A failed start is not repeated: later calls get
            // the same fixture.
            ADD_FAILURE() << "no PulseAudio server";
        }
        return fixture;
    }();
    return *pulse;
}

struct DeviceCall {
    std::string name;
    std::string detail;
    pthread_t thread;
};

struct DeviceCalls {
    std::mutex mutex;
    std::vector<DeviceCall> calls; // guarded by mutex
};

void OnDeviceChanged(const char* name, const char* detail, void* user)
{
    auto* calls = static_cast<DeviceCalls*>(user);
    std::lock_guard<std::mutex> lock(calls->mutex);
    // Both texts are copied into strings, so the pointers need to be valid only during the
    // callback, and neither may be null.
    calls->calls.push_back({name, detail, pthread_self()});
}

class HostDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        Pulse();
        HostLog::Install();
    }
    HostLibrary& T = HostLibrary::Get();
};

TEST_F(HostDevices, TheListHoldsEverySinkWithItsKeysInOrder)
{
    const std::string list = TakeText(T.get_audio_devices());
    const rapidjson::Document devices = ParseJson(list);
    ASSERT_FALSE(devices.HasParseError()) << list;
    ASSERT_TRUE(devices.IsArray());
    const std::vector<std::string> keys
        = {"uuid", "name", "enabled", "defaulted", "flags", "transport", "formats", "activeFormat"};
    std::vector<std::string> uuids;
    for (const auto& device : devices.GetArray()) {
        std::vector<std::string> seen;
        for (const auto& member : device.GetObject()) {
            seen.emplace_back(member.name.GetString());
        }
        // Compares number, names and order at once: a missing, extra or moved key fails.
        EXPECT_EQ(seen, keys);
        uuids.emplace_back(device["uuid"].GetString());
        for (const auto& format : device["formats"].GetArray()) {
            EXPECT_GT(format["sampleRate"].GetInt(), 0);
            EXPECT_GT(format["channels"].GetInt(), 0);
        }
        EXPECT_TRUE(device["activeFormat"].HasMember("bitDepth"));
        // An upper bound only; "virt", expected for test_sink below, uses all four characters.
        EXPECT_LE(std::string(device["transport"].GetString()).size(), 4u);
    }
    // Looks for the two sinks by uuid, so further devices in the list do no harm.
    EXPECT_NE(std::find(uuids.begin(), uuids.end(), "test_sink"), uuids.end()) << list;
    EXPECT_NE(std::find(uuids.begin(), uuids.end(), "other_sink"), uuids.end()) << list;
    for (const auto& device : devices.GetArray()) {
        if (device["uuid"].GetString() == std::string("test_sink")) {
            EXPECT_STREQ(device["name"].GetString(), "test_sink");
            EXPECT_STREQ(device["transport"].GetString(), "virt");
        }
    }
}

TEST_F(HostDevices, ChoosingASinkReportsItsNameOnce)
{
    DeviceCalls calls;
    T.set_audio_device_change_callback(OnDeviceChanged, &calls);
    {
        // Reported at once, on the registering thread.
        std::lock_guard<std::mutex> lock(calls.mutex);
        // Fatal, because the next lines index the first entry.
        ASSERT_EQ(calls.calls.size(), 1u);
        EXPECT_FALSE(calls.calls[0].name.empty());
        EXPECT_EQ(calls.calls[0].detail, "");
        EXPECT_TRUE(pthread_equal(calls.calls[0].thread, pthread_self()));
    }
    T.set_audio_device("other_sink");
    T.set_audio_device("other_sink");
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        // Two calls naming the same sink add one report, taking the count from 1 to 2. It is read
        // without waiting, so the report must have been made by the time set_audio_device returns.
        ASSERT_EQ(calls.calls.size(), 2u);
        EXPECT_EQ(calls.calls[1].name, "other_sink");
    }
    T.set_audio_device("test_sink");
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        // Going back to another sink is a change again, hence a third report.
        ASSERT_EQ(calls.calls.size(), 3u);
        EXPECT_EQ(calls.calls[2].name, "test_sink");
    }
    // The library holds a pointer to the local calls, so the callback has to be removed before
    // this function ends.
    T.set_audio_device_change_callback(nullptr, nullptr);
    T.set_audio_device("other_sink");
    std::lock_guard<std::mutex> lock(calls.mutex);
    // The last choice did change the sink, from test_sink to other_sink, so a count still at 3
    // shows that the removed callback is no longer called.
    EXPECT_EQ(calls.calls.size(), 3u);
}

} // namespace
