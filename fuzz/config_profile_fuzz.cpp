// libFuzzer target for the binary profile reader: any bytes must be refused or read
// without fault, and a profile that reads must write back and read again the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_profile.h"
#include "config/config_text_format.h"
#include "config/config_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    vorna::ConfigTree tree;
    std::string reason;
    if (!vorna::ParseProfile(content, tree, reason)) {
        if (reason.empty() || !tree.empty()) __builtin_trap();
        return 0;
    }
    std::string file;
    if (!vorna::RenderProfile(tree, file, reason)) __builtin_trap();
    vorna::ConfigTree back;
    if (!vorna::ParseProfile(file, back, reason)) __builtin_trap();
    if (back.size() != tree.size()) __builtin_trap();
    for (const auto& [application, keys] : tree) {
        auto app = back.find(application);
        if (app == back.end() || app->second.size() != keys.size()) __builtin_trap();
        for (const auto& [name, value] : keys) {
            auto key = app->second.find(name);
            if (key == app->second.end() || key->second.bytes != value.bytes) __builtin_trap();
        }
    }
    (void)vorna::RenderTextFile(tree);  // a profile's names and values dump without fault
    return 0;
}
