// The player is a process-wide singleton that is never destroyed, and it reads
// the add-on folder and registers with the network path monitor once, when it
// is made: these cases need a process of their own each, as CTest runs them.
// Run whole by hand, the binary fails those that depend on a fresh player.
#include "core/Settings.h"
#include "platform/audio/NetworkPathMonitor.h"
#include "platform/audio/bass.h"
#include "player/AudioPlayer.h"
#include "player/Mixer.h"
#include "tests/player/PlayerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Names of the process's threads as the kernel holds them (cut to 15 bytes).
std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

class PlayerConstruction : public PlayerProcessTest { };

TEST_F(PlayerConstruction, SetsUpTheLibraryAndLogsVersionsAndAddOns)
{
    AudioPlayer& player = AudioPlayer::Get();
    EXPECT_EQ(&player, &AudioPlayer::Get()) << "one player per process";

    for (const char* line : {"BASS: Starting up.", "BASS: Created bass audio renderer.",
             "BASS: Core version ", "BASS: Mixer version ", "BASS: FX version ", "BASS: Curl version is ",
             "(protocols: ", "BASS: Thread pool library is version v3.0.0 (2022-05-30)"})
        EXPECT_TRUE(LogCapture::Contains(line)) << line;
    EXPECT_FALSE(LogCapture::Contains("BASS: Using plugin path")) << "no folder was set";

    // The engine's own Opus add-on loads in every case; none of the file
    // add-ons ships, so each is logged and skipped.
    EXPECT_TRUE(LogCapture::Contains("BASS: Loaded OPUS plug-in version 1.0.0.0 (Opus *.opus;)"));
    EXPECT_EQ(LogCapture::Count("BASS: Error [plugin = BASS_PluginLoad(file, flags)]"), 4u);
    EXPECT_EQ(LogCapture::Count("BASS: Loaded "), 1u);
    for (const char* file : {"libbassflac.so:", "libbassape.so:", "libbass_mpc.so:", "libbassdsd.so:"})
        EXPECT_TRUE(LogCapture::Contains(std::string("add-on ") + file)) << "bare name " << file;

    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_DSD_GAIN), 0u);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_UPDATETHREADS), 3u);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_ASYNCFILE_BUFFER), 262144u);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_DEV_DEFAULT), 1u);
}

TEST_F(PlayerConstruction, OpensNoDeviceAndStartsNoPlayerThread)
{
    AudioPlayer& player = AudioPlayer::Get();
    EXPECT_EQ(BASS_GetDevice(), DWORD(-1)) << "no output device before the first item";
    EXPECT_EQ(player.getMixer()->getStream(), 0u) << "no mixer pipeline yet";
    const std::vector<std::string> names = ThreadNames();
    for (const char* name : {"Player State Th", "Player FFT Thre"})
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    // The analyzer's worker starts with the player; give it time to name itself.
    bool analyzer = false;
    for (int waited = 0; waited < 5000 && !analyzer; waited += 5) {
        const std::vector<std::string> now = ThreadNames();
        analyzer = std::count(now.begin(), now.end(), "tavrin-analyzer") == 1;
        if (!analyzer)
            usleep(5000);
    }
    EXPECT_TRUE(analyzer) << "the analyzer runs from the start";
}

TEST_F(PlayerConstruction, AddOnFolderGetsOneTrailingSlash)
{
    AudioPlayer::SetPluginPath("/opt/tavrin/addons");
    AudioPlayer::Get();
    EXPECT_TRUE(LogCapture::Contains("BASS: Using plugin path '/opt/tavrin/addons/'."));
    EXPECT_TRUE(LogCapture::Contains("add-on /opt/tavrin/addons/libbassflac.so:"));
    EXPECT_TRUE(LogCapture::Contains("add-on /opt/tavrin/addons/libbassdsd.so:"));
}

TEST_F(PlayerConstruction, AddOnFolderEndingInASlashIsUsedUnchanged)
{
    AudioPlayer::SetPluginPath("/opt/tavrin/addons/");
    AudioPlayer::Get();
    EXPECT_TRUE(LogCapture::Contains("BASS: Using plugin path '/opt/tavrin/addons/'."));
    EXPECT_FALSE(LogCapture::Contains("addons//"));
}

struct CostReports {
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<std::pair<bool, bool>> seen; // (constrained, expensive)

    static void Record(void* context, bool constrained, bool expensive)
    {
        auto* reports = static_cast<CostReports*>(context);
        std::lock_guard<std::mutex> guard(reports->mutex);
        reports->seen.emplace_back(constrained, expensive);
        reports->condition.notify_all();
    }
    bool waitForLast(std::pair<bool, bool> flags)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(
            lock, std::chrono::seconds(10), [&] { return !seen.empty() && seen.back() == flags; });
    }
};

TEST_F(PlayerConstruction, ReportsTheNetworkCostFromTheMonitor)
{
    AudioPlayer& player = AudioPlayer::Get();
    EXPECT_TRUE(LogCapture::Contains("Network Cost: Registering for network cost changes."));

    // Static: the monitor's thread may still be reporting when the case ends.
    static CostReports reports;
    player.setNetworkCostChangeCallback(&CostReports::Record, &reports);
    {
        std::lock_guard<std::mutex> guard(reports.mutex);
        ASSERT_FALSE(reports.seen.empty()) << "setting the callback reports at once";
    }

    // A metered path: each update reports the constrained flag first, then
    // the expensive one, so the last report carries both new flags.
    NetworkPathMonitor::Get().injectForTest(true);
    EXPECT_TRUE(reports.waitForLast({false, true}));
}

TEST(PlayerStatics, StoredAsGiven)
{
    EXPECT_EQ(AudioPlayer::GetSessionId(), -1);
    AudioPlayer::SetAudioSessionId(-42);
    EXPECT_EQ(AudioPlayer::GetSessionId(), -42);
    EXPECT_EQ(AudioPlayer::GetPreferredAudioImplementation(), "");
    AudioPlayer::SetPreferredAudioImplementation("pulse");
    EXPECT_EQ(AudioPlayer::GetPreferredAudioImplementation(), "pulse");
}

} // namespace
