/*
 * Runs a private PulseAudio daemon for a test, with its socket, home, runtime directory and log in
 * one temporary folder. start() launches the daemon through spawn(), polls it with pactl() until
 * it answers, then loads the further sinks and sets PULSE_SERVER for the test process. Child
 * processes get the same socket from environment(). stop() ends the recording, the daemon and the
 * folder in that order; start() and the destructor both go through it.
 */
#include "tests/support/PulseFixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Sends SIGTERM, then polls up to 200 times, 10 ms apart (about 2 s), before SIGKILL and a
// blocking wait. Both paths reap the child and set pid to -1, so a repeated call does nothing.
void StopProcess(pid_t& pid)
{
    // kill() takes 0 or a negative pid as a process group or as every process, so such values must
    // not reach it.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

} // namespace

PulseFixture::~PulseFixture()
{
    stop();
}

std::vector<std::string> PulseFixture::environment() const
{
    std::vector<std::string> env;
    // The three variables are dropped here and appended below, so each occurs once and the user's
    // own values don't reach the child.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0
            || entry.rfind("PULSE_SERVER=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + m_folder + "/home");
    env.push_back("XDG_RUNTIME_DIR=" + m_folder + "/xdg");
    env.push_back("PULSE_SERVER=unix:" + m_socket);
    return env;
}

pid_t PulseFixture::spawn(const std::vector<std::string>& argv, const std::string& stdoutPath) const
{
    // args and envp only point into argv and env, so these strings must stay alive and unchanged
    // until posix_spawnp returns.
    std::vector<std::string> env = environment();
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = stdoutPath.empty() ? "/dev/null" : stdoutPath;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp looks the program up in PATH and returns an error number on failure, hence the
    // test against 0.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool PulseFixture::start(const std::vector<std::string>& sinks)
{
    stop();
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/tavrin-pulse-XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    m_folder = pattern;
    m_socket = m_folder + "/pulse.sock";
    mkdir((m_folder + "/home").c_str(), 0700);
    mkdir((m_folder + "/xdg").c_str(), 0700);

    // This sink is loaded on the daemon's command line; those from index 1 on are added by pactl
    // once the server answers.
    const std::string first = sinks.empty() ? "test_sink" : sinks.front();
    // norewinds: PulseAudio 16's null sink otherwise stops taking a
    // low-latency stream after the rewind that ends its first underrun.
    m_server = spawn(
        {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n", "--use-pid-file=no",
            "--load=module-null-sink norewinds=1 sink_name=" + first
                + " sink_properties=device.description=" + first,
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_socket,
            "--log-target=file:" + m_folder + "/pulse.log"},
        "");
    if (m_server <= 0)
        return false;

    bool up = false;
    // The sleeps alone allow about 5 s; the run time of each pactl call comes on top.
    for (int i = 0; i < 500 && !up; ++i) {
        up = pactl("info") == 0;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!up) {
        stop();
        return false;
    }
    for (size_t i = 1; i < sinks.size(); ++i)
        pactl("load-module module-null-sink norewinds=1 sink_name=" + sinks[i]
            + " sink_properties=device.description=" + sinks[i]);
    setenv("PULSE_SERVER", ("unix:" + m_socket).c_str(), 1);
    return true;
}

void PulseFixture::stop()
{
    // The recorder is connected to the daemon's socket and the daemon logs into the folder, so
    // each goes before what it depends on.
    stopRecording();
    StopProcess(m_server);
    if (!m_folder.empty()) {
        // With an error_code, remove_all reports a failed removal without throwing a filesystem
        // error, which matters as the destructor runs this.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        m_folder.clear();
    }
}

int PulseFixture::pactl(const std::string& arguments, std::string* output) const
{
    const std::string outPath = m_folder + "/pactl.out";
    std::vector<std::string> argv = {"pactl"};
    // Arguments are the tests' own words, split at spaces.
    size_t start = 0;
    // "list short modules" gives the pieces 0-4, 5-10 and 11-18, then start is 19 and the loop
    // ends. Repeated spaces yield no empty argument.
    while (start < arguments.size()) {
        size_t end = arguments.find(' ', start);
        if (end == std::string::npos)
            end = arguments.size();
        if (end > start)
            argv.push_back(arguments.substr(start, end - start));
        start = end + 1;
    }
    pid_t pid = spawn(argv, outPath);
    if (pid <= 0)
        return -1;
    int status = 0;
    // The output file is complete only once the child has exited, so the wait precedes the read.
    waitpid(pid, &status, 0);
    if (output) {
        std::ifstream in(outPath);
        output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // -1 stands for a child that was not started or did not exit normally; otherwise this is
    // pactl's own exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PulseFixture::moduleOfSink(const std::string& sink) const
{
    std::string text;
    if (pactl("list short modules", &text) != 0)
        return -1;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // The space after the name keeps "a" from matching "ab"; it is there because start() puts
        // sink_properties behind sink_name. atoi then reads the index that begins the line.
        if (line.find("module-null-sink") != std::string::npos
            && line.find("sink_name=" + sink + " ") != std::string::npos)
            return std::atoi(line.c_str());
        pos = end + 1;
    }
    return -1;
}

std::unique_ptr<PulseRecorder> PulseFixture::record(
    const std::string& sink, unsigned rate, unsigned channels) const
{
    return std::make_unique<PulseRecorder>("unix:" + m_socket, sink, rate, channels);
}

bool PulseFixture::startRecording(const std::string& sink, unsigned rate, unsigned channels)
{
    stopRecording();
    m_recorder = record(sink, rate, channels);
    // A recorder that failed to start is dropped, so m_recorder is set only while a recording is
    // held.
    if (!m_recorder->recording()) {
        m_recorder.reset();
        return false;
    }
    return true;
}

// Gives an empty vector when nothing is being recorded, so stop() can call it unconditionally.
std::vector<float> PulseFixture::stopRecording()
{
    if (!m_recorder)
        return {};
    std::vector<float> samples = m_recorder->stop();
    m_recorder.reset();
    return samples;
}
