// libFuzzer target for the automatic-mail check: any header fields must be read without
// fault, and the reason it gives for the log must stay short (the log itself shows control
// bytes as "?").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/automatic_mail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    vorna::AutomaticMailCheck check({"tech.example.org", "tech@example.org"});
    // Each line is one field, continuation lines already joined.
    while (!input.empty()) {
        size_t end = input.find('\n');
        check.Take(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    if (check.IsAutomatic() != !check.Reason().empty()) __builtin_trap();
    if (check.Reason().size() > 200) __builtin_trap();
    if (check.IsAutomatic() && check.Sender().size() > size) __builtin_trap();
    return 0;
}
