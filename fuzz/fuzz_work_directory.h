// A private directory for the files a fuzz target writes, made once per process.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace vorna::fuzz {

inline const std::string& WorkDirectory() {
    static const std::string directory = [] {
        std::random_device random;
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("vorna-fuzz-" + std::to_string(random()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return directory;
}

}  // namespace vorna::fuzz
