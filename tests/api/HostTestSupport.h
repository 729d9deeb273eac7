#pragma once

// What the black-box suites share: parsing the engine's JSON answers, a
// recorder of state reports, and media files made for the tests.
#include "tests/api/HostLibrary.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The keys of a JSON object in document order; empty when the text is not
// one valid JSON object.
std::vector<std::string> JsonKeys(const std::string& json);

// The keys every state JSON holds, in their order.
const std::vector<std::string>& StateKeys();

// A parsed JSON answer (check HasParseError()).
rapidjson::Document ParseJson(const std::string& json);

// Every state report the host received, with bounded waits for one.
class StateReports {
public:
    // Registers the state callback; the destructor takes it off again and
    // waits out a report in progress.
    void install(HostLibrary& library);
    ~StateReports();
    std::vector<std::string> all();
    size_t count();
    // Waits until a report satisfies the predicate (given each report's text
    // and its parsed object); the report, or "" after ms.
    std::string waitFor(const std::function<bool(const rapidjson::Document&)>& wanted, int ms = 20000);
    // Waits for a report of this item playing, then until its position is
    // past 0 (the first reports may come while it still opens): that report,
    // or the state JSON that shows it; "" after ms.
    std::string waitForPlaying(const std::string& identifier, int ms = 20000);
    // Waits for a report with this state word and identifier.
    std::string waitFor(const std::string& state, const std::string& identifier, int ms = 20000);

private:
    static void OnState(const char* json, void* self);
    HostLibrary* m_library = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_reports; // guarded by m_mutex
};

// Stops playback and waits (bounded) until the state reads "stopped", so the
// next case of the binary starts with an empty queue.
void StopAndWait(HostLibrary& library);

// A case of the one player driven through the exports: its state reports
// recorded, what earlier cases of the binary set put back (volume, rate, the
// reports' longest interval), and stopped at the end.
class HostPlayerTest : public ::testing::Test {
protected:
    explicit HostPlayerTest(int maxIntervalSeconds)
        : m_maxInterval(maxIntervalSeconds)
    {
    }
    void SetUp() override
    {
        HostLog::Install();
        m_reports.install(T);
        T.set_volume(100.0f);
        T.set_rate(1.0f);
        T.set_state_change_max_interval(m_maxInterval);
        HostLog::Clear();
    }
    void TearDown() override { StopAndWait(T); }
    HostLibrary& T = HostLibrary::Get();
    StateReports m_reports;

private:
    int m_maxInterval;
};

// A whole file's bytes ("" when it cannot be read).
std::string ReadAll(const std::string& path);

// The item JSON of a local file.
std::string LocalItem(const std::string& identifier, const std::string& path, const std::string& extra = "");

// A FLAC file of the tests' signal, seconds long, 44100 Hz stereo.
std::string FlacFile(double seconds);
