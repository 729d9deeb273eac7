// What a listener waits for, on a private PulseAudio server with a null sink
// whose monitor is recorded: the time from a request to the first audible
// sample it brings, for the player and for mpv on the same file and the same
// kind of sink, both measured alike: each recorded sample is put on the
// clock (see TimedRecorder), and the time runs from the request to the first
// loud one.
// - EnqueueToFirstSound: enqueue of a cached local FLAC on an output that is
//   running (goal: under 30 ms); MpvLoadfileToFirstSound: mpv's loadfile.
// - SeekToFirstSound: seekTime into a loud stretch (goal: under 10 ms);
//   MpvSeekToFirstSound: mpv's absolute seek.
// - PauseToSilence: an immediate pause to the end of the sound (kept at
//   about 20 ms); MpvPauseToSilence: mpv's pause.
// - ColdStart/tavrin-play and ColdStart/mpv: from starting the program with
//   the file to its first sound (goal for tavrin-play: under 150 ms); needs
//   TAVRIN_PLAY, the path of tavrin-play.
// Each reports the median of its iterations as "median_ms".

#include "bench/player/BenchPlayerItems.h"
#include "core/Logger.h"
#include "media/MediaItem.h"
#include "media/MediaPart.h"
#include "media/MediaSource.h"
#include "player/AudioPlayer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/PulseFixture.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using BenchPlayerItems::kRate;
constexpr int kChannels = 2;
using Clock = std::chrono::steady_clock;

void NoLog(LogLevel, const std::string&) { }

using BenchPlayerItems::LocalItem;
using BenchPlayerItems::MakeFlac;

// The private server, started once, before the player exists, and stopped
// when the run ends.
PulseFixture* g_pulse = nullptr;
PulseFixture& Pulse()
{
    if (!g_pulse) {
        g_pulse = new PulseFixture();
        if (!g_pulse->start({"bench_sink"})) {
            fmt::print(stderr, "pulseaudio did not start\n");
            std::exit(1);
        }
    }
    return *g_pulse;
}

AudioPlayer& Player()
{
    static AudioPlayer* player = [] {
        Pulse();
        Logger::Get().setCallback(NoLog);
        const auto cache = std::filesystem::temp_directory_path()
            / ("tavrin-bench-player-pulse-" + std::to_string(getpid()));
        std::filesystem::create_directories(cache);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        return &AudioPlayer::Get();
    }();
    return *player;
}

// Records the sink's monitor in 5 ms blocks and notes when each arrived, so
// that a sample's index maps onto the clock: the block that arrived soonest
// after its last sample was made tells the offset (later ones only waited
// longer on the way).
class TimedRecorder {
public:
    TimedRecorder()
    {
        pa_sample_spec spec {};
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = kRate;
        spec.channels = kChannels;
        pa_buffer_attr attr {};
        attr.maxlength = uint32_t(-1);
        attr.fragsize = uint32_t(kBlock * kChannels * sizeof(float));
        int error = 0;
        const char* server = std::getenv("PULSE_SERVER");
        m_stream = pa_simple_new(server, "tavrin-bench-recorder", PA_STREAM_RECORD, "bench_sink.monitor",
            "monitor", &spec, nullptr, &attr, &error);
        if (!m_stream)
            return;
        m_thread = std::thread([this] {
            std::vector<float> block(kBlock * kChannels);
            while (m_running.load()) {
                if (pa_simple_read(m_stream, block.data(), block.size() * sizeof(float), nullptr) < 0)
                    break;
                const Clock::time_point now = Clock::now();
                std::lock_guard<std::mutex> guard(m_mutex);
                for (size_t i = 0; i < kBlock; ++i)
                    for (int c = 0; c < kChannels; ++c)
                        if (std::fabs(block[i * kChannels + size_t(c)]) > PulseRecorder::kLoud && m_armed) {
                            if (m_loud < 0)
                                m_loud = long(m_frames + i);
                            m_lastLoud = long(m_frames + i);
                        }
                m_frames += kBlock;
                const double offset = std::chrono::duration<double>(now.time_since_epoch()).count()
                    - double(m_frames) / kRate;
                m_offset = std::min(m_offset, offset);
                m_arrived.notify_all();
            }
        });
    }
    ~TimedRecorder()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        if (m_stream)
            pa_simple_free(m_stream);
    }
    bool recording() const { return m_stream != nullptr; }
    // Waits until a tenth of a second has been recorded, then looks out for
    // the first loud sample from now on.
    bool arm()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_arrived.wait_for(lock, std::chrono::seconds(3), [this] { return m_frames >= kRate / 10; }))
            return false;
        m_armed = true;
        return true;
    }
    // When the first loud sample since arm() was made, in seconds of the
    // steady clock; negative when none came within a few seconds.
    double firstLoud()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_arrived.wait_for(lock, std::chrono::seconds(5), [this] { return m_loud >= 0; }))
            return -1.0;
        // A few more blocks may arrive sooner on the way and refine the offset.
        const size_t until = m_frames + 4 * kBlock;
        m_arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return m_frames >= until; });
        return m_offset + double(m_loud) / kRate;
    }
    // When the sound heard at arm() ended for good (a fifth of a second of
    // quiet followed), in seconds of the steady clock; negative when it did
    // not within a few seconds.
    double lastLoud()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_arrived.wait_for(lock, std::chrono::seconds(5),
                [this] { return m_lastLoud >= 0 && m_frames > size_t(m_lastLoud) + kRate / 5; }))
            return -1.0;
        return m_offset + double(m_lastLoud + 1) / kRate;
    }

private:
    static constexpr size_t kBlock = 220;
    pa_simple* m_stream = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_running {true};
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    size_t m_frames = 0; // guarded by m_mutex
    long m_loud = -1; // guarded by m_mutex
    long m_lastLoud = -1; // guarded by m_mutex
    bool m_armed = false; // guarded by m_mutex
    double m_offset = 1e300; // guarded by m_mutex
};

// Seconds from `trigger` to the first loud sample it brings at the sink, or
// a negative value when none came within a few seconds.
double TimeToFirstSound(const std::function<void()>& trigger)
{
    TimedRecorder recorder;
    if (!recorder.recording() || !recorder.arm())
        return -1.0;
    const double started = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    trigger();
    const double loud = recorder.firstLoud();
    return loud < 0.0 ? -1.0 : std::max(0.0, loud - started);
}

// Seconds from `trigger` to the end of the sound that was playing.
double TimeToSilence(const std::function<void()>& trigger)
{
    TimedRecorder recorder;
    if (!recorder.recording() || !recorder.arm())
        return -1.0;
    const double started = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    trigger();
    const double quiet = recorder.lastLoud();
    return quiet < 0.0 ? -1.0 : std::max(0.0, quiet - started);
}

// Runs `prepare` (not timed) and times `trigger` each iteration.
void Measure(benchmark::State& state, const std::function<void()>& prepare,
    const std::function<void()>& trigger, double (*timer)(const std::function<void()>&) = TimeToFirstSound)
{
    std::vector<double> times;
    for (auto _ : state) {
        prepare();
        const double seconds = timer(trigger);
        if (seconds < 0.0) {
            state.SkipWithError("no sound reached the sink, or it did not end");
            break;
        }
        times.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        state.counters["median_ms"] = times[times.size() / 2] * 1000.0;
    }
}

pid_t Spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Reap(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// mpv, idle, driven through its JSON IPC socket.
class Mpv {
public:
    Mpv()
    {
        m_socketPath = Pulse().folder() + "/mpv.sock";
        m_pid = Spawn({"mpv", "--idle=yes", "--no-video", "--no-terminal", "--no-config", "--ao=pulse",
            "--input-ipc-server=" + m_socketPath});
        for (int i = 0; i < 500 && m_socket < 0 && m_pid > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", m_socketPath.c_str());
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
                m_socket = fd;
            else
                close(fd);
        }
    }
    ~Mpv()
    {
        if (m_socket >= 0)
            close(m_socket);
        Reap(m_pid);
    }
    bool ready() const { return m_socket >= 0; }
    void command(const std::string& json)
    {
        const std::string line = json + "\n";
        if (write(m_socket, line.data(), line.size()) < 0)
            return;
        // Answers and events are not read; keep the socket from filling.
        char buffer[4096];
        while (recv(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) { }
    }

private:
    std::string m_socketPath;
    pid_t m_pid = -1;
    int m_socket = -1;
};

// The one mpv of the run, not paused (a pause carries over to the next file).
Mpv* g_mpv = nullptr;
Mpv& MpvPeer(benchmark::State& state)
{
    if (!g_mpv)
        g_mpv = new Mpv();
    if (!g_mpv->ready())
        state.SkipWithError("mpv did not start");
    else
        g_mpv->command(R"({"command":["set_property","pause",false]})");
    return *g_mpv;
}

void Settle(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void EnqueueToFirstSound(benchmark::State& state)
{
    AudioPlayer& player = Player();
    const std::string path = MakeFlac("tone", 4.0, 0.0, 4.0);
    // The first item of the process builds the pipeline and opens the
    // device: a one-time cost that is not what is measured here.
    TimeToFirstSound([&] { player.enqueue(LocalItem("warm-up", path, 4000), false); });
    int serial = 0;
    Measure(
        state,
        [&] {
            player.stop();
            // The last item's fade ends, and the output idles on.
            Settle(400);
        },
        [&] { player.enqueue(LocalItem(fmt::format("e{}", ++serial), path, 4000), false); });
    player.stop();
    Settle(300);
}

void MpvLoadfileToFirstSound(benchmark::State& state)
{
    Mpv& mpv = MpvPeer(state);
    const std::string path = MakeFlac("tone", 4.0, 0.0, 4.0);
    TimeToFirstSound([&] { mpv.command(fmt::format(R"({{"command":["loadfile","{}"]}})", path)); });
    Measure(
        state,
        [&] {
            mpv.command(R"({"command":["stop"]})");
            Settle(400);
        },
        [&] { mpv.command(fmt::format(R"({{"command":["loadfile","{}"]}})", path)); });
    mpv.command(R"({"command":["stop"]})");
    Settle(300);
}

void SeekToFirstSound(benchmark::State& state)
{
    AudioPlayer& player = Player();
    // Silent but for 5 s to 6 s: the first loud sample after the seek to 5 s
    // is the sought one.
    const std::string path = MakeFlac("island", 10.0, 5.0, 6.0);
    player.stop();
    Settle(300);
    player.enqueue(LocalItem("s", path, 10000), false);
    Settle(300);
    Measure(
        state,
        [&] {
            player.seekTime(0);
            Settle(200);
        },
        [&] { player.seekTime(5000); });
    player.stop();
    Settle(300);
}

void MpvSeekToFirstSound(benchmark::State& state)
{
    Mpv& mpv = MpvPeer(state);
    const std::string path = MakeFlac("island", 10.0, 5.0, 6.0);
    mpv.command(fmt::format(R"({{"command":["loadfile","{}"]}})", path));
    Settle(300);
    Measure(
        state,
        [&] {
            mpv.command(R"({"command":["seek",0,"absolute"]})");
            Settle(200);
        },
        [&] { mpv.command(R"({"command":["seek",5,"absolute"]})"); });
    mpv.command(R"({"command":["stop"]})");
    Settle(300);
}

// An immediate pause of a playing item to the end of its sound.
void PauseToSilence(benchmark::State& state)
{
    AudioPlayer& player = Player();
    const std::string path = MakeFlac("long-tone", 30.0, 0.0, 30.0);
    player.stop();
    Settle(300);
    player.enqueue(LocalItem("p", path, 30000), false);
    Settle(300);
    Measure(
        state,
        [&] {
            player.play();
            Settle(300);
        },
        [&] { player.pause(true); }, TimeToSilence);
    player.stop();
    Settle(300);
}

void MpvPauseToSilence(benchmark::State& state)
{
    Mpv& mpv = MpvPeer(state);
    const std::string path = MakeFlac("long-tone", 30.0, 0.0, 30.0);
    mpv.command(fmt::format(R"({{"command":["loadfile","{}"]}})", path));
    Settle(300);
    Measure(
        state,
        [&] {
            mpv.command(R"({"command":["set_property","pause",false]})");
            Settle(300);
        },
        [&] { mpv.command(R"({"command":["set_property","pause",true]})"); }, TimeToSilence);
    mpv.command(R"({"command":["stop"]})");
    Settle(300);
}

// From starting a program with the file to its first sound.
void ColdStart(benchmark::State& state, bool tavrin)
{
    Pulse();
    const char* tavrinPlay = std::getenv("TAVRIN_PLAY");
    if (tavrin && (!tavrinPlay || !*tavrinPlay)) {
        state.SkipWithError("TAVRIN_PLAY is not set");
        return;
    }
    const std::string path = MakeFlac("tone", 4.0, 0.0, 4.0);
    const std::vector<std::string> argv = tavrin
        ? std::vector<std::string> {tavrinPlay, path}
        : std::vector<std::string> {"mpv", "--no-video", "--no-terminal", "--no-config", "--ao=pulse", path};
    // Each program is ended once it has sounded, before the next starts.
    pid_t pid = -1;
    Measure(
        state,
        [&] {
            Reap(pid);
            pid = -1;
            Settle(200);
        },
        [&] { pid = Spawn(argv); });
    Reap(pid);
}

void ColdStartTavrin(benchmark::State& state)
{
    ColdStart(state, true);
}

void ColdStartMpv(benchmark::State& state)
{
    ColdStart(state, false);
}

} // namespace

BENCHMARK(EnqueueToFirstSound)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(MpvLoadfileToFirstSound)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(SeekToFirstSound)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(MpvSeekToFirstSound)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(PauseToSilence)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(MpvPauseToSilence)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(ColdStartTavrin)
    ->Name("ColdStart/tavrin-play")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ColdStartMpv)->Name("ColdStart/mpv")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // mpv and the server end with the run (the player, never destroyed,
    // keeps its threads until the process ends).
    delete g_mpv;
    if (g_pulse)
        g_pulse->stop();
    return 0;
}
