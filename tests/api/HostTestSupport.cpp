#include "tests/api/HostTestSupport.h"

#include "tests/support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

std::vector<std::string> JsonKeys(const std::string& json)
{
    std::vector<std::string> keys;
    const rapidjson::Document document = ParseJson(json);
    if (document.HasParseError() || !document.IsObject()) {
        return keys;
    }
    for (const auto& member : document.GetObject()) {
        keys.emplace_back(member.name.GetString(), member.name.GetStringLength());
    }
    return keys;
}

const std::vector<std::string>& StateKeys()
{
    // Never destroyed: a state callback on an engine thread may read it while
    // the process exits.
    static const auto& keys = *new const std::vector<std::string> {"state", "time", "duration", "volume",
        "identifier", "buffered", "rate", "dynamicBoost", "silenceCompression", "container", "codec",
        "bitrate", "transcoding", "looping"};
    return keys;
}

rapidjson::Document ParseJson(const std::string& json)
{
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    return document;
}

void StateReports::install(HostLibrary& library)
{
    m_library = &library;
    library.set_state_callback(&StateReports::OnState, this);
}

StateReports::~StateReports()
{
    if (m_library == nullptr) {
        return;
    }
    // Once reports are off no report is in progress and none starts, so the
    // callback and its user pointer can change together; the next report
    // finds no callback.
    m_library->disable_state_changes();
    m_library->set_state_callback(nullptr, nullptr);
    m_library->enable_state_changes();
}

void StateReports::OnState(const char* json, void* self)
{
    auto* reports = static_cast<StateReports*>(self);
    {
        std::lock_guard<std::mutex> lock(reports->m_mutex);
        reports->m_reports.emplace_back(json);
    }
    reports->m_changed.notify_all();
}

std::vector<std::string> StateReports::all()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

size_t StateReports::count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.size();
}

std::string StateReports::waitFor(const std::function<bool(const rapidjson::Document&)>& wanted, int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t seen = 0;
    std::string found;
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (; seen < m_reports.size(); ++seen) {
            const rapidjson::Document document = ParseJson(m_reports[seen]);
            if (!document.HasParseError() && document.IsObject() && wanted(document)) {
                found = m_reports[seen];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::string StateReports::waitForPlaying(const std::string& identifier, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const auto playingPast0 = [&](const rapidjson::Document& report) {
        return report.IsObject() && report.HasMember("state") && report["state"].IsString()
            && report["state"].GetString() == std::string("playing") && report["identifier"].IsString()
            && report["identifier"].GetString() == identifier && report["time"].IsNumber()
            && report["time"].GetDouble() > 0.0;
    };
    const std::string playing = waitFor("playing", identifier, ms);
    if (playing.empty() || playingPast0(ParseJson(playing)))
        return playing;
    // Reports follow changes of state, not of time: when the first "playing"
    // came before anything was heard, the next one may only come at the end.
    // The state as asked for shows the position moving on.
    while (std::chrono::steady_clock::now() < deadline) {
        std::string state = TakeText(m_library->get_state());
        if (playingPast0(ParseJson(state)))
            return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

std::string StateReports::waitFor(const std::string& state, const std::string& identifier, int ms)
{
    return waitFor(
        [&](const rapidjson::Document& report) {
            return report["state"].GetString() == state && report["identifier"].GetString() == identifier;
        },
        ms);
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void StopAndWait(HostLibrary& library)
{
    library.stop();
    for (int i = 0; i < 1000; ++i) {
        if (TakeText(library.get_state()).find("\"state\":\"stopped\"") != std::string::npos) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the player did not stop";
}

std::string LocalItem(const std::string& identifier, const std::string& path, const std::string& extra)
{
    return "{\"identifier\":\"" + identifier + "\",\"ratingKey\":\"" + identifier
        + "\",\"parts\":[{\"endpoint\":\"file://" + path
        + "\",\"container\":\"flac\",\"codec\":\"flac\",\"sampleRate\":44100,\"channels\":2}]" + extra + "}";
}

std::string FlacFile(double seconds)
{
    const std::string path
        = AudioFixtures::Make(AudioFixtures::Format::Flac, 44100, 2, static_cast<int>(seconds * 44100));
    EXPECT_FALSE(path.empty());
    return path;
}
