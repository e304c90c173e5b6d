/*
 * Polls /proc for a process's threads. WaitUntilAsleep calls FutexSleep every 5 ms until it
 * reports a thread sleeping in a futex (1) or, where the kernel hides wait channels, that every
 * thread sleeps (-1). It returns false when the limit passes first.
 */
#include "support/process_probe.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vorna::test {

namespace {

std::string FirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// 1: asleep in a futex; 0: not (yet); -1: the kernel does not tell where it sleeps.
int FutexSleep(int pid) {
    std::error_code error;
    bool allSleep = true;
    bool told = false;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string wchan = FirstLine(task.path() / "wchan");
        // Any wchan other than empty or "0" shows that the kernel names wait channels, so an
        // all-sleeping process must then not be reported as -1.
        if (!wchan.empty() && wchan != "0") told = true;
        if (wchan.find("futex") != std::string::npos) return 1;
        std::string stat = FirstLine(task.path() / "stat");
        // The state letter sits two characters after the last ')'; rfind allows for a ')' inside
        // the command name. For example, in "12 (a) b) S 1" close is 8, and stat[10] is 'S'.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
            allSleep = false;
    }
    if (told) return 0;
    // A missing process leaves error set and no tasks, so it gives 0, not -1.
    return allSleep && !error ? -1 : 0;
}

}  // namespace

bool WaitUntilAsleep(int pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Both 1 and -1 count as asleep.
        if (FutexSleep(pid) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace vorna::test
