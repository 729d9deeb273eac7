// The corrupted-file sweep of the audio layer (scripts/audio-sweep.sh runs it
// under AddressSanitizer and UndefinedBehaviorSanitizer):
//
//   audio_sweep make-corpus DIR [--per-format N] [--seed S]
//       writes valid files of every format and N damaged or crafted
//       variants of each into DIR.
//   audio_sweep check [--jobs N] [--timeout SECONDS] [--logs DIR] [--strict] FILE|DIR...
//       checks each file in a process of its own: a crash or sanitizer
//       report, a decode that does not end within the time-out, a length
//       that differs from what was decoded, or an impossible analysis result
//       fails the sweep (with --strict also a file that the file procedures
//       decode differently from its path). Exit status 0 when every file was
//       clean.

#include "tests/sweep/SweepCheck.h"
#include "tests/sweep/SweepCorpus.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitBase = 20;

int Usage()
{
    std::fprintf(stderr,
        "usage: audio_sweep make-corpus DIR [--per-format N] [--seed S]\n"
        "       audio_sweep check [--jobs N] [--timeout SECONDS] [--logs DIR] [--strict] FILE|DIR...\n");
    return 2;
}

int MakeCorpus(int argc, char** argv)
{
    if (argc < 3) {
        return Usage();
    }
    const std::string dir = argv[2];
    int perFormat = 40;
    uint32_t seed = 1;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--per-format") == 0) {
            perFormat = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else {
            return Usage();
        }
    }
    const auto paths = MakeSweepCorpus(dir, perFormat, seed);
    std::printf("audio_sweep: %zu files in %s\n", paths.size(), dir.c_str());
    return paths.empty() ? 1 : 0;
}

// Runs in the child: the verdict as the exit status.
[[noreturn]] void CheckInChild(const std::string& path, const std::string& log)
{
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    std::string detail;
    const SweepVerdict verdict = CheckAudioFile(path, detail);
    std::printf(
        "%s: %s%s%s\n", path.c_str(), SweepVerdictName(verdict), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
    // Straight out: the audio layer's threads and singletons stay as they are.
    std::_Exit(verdict == SweepVerdict::Clean ? 0 : kExitBase + static_cast<int>(verdict));
}

struct Running {
    std::string path;
    std::string log;
    std::chrono::steady_clock::time_point started;
};

int Check(int argc, char** argv)
{
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
    int timeout = 60;
    bool strict = false;
    std::string logs
        = std::filesystem::temp_directory_path() / ("audio-sweep-logs-" + std::to_string(::getpid()));
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--jobs" && i + 1 < argc) {
            jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeout = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--logs" && i + 1 < argc) {
            logs = argv[++i];
        } else if (arg == "--strict") {
            strict = true;
        } else if (std::filesystem::is_directory(arg)) {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    found.push_back(entry.path().string());
                }
            }
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        return Usage();
    }
    std::filesystem::create_directories(logs);

    std::map<pid_t, Running> running;
    std::map<std::string, std::vector<std::string>> failures; // kind -> "path (log)"
    size_t next = 0;
    size_t clean = 0;
    size_t mismatches = 0;
    while (next < files.size() || !running.empty()) {
        while (next < files.size() && running.size() < jobs) {
            const std::string& path = files[next++];
            const std::string log = logs + "/" + std::to_string(next) + "-"
                + std::filesystem::path(path).filename().string() + ".log";
            const pid_t child = ::fork();
            if (child == 0) {
                CheckInChild(path, log);
            }
            if (child < 0) {
                std::perror("audio_sweep: fork");
                return 1;
            }
            running[child] = Running {path, log, std::chrono::steady_clock::now()};
        }
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            const Running finished = running[done];
            running.erase(done);
            const std::string where = finished.path + " (" + finished.log + ")";
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                ++clean;
            } else if (WIFEXITED(status) && WEXITSTATUS(status) >= kExitBase) {
                const auto verdict = static_cast<SweepVerdict>(WEXITSTATUS(status) - kExitBase);
                if (verdict == SweepVerdict::Mismatch) {
                    ++mismatches;
                }
                if (verdict != SweepVerdict::Mismatch || strict) {
                    failures[SweepVerdictName(verdict)].push_back(where);
                }
            } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                failures["hang (killed after the time-out)"].push_back(where);
            } else {
                failures["crash or sanitizer report"].push_back(where);
            }
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [pid, run] : running) {
            if (now - run.started > std::chrono::seconds(timeout)) {
                ::kill(pid, SIGKILL);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    size_t failed = 0;
    for (const auto& [kind, list] : failures) {
        std::printf("audio_sweep: %zu with %s:\n", list.size(), kind.c_str());
        for (const auto& where : list) {
            std::printf("  %s\n", where.c_str());
        }
        failed += list.size();
    }
    std::printf("audio_sweep: %zu files, %zu clean, %zu failed, %zu decoded differently through the "
                "procedures; logs in %s\n",
        files.size(), clean, failed, mismatches, logs.c_str());
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "make-corpus") == 0) {
        return MakeCorpus(argc, argv);
    }
    if (argc >= 2 && std::strcmp(argv[1], "check") == 0) {
        return Check(argc, argv);
    }
    return Usage();
}
