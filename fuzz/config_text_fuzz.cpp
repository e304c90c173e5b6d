// libFuzzer target for the text form of the configuration store: any file must load
// without fault, render, and every key whose name the text form can carry must come
// back from rendering with the same bytes. Also feeds the input as a format file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_text_format.h"
#include "config/config_tree.h"

namespace {

// Names that neither read as something else nor lose characters on the way back.
bool KeyNameCarried(const std::string& name) {
    if (name.empty() || name.size() > vorna::kTextKeyNameLimit) return false;
    if (name[0] == '[' || name[0] == '/' || name[0] == ' ') return false;
    for (char c : name) {
        if (c == '=' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    vorna::ConfigTree tree;
    std::string reason;
    if (!vorna::LoadTextFile(content, tree, reason)) return 0;

    vorna::ConfigTree carried;
    for (const auto& [application, keys] : tree) {
        vorna::ConfigKeys& copy = carried[application];
        for (const auto& [name, value] : keys) {
            if (KeyNameCarried(name)) copy[name].bytes = value.bytes;
        }
    }
    std::string rendered = vorna::RenderTextFile(carried);
    vorna::ConfigTree back;
    if (!vorna::LoadTextFile(rendered, back, reason)) __builtin_trap();
    if (back.size() != carried.size()) __builtin_trap();
    for (const auto& [application, keys] : carried) {
        auto app = back.find(application);
        if (app == back.end() || app->second.size() != keys.size()) __builtin_trap();
        for (const auto& [name, value] : keys) {
            auto key = app->second.find(name);
            if (key == app->second.end() || key->second.bytes != value.bytes) __builtin_trap();
        }
    }

    // The same bytes as a format file: any presentation it sets must render safely.
    vorna::ApplyFormatFile(content, tree);
    std::string presented = vorna::RenderTextFile(tree);
    vorna::ConfigTree again;
    if (!vorna::LoadTextFile(presented, again, reason)) __builtin_trap();
    return 0;
}
