// libFuzzer target for the reduced form in which archives keep messages: any bytes must be
// reduced without fault; the kept header lines are From, Date and Subject fields (with their
// continuation lines) in whole CR LF lines, ended by one empty line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archives/reduced_message.h"
#include "fuzz_work_directory.h"
#include "platform/files.h"

namespace {

using vorna::fuzz::WorkDirectory;

bool StartsCaseBlind(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = 1 + data[0] % 16;
    std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string out = WorkDirectory() + "/out.tmp";
    vorna::FileDelete(out);
    vorna::FileHandle output = vorna::FileCreateNew(out);
    if (!output) __builtin_trap();
    vorna::StringSource input(message, chunk);
    std::string problem;
    if (!vorna::WriteReducedMessage(input, output, problem)) __builtin_trap();
    output.Close();
    std::string reduced;
    if (!vorna::ReadWholeFile(out, reduced)) __builtin_trap();

    size_t end = reduced.find("\r\n\r\n");
    if (reduced.rfind("\r\n", 0) == 0) end = 0;  // no header kept
    if (end == std::string::npos) __builtin_trap();
    std::string_view headers(reduced.data(), end == 0 ? 0 : end + 2);
    size_t start = 0;
    bool first = true;
    while (start < headers.size()) {
        size_t eol = headers.find("\r\n", start);
        if (eol == std::string_view::npos) __builtin_trap();
        std::string_view line = headers.substr(start, eol - start);
        bool field = StartsCaseBlind(line, "from:") || StartsCaseBlind(line, "date:") ||
                     StartsCaseBlind(line, "subject:");
        bool continuation = !first && !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!field && !continuation) __builtin_trap();
        first = false;
        start = eol + 2;
    }
    return 0;
}
