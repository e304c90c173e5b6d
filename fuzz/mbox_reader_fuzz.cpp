// libFuzzer target for the mbox reader: any file is split without fault, the messages
// together are never longer than the file, and no message holds a From_ line of its own
// that was not quoted in the file.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_work_directory.h"
#include "platform/files.h"
#include "webarchive/mbox_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = vorna::fuzz::WorkDirectory() + "/in.mbox";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    vorna::FileHandle file = vorna::FileOpenExisting(path, false);
    if (!file) return 0;
    vorna::MboxReader reader(file);
    std::string message, fromLine;
    bool tooLarge = false;
    size_t total = 0;
    int guard = 0;
    bool quoted = std::string_view(reinterpret_cast<const char*>(data), size).find(">From ") !=
                  std::string_view::npos;
    while (reader.Read(message, fromLine, tooLarge) == vorna::MboxReader::Next::kMessage) {
        total += message.size() + fromLine.size();
        if (total > size || ++guard > static_cast<int>(size) + 1) __builtin_trap();
        // Only a quoted line can come out as one starting "From ".
        if (!quoted &&
            (message.rfind("From ", 0) == 0 || message.find("\nFrom ") != std::string::npos))
            __builtin_trap();
    }
    return 0;
}
