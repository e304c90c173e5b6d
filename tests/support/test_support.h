// Helpers shared by the tests: private temporary directories, files, and child processes
// of the built programs.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorna::test {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// The regular files anywhere under the directory (empty directories do not count).
std::vector<std::string> FilesUnder(const std::string& directory);

// Path of a built program (vorna, vornactl) in the build directory.
std::string BuiltProgram(const std::string& name);

// A child process with its standard output and error going to one file.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::string& workingDirectory,
               const std::map<std::string, std::string>& environment,
               const std::string& outputFile);
    // The exit code, or nothing if it did not end within the time (or died from a signal:
    // then -signal).
    std::optional<int> WaitForExit(std::chrono::milliseconds limit);
    bool Signal(int signal);
    bool Running();
    int Pid() const { return pid_; }

  private:
    int pid_ = -1;
    std::optional<int> status_;
};

// Runs a program to its end (in the working directory, when one is given) and gives its
// exit code (nothing on a time-out).
std::optional<int> RunProgram(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& environment,
                              std::chrono::milliseconds limit = std::chrono::seconds(20),
                              std::string* output = nullptr,
                              const std::string& workingDirectory = "");

// Polls until the file contains the text or the time runs out.
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
// How often the text occurs in the file.
int CountText(const std::string& path, const std::string& text);

}  // namespace vorna::test
