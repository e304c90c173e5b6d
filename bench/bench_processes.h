// Child processes for the benchmarks that time whole programs and Postfix's tools.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorna::bench {

// Starts argv[0] with standard input from input and standard output (and, when asked,
// standard error) appended to output; -1 when it could not start.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& input = "/dev/null",
                   const std::string& output = "/dev/null", bool errorsToo = false) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (errorsToo) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit code, -1 when it did not exit normally.
inline int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline size_t FilesIn(const std::filesystem::path& dir) {
    std::error_code ignored;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
        ++n;
    return n;
}

// Waits until the directory holds count files; false after 120 seconds.
inline bool WaitForFiles(const std::filesystem::path& dir, size_t count,
                         std::chrono::microseconds poll) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (FilesIn(dir) < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// Starts Postfix's smtp-sink on a free port of 127.0.0.1, writing each transaction it
// accepts to a file of its own in dumps (made writable: as root it drops to nobody).
inline pid_t StartDumpingSink(const std::string& sink, const std::filesystem::path& dumps,
                              uint16_t& port) {
    std::filesystem::create_directories(dumps);
    std::filesystem::permissions(dumps, std::filesystem::perms::all);
    // smtp-sink fails to bind a taken port and exits: then the next one.
    for (uint16_t candidate = 26000 + getpid() % 2000;; ++candidate) {
        std::vector<std::string> args{sink};
        if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
        args.insert(args.end(), {"-d", dumps.string() + "/%H%M%S.",
                                 "127.0.0.1:" + std::to_string(candidate), "256"});
        pid_t pid = Spawn(args);
        if (pid < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) continue;
        port = candidate;
        return pid;
    }
}

}  // namespace vorna::bench
