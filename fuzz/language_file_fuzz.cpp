// libFuzzer target for the language file parser and both expansions: any content must
// parse without fault, and no expansion may exceed its buffer or invent a text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/language.h"

namespace {

constexpr size_t kFuzzBufferLimit = 40;

void Check(const vorna::LanguageHandle& language, std::string_view key) {
    std::optional<std::string_view> text = vorna::FindText(language, key);
    std::string buffer = vorna::TextToBufferAB(language, key, "%a%b%1", "B%a", kFuzzBufferLimit);
    if (buffer.size() > kFuzzBufferLimit) __builtin_trap();
    std::string numbered = vorna::TextToBufferAN(language, key, "A", 4294967295u, kFuzzBufferLimit);
    if (numbered.size() > kFuzzBufferLimit) __builtin_trap();
    std::string full = vorna::TextToString(language, key, "A", "%1", 7);
    if (!text && !full.empty()) __builtin_trap();
    if (text && text->find('%') == std::string_view::npos && full != *text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    vorna::LanguageHandle language = vorna::ParseLanguage("fz", content);
    // The first line's key, as the file spells it, and a few fixed ones.
    std::string_view firstLine = content.substr(0, content.find('\n'));
    size_t start = firstLine.find_first_not_of(' ');
    std::string_view key =
        start == std::string_view::npos ? std::string_view() : firstLine.substr(start);
    key = key.substr(0, key.find(' '));
    Check(language, key);
    for (std::string_view fixed : {"k", "a.b", "a", ".", "a..b", "Commands.reply.Subject"})
        Check(language, fixed);
    return 0;
}
