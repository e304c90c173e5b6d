// The local-mode setting of the hand-off benchmarks: a fresh directory with a mail root and
// its forward directory, the events beside it, and a 4 KB message of fifty 78-character lines.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/dkim_keys.h"
#include "settings/dkim_key_list.h"

namespace vorna::bench {

// An RSA 2048 key ("rsa") and an Ed25519 key ("ed") of example.org in the directory, as
// DKIMKeys entries; empty if one cannot be made.
inline std::vector<DkimKeyEntry> MakeDkimKeys(const std::string& dir) {
    std::vector<DkimKeyEntry> keys;
    for (auto [name, algorithm] : {std::pair{"rsa", DkimAlgorithm::kRsaSha256},
                                   std::pair{"ed", DkimAlgorithm::kEd25519Sha256}}) {
        std::string problem;
        std::optional<std::string> pem = NewDkimPrivateKey(algorithm, problem);
        if (!pem) return {};
        std::string path = dir + "/" + name + ".key";
        std::ofstream(path) << *pem;
        keys.push_back({"example.org", name, path});
    }
    return keys;
}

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
