// A long run (30 s, TAVRIN_STRESS_SECONDS to change it): four host threads
// call transport, setters, device and set changes at random while items
// open, buffer, cross-fade, join and end. It passes when nothing crashes,
// nothing hangs (every thread comes back, and the player still plays an item
// to its end afterwards) and, under ThreadSanitizer, nothing is reported.

#include "core/Settings.h"
#include "tests/player/PlaybackTestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace {

// Drives one shared player from several threads with a weighted draw of calls, then checks that it
// still plays. SetUp puts two throttled downloads on the loopback server and makes one local FLAC
// file, and randomItem picks among these and generated counting items. The threads share the
// player, the serial counter that names the items, and the recorded states, while each has its own
// random generator. The fixture and the test's locals must outlive the threads, so they are joined
// before the final check.
class PlayerStress : public PlaybackTest {
protected:
    void SetUp() override
    {
        PlaybackTest::SetUp();
        // A slow and a stalling download, so items buffer and wait.
        LoopbackHttpServer::Response slow = LoopbackHttpServer::Response::Pattern(400000);
        slow.throttleBytesPerSecond = 200000;
        m_server.serve("/slow.mp3", slow);
        const std::string mp3 = AudioFixtures::Make(AudioFixtures::Format::Mp3, 44100, 2, 44100);
        LoopbackHttpServer::Response real;
        real.body = ReadWhole(mp3);
        // At this rate one 4096-byte chunk stands for about 137 ms of download.
        real.throttleBytesPerSecond = 30000;
        real.chunkSize = 4096;
        m_server.serve("/real.mp3", real);
        // 24000 frames at 48000 Hz are the 500 ms that randomItem declares for it. The other items
        // run at 44100 Hz, so neighbours in the queue can differ in sample rate.
        m_flac48 = AudioFixtures::Make(AudioFixtures::Format::Flac, 48000, 2, 24000);
    }

    // Reads in binary and appends by count, so zero bytes survive. A file that can't be opened
    // gives an empty string, not a failure.
    static std::string ReadWhole(const std::string& path)
    {
        FILE* file = std::fopen(path.c_str(), "rb");
        std::string data;
        if (!file)
            return data;
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
            data.append(buffer, n);
        std::fclose(file);
        return data;
    }

    std::shared_ptr<MediaItem> randomItem(std::mt19937& random, int serial)
    {
        const std::string id = fmt::format("i{}", serial);
        std::shared_ptr<MediaItem> item;
        // Draws 3 and 4 both land in the default case, so two items in five are counting items,
        // 4410 to 34409 frames long, and end soon.
        switch (random() % 5) {
        case 0:
            item = serverItem(id, "/slow.mp3", "mp3", "mp3", 44100, 2, 20000);
            break;
        case 1:
            item = serverItem(id, "/real.mp3", "mp3", "mp3", 44100, 2, 1000);
            break;
        case 2:
            item = fileItem(id, m_flac48, "flac", "flac", 48000, 2, 500);
            break;
        default:
            item = countingItem(id, 0, 4410 + int(random() % 30000));
            break;
        }
        if (random() % 2)
            item->overlapDuration = int(random() % 400);
        item->longFormAudio = random() % 4 == 0;
        return item;
    }

    std::string m_flac48;
};

TEST_F(PlayerStress, FourHostThreadsAtRandomForThirtySeconds)
{
    const char* configured = std::getenv("TAVRIN_STRESS_SECONDS");
    // Text that is no number reads as 0 and is raised to 1, so "abc" runs for one second; unset
    // means 30.
    const int seconds = configured ? std::max(1, std::atoi(configured)) : 30;
    recordStates();
    std::atomic<int> serial {0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    // Each thread repeats its own draws for a given seed, but how the threads interleave, and so
    // what each call meets, differs from run to run.
    auto host = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (std::chrono::steady_clock::now() < end) {
            AudioPlayer& p = player();
            switch (random() % 24) {
            case 0:
            case 1:
                // A soft limit: the size is read before the enqueue, so threads that each see 2
                // can together take the queue past 3.
                if (p.queue().size() < 3)
                    p.enqueue(randomItem(random, ++serial), random() % 3 == 0);
                break;
            case 2:
                p.play();
                break;
            case 3:
                p.pause(random() % 2);
                break;
            case 4:
                p.playPause();
                break;
            case 5:
                // Targets run from -500 to 2499, so some lie before the start and some past the
                // end of the shorter items.
                p.seekTime(int(random() % 3000) - 500);
                break;
            case 6:
                p.seekRelative(int(random() % 4000) - 2000);
                break;
            case 7: {
                // Zero and a negative rate are drawn too, so setRate also meets values that aren't
                // a forward speed.
                const float rates[] = {0.5f, 1.0f, 1.5f, 2.0f, 0.0f, -1.0f};
                p.setRate(rates[random() % 6]);
                break;
            }
            case 8:
                p.setLooping(random() % 2);
                break;
            case 9:
                p.setVolume(float(random() % 110));
                break;
            case 10:
                p.setDynamicBoost(random() % 2);
                p.setLimiter(random() % 2);
                p.setSilenceCompression(random() % 2);
                break;
            case 11: {
                // The ids are a snapshot: another thread may have removed the chosen item before
                // remove runs. An empty list takes "nobody", which also avoids a modulo by zero.
                const std::vector<std::string> ids = p.queue();
                p.remove(ids.empty() ? "nobody" : ids[random() % ids.size()], true, random() % 2, nullptr);
                break;
            }
            case 12:
                // Only about one draw in 192 stops the player; more would keep items from reaching
                // their joins and ends.
                if (random() % 8 == 0)
                    p.stop();
                break;
            case 13:
                p.onInterruption(random() % 2, random() % 2, random() % 2);
                break;
            case 14: {
                // The results are ignored; the call matters because it reads the state while other
                // threads change it.
                std::string identifier, state, container, codec;
                double time, duration, volume, buffered, rate;
                bool boost, silence, transcoding, looping;
                int bitrate;
                p.state(identifier, state, time, duration, volume, buffered, rate, boost, silence,
                    transcoding, container, codec, bitrate, looping);
                break;
            }
            case 15: {
                std::vector<float> values;
                p.getLatestFrequencyValues(values, random() % 2);
                p.getLatestProgress();
                break;
            }
            case 16:
                p.setStateChangeMaxInterval(int(random() % 3));
                if (random() % 2)
                    p.disableStateChanges();
                else
                    p.enableStateChanges();
                break;
            case 17:
                // One draw in four takes the callback away, so reports can meet its removal. The
                // test sets it again at the end.
                p.setStateChangeCallback(random() % 4 ? &StateRecorder::Callback : nullptr, &m_states);
                break;
            case 18:
                p.setEqualizerValues({100, 1000}, {float(random() % 6), -2.0f});
                p.setEqualizerPreampGain(float(random() % 4));
                break;
            case 19: {
                std::vector<std::string> uuids;
                // Numbers run from 0 to the latest serial, and repeats are possible. Since
                // ++serial starts at 1, "i0" names no queued item.
                for (int i = 0; i < 3; ++i)
                    uuids.push_back(MediaItem::ComputeMediaUuid(
                        "server://test", "rk-i" + std::to_string(random() % (serial + 1))));
                if (random() % 2)
                    p.setAnalysisSet(uuids);
                else
                    p.setCacheCompletionSet(uuids);
                break;
            }
            case 20:
                // Aims at the newest serial, whose item may still be on its way into the queue in
                // another thread.
                p.injectTrackAnalysis(
                    MediaItem::ComputeMediaUuid("server://test", "rk-i" + std::to_string(serial.load())),
                    R"({"startRamp":[{"t":0.5,"db":-10}],"endRamp":[{"t":1.0,"db":-12}]})");
                break;
            case 21:
                p.onNetworkSwitch(NetworkType(int(random() % 3) + 1));
                break;
            case 22:
                if (random() % 4 == 0)
                    p.setAudioDevice(random() % 2 ? "" : "no_such_sink");
                break;
            case 23:
                if (random() % 4 == 0)
                    p.resetDevice(random() % 2, random() % 2);
                break;
            }
            // Averages 14.5 ms, which allows at most about 69 calls a second per thread, or some
            // 8000 draws in 30 s over all four.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
        }
    };

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i)
        threads.emplace_back(host, 1234u + i);
    // The joins have no time limit: a call that never returns shows as a test that doesn't end.
    for (auto& thread : threads)
        thread.join();

    // Still alive and still playing.
    player().stop();
    // The threads may have left any rate, looping, an open interruption or reports switched off.
    // Each is put back, since a looping item, for one, would not reach the end awaited below.
    player().setRate(1.0f);
    player().setLooping(false);
    player().onInterruption(false, false, false);
    player().enableStateChanges();
    player().setStateChangeCallback(&StateRecorder::Callback, &m_states);
    player().setAudioDevice("");
    // Cleared before the enqueue so that the wait sees only lines from here on. The id "last"
    // can't clash with the random "i" ids, and its 4410 frames take 0.1 s, far inside the 20 s
    // limit.
    LogCapture::Clear();
    player().enqueue(countingItem("last", 0, 4410), false);
    EXPECT_TRUE(LogCapture::WaitFor("BASS: Stream last ended (dying: 0).", 20000));
}

} // namespace
