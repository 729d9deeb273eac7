// Items as a host builds them, through dlopen: items read from URLs of a
// loopback server without a rating key, the length of an Ogg Vorbis file that
// arrives over HTTP, and the item texts as the queue and state JSON give them
// back.
//
// The player is made once per process and never destroyed; each case runs in
// a process of its own under CTest and leaves the queue empty.
#include "tests/api/HostTestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class HostItem : public ::testing::Test {
protected:
    void SetUp() override
    {
        HostLog::Install();
        m_reports.install(T);
        T.set_state_change_max_interval(5);
    }
    void TearDown() override { StopAndWait(T); }

    // Serves the file at path.
    void serve(const std::string& path, const std::string& file, const std::string& type)
    {
        LoopbackHttpServer::Response response;
        response.body = ReadAll(file);
        ASSERT_FALSE(response.body.empty()) << file;
        response.headers = {{"Content-Type", type}};
        m_server.serve(path, response);
    }

    // A URL item on the server, with neither source nor rating key.
    std::string urlItem(const std::string& identifier, const std::string& path, const std::string& container,
        const std::string& codec) const
    {
        return "{\"identifier\":\"" + identifier + "\",\"connections\":[{\"uri\":\"" + m_server.url()
            + "\"}],\"parts\":[{\"endpoint\":\"" + m_server.url(path) + "\",\"container\":\"" + container
            + "\",\"codec\":\"" + codec + "\",\"sampleRate\":44100,\"channels\":2}]}";
    }

    // The duration of the first report of identifier that has one; -1 when
    // none comes.
    double reportedDuration(const std::string& identifier)
    {
        const std::string report = m_reports.waitFor([&](const rapidjson::Document& state) {
            return state["identifier"].GetString() == identifier && state["duration"].GetDouble() > 0.0;
        });
        return report.empty() ? -1.0 : ParseJson(report)["duration"].GetDouble();
    }

    bool requested(const std::string& path) const
    {
        for (const auto& request : m_server.requests()) {
            if (request.path == path) {
                return true;
            }
        }
        return false;
    }

    HostLibrary& T = HostLibrary::Get();
    StateReports m_reports;
    LoopbackHttpServer m_server;
};

// Without a rating key every such item once shared one cache entry: the
// second played the first one's audio and was never fetched.
TEST_F(HostItem, ItemsWithoutARatingKeyPlayTheirOwnMedia)
{
    serve("/short.ogg", AudioFixtures::Make(AudioFixtures::Format::Vorbis, 44100, 2, 44100), "audio/ogg");
    serve("/long.flac", FlacFile(3.0), "audio/flac");
    T.enqueue(urlItem("short", "/short.ogg", "ogg", "vorbis").c_str());
    T.enqueue(urlItem("long", "/long.flac", "flac", "flac").c_str());

    EXPECT_NEAR(reportedDuration("short"), 1.0, 0.05);
    EXPECT_NEAR(reportedDuration("long"), 3.0, 0.05);
    EXPECT_TRUE(requested("/short.ogg"));
    EXPECT_TRUE(requested("/long.flac"));
}

// Ogg keeps its length in its last page; a file still downloading is read
// from its start, so the tail must be fetched to know it.
TEST_F(HostItem, OggVorbisOverHttpReportsItsLength)
{
    serve("/four.ogg", AudioFixtures::Make(AudioFixtures::Format::Vorbis, 44100, 2, 4 * 44100), "audio/ogg");
    T.enqueue(urlItem("four", "/four.ogg", "ogg", "vorbis").c_str());
    EXPECT_NEAR(reportedDuration("four"), 4.0, 0.02);
}

// The queue and state JSON write control characters escaped (NUL as \u0000)
// and replace only what is not UTF-8, one U+FFFD for each broken piece.
TEST_F(HostItem, ItemTextsComeBackEscapedAndValid)
{
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string sent; // as the item JSON gives the identifier
        std::string back; // as the queue JSON gives it back
    } cases[] = {
        {"a\\u0000b", "a\\u0000b"},
        {"c\xFF", "c" + r},
        {"d\xC3(\xE2\x82", "d" + r + "(" + r},
        {"e\\u0001\xC3\xA9\\t", "e\\u0001\xC3\xA9\\t"},
    };
    for (const auto& c : cases) {
        T.stop();
        T.enqueue(("{\"identifier\":\"" + c.sent + "\"}").c_str());
        EXPECT_EQ(TakeText(T.get_queue()), "[\"" + c.back + "\"]") << c.sent;
        const std::string state = TakeText(T.get_state());
        EXPECT_NE(state.find("\"identifier\":\"" + c.back + "\""), std::string::npos) << state;
        EXPECT_FALSE(ParseJson(state).HasParseError()) << state;
    }
}

} // namespace
