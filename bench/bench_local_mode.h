// The local-mode setting of the hand-off benchmarks: a fresh directory with a mail root and
// its forward directory, the events beside it, and a 4 KB message of fifty 78-character lines.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vorna::bench {

struct LocalModeDirectory {
    std::string path;     // the directory itself
    std::string message;  // the 4 KB message in it
};

inline LocalModeDirectory MakeLocalModeDirectory(const std::string& headers) {
    char pattern[] = "/tmp/vorna-bench-XXXXXX";
    LocalModeDirectory made;
    made.path = mkdtemp(pattern);
    setenv("VORNA_EVENTS", (made.path + "/events").c_str(), 1);
    std::filesystem::create_directories(made.path + "/MailRoot/forward");
    made.message = made.path + "/message.txt";
    std::ofstream out(made.message, std::ios::binary);
    out << headers << "\r\n";
    std::string line(78, 'x');
    for (int i = 0; i < 50; ++i) out << line << "\r\n";
    return made;
}

}  // namespace vorna::bench
