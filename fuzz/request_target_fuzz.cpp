// libFuzzer target for the web server's request targets and form bodies: any bytes are
// taken apart without fault, and what is accepted never holds a segment that could name
// another place ("", ".", "..", a slash, a back slash, a control byte, broken UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/html.h"
#include "web/request_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vorna::RequestTarget target;
    std::string problem;
    if (vorna::ParseRequestTarget(text, target, problem)) {
        for (const std::string& segment : target.segments) {
            if (segment.empty() || segment == "." || segment == ".." ||
                segment.find_first_of("/\\") != std::string::npos || !vorna::IsValidUtf8(segment))
                std::abort();
            for (char c : segment)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
        }
    } else if (problem.empty()) {
        std::abort();
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    (void)vorna::ParseFormText(text, pairs);
    // Escaped text holds no markup and is whole UTF-8.
    std::string escaped = vorna::EscapeHtml(text);
    if (escaped.find_first_of("<>\"'") != std::string::npos || !vorna::IsValidUtf8(escaped))
        std::abort();
    return 0;
}
