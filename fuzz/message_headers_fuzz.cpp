// libFuzzer target for the rewriting of a list message read from memory (header scan,
// boundary search, multipart first part, kill attachments): any bytes must be copied without
// fault, and the rewritten header block must consist of whole CR LF lines with the list's
// own headers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "lists/header_rewrite.h"
#include "lists/list_record.h"
#include "platform/files.h"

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

std::string ReadBack(const std::string& path) {
    std::string content;
    if (!vorna::ReadWholeFile(path, content)) __builtin_trap();
    return content;
}

// Every CR is followed by LF and every LF follows a CR.
bool WholeLines(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return false;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);

    vorna::ListRecord list;
    list.name = "tech";
    list.address = "tech@example.org";
    list.killAttachments = (mode & 1) != 0;
    list.moderated = (mode & 2) != 0;
    list.dmarcCompatible = (mode & 4) != 0;
    list.suppressFrom = (mode & 8) != 0;
    list.abbreviation = (mode & 16) != 0 ? "ab" : "";
    list.nonMemberPolicy = (mode & 32) != 0 ? vorna::kAcceptAnyone : vorna::kDropSilently;
    list.add2369Headers = (mode & 64) != 0;
    list.members->AddMember("a@b", vorna::kOrdinaryMember);
    list.owners->AddMember("o@b", vorna::kOrdinaryMember);

    const std::string out = WorkDirectory() + "/out.tmp";
    vorna::FileDelete(out);
    vorna::StringSource input(message);
    vorna::FileHandle output = vorna::FileCreateNew(out);
    if (!output) __builtin_trap();
    bool failed = false;
    vorna::CopyResult result = vorna::CopyMessage(list, input, output, &failed);
    output.Close();
    if (failed) __builtin_trap();

    std::string copy = ReadBack(out);
    if (result.rejected) return 0;
    if (result.sender.empty()) __builtin_trap();  // "?" at least
    size_t end = copy.find("\r\n\r\n");
    std::string_view headers(copy.data(), end == std::string::npos ? copy.size() : end + 2);
    if (!WholeLines(headers)) __builtin_trap();
    if (!result.moderated &&
        headers.find("\r\nReply-To: tech <tech@example.org>\r\n") == std::string_view::npos)
        __builtin_trap();
    return 0;
}
