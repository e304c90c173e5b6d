// libFuzzer target for command mail: any message must be read and answered without fault,
// with a reply of bounded size made of whole CR LF lines; the address check must never
// accept a text that holds a byte it forbids.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "commands/command_processor.h"
#include "platform/files.h"
#include "text/address_check.h"

namespace {

namespace fs = std::filesystem;

const std::string& WorkDirectory() {
    static const std::string directory = [] {
        std::random_device random;
        fs::path path = fs::temp_directory_path() / ("vorna-fuzz-" + std::to_string(random()));
        fs::create_directories(path);
        return path.string();
    }();
    return directory;
}

bool WholeLines(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return true;
}

void CheckAddress(std::string_view text) {
    if (!vorna::IsAcceptableAddress(text)) return;
    if (text.size() > vorna::kMaxAddressLength ||
        text.find_first_of(std::string_view(",()<>;\"\\ \t\0", 12)) != std::string_view::npos)
        __builtin_trap();
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckAddress(input.substr(0, 300));

    std::string message = WorkDirectory() + "/m.MSG";
    {
        vorna::FileDelete(message);
        vorna::FileHandle file = vorna::FileCreateNew(message);
        if (!file || !file.WriteString(input)) __builtin_trap();
    }
    static vorna::LanguageHandle language =
        vorna::ParseLanguage("en",
                             "Commands.reply.NoCommand NC(%a)\nCommands.reply.NotPlainText NP(%a)\n"
                             "Commands.reply.NoneValid NONE\nCommands.version V%a\n");
    vorna::CommandSettings settings;
    settings.adminAddress = "admin@example.org";
    settings.defaultLanguage = language;
    settings.plainTextFile = "";
    settings.workDirectory = WorkDirectory();
    size_t replySize = 0;
    bool whole = true;
    settings.deliver = [&](std::string_view, std::string_view path, std::string_view,
                           const vorna::LogIdentity&) {
        std::string reply;
        if (!vorna::ReadWholeFile(path, reply)) __builtin_trap();
        replySize = reply.size();
        whole = WholeLines(reply);
        return true;
    };
    vorna::CommandProcessor processor(std::move(settings));
    (void)processor.HandleCommandMessage(message, vorna::LogIdentity{});
    // Each of the at most 100 lines is echoed (1024 characters) and answered.
    if (replySize > 100 * 4096 + 4096) __builtin_trap();
    if (!whole) __builtin_trap();  // an echo never carries a line end of the sender's
    return 0;
}
