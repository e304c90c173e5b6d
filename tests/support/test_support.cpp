// Test helpers; see test_support.h.
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorna::test {

// mkdtemp fills in the six X in place and creates the directory with owner-only access. When it
// fails, the object falls back to /tmp itself, which the destructor then leaves alone.
TempDir::TempDir() {
    char pattern[] = "/tmp/vorna-test-XXXXXX";
    char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string, which lets WaitForText poll a file that
// does not exist yet.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Stops quietly at the first error, so a missing directory gives an empty list and a failing one
// gives the files found before the error.
std::vector<std::string> FilesUnder(const std::string& directory) {
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) files.push_back(it->path().string());
    }
    return files;
}

std::string BuiltProgram(const std::string& name) {
    return std::string(VORNA_BUILD_DIR) + "/" + name;
}

ChildProcess::~ChildProcess() {
    // Only a started child whose exit has not been collected is killed, and waitpid reaps it so no
    // zombie remains.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& workingDirectory,
                         const std::map<std::string, std::string>& environment,
                         const std::string& outputFile) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Exit codes 126 (bad directory) and 127 (exec failed) are what WaitForExit then reports
        // for a child that never ran the program.
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
        for (const auto& [key, value] : environment) setenv(key.c_str(), value.c_str(), 1);
        // Standard output and error share one descriptor, and O_APPEND keeps earlier content, so
        // several runs into one file accumulate.
        int out = outputFile.empty()
                      ? open("/dev/null", O_WRONLY)
                      : open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            // Closing only above descriptor 2 keeps the duplicate just installed when open
            // happened to return 1 or 2.
            if (out > STDERR_FILENO) close(out);
        }
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) {
            dup2(in, STDIN_FILENO);
            if (in > STDERR_FILENO) close(in);
        }
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives fork and execv, so it is emptied; otherwise signals blocked in
        // the test process would stay blocked in the program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path, such as the one BuiltProgram
        // gives.
        execv(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
    // Clearing the status lets one object be started again after an earlier child ended.
    status_.reset();
    return true;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
    // The status is cached because a pid that was already reaped cannot be waited for again.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child killed by signal 9 gives -9. A zero limit makes exactly one check before
            // giving up.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProcess::Signal(int signal) {
    // Once the exit is collected, no signal is sent, since the pid may belong to another process
    // by then.
    return pid_ > 0 && !status_ && kill(pid_, signal) == 0;
}

bool ChildProcess::Running() {
    return pid_ > 0 && !WaitForExit(std::chrono::milliseconds(0));
}

std::optional<int> RunProgram(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& environment,
                              std::chrono::milliseconds limit, std::string* output,
                              const std::string& workingDirectory) {
    TempDir scratch;
    std::string outputFile = scratch / "output";
    ChildProcess child;
    if (!child.Start(argv, workingDirectory, environment, outputFile)) return std::nullopt;
    // On a time-out the child is still running. The ChildProcess destructor kills it, and because
    // child is declared after scratch, that happens before the directory is removed; output holds
    // what was written up to then.
    auto result = child.WaitForExit(limit);
    if (output != nullptr) *output = ReadFile(outputFile);
    return result;
}

int CountText(const std::string& path, const std::string& text) {
    std::string content = ReadFile(path);
    int count = 0;
    // Matches are counted without overlap: "aa" in "aaaa" counts 2.
    for (size_t pos = content.find(text); pos != std::string::npos;
         pos = content.find(text, pos + text.size()))
        ++count;
    return count;
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The file is read before the deadline is checked, so even a zero limit looks once.
        if (ReadFile(path).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace vorna::test
