// libFuzzer target for what mail and store entries from outside pass through first: the
// line reader in mail mode, the header scanner, the address check and the member entry
// parser. Any bytes must be read without fault, within the bounds, and every address the
// check passes must be one that cannot carry a second recipient or a command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lists/members.h"
#include "platform/line_reader.h"
#include "text/address_check.h"
#include "text/header_scanner.h"

namespace {

void CheckAddress(std::string_view address) {
    if (!vorna::IsAcceptableAddress(address)) return;
    if (address.size() > vorna::kMaxAddressLength) __builtin_trap();
    for (char c : address) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == ',' || c == '<' || c == '>' || c == '(' || c == ')')
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = 1 + data[0] % 7;  // the input arrives in pieces of 1 to 7 bytes
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    vorna::StringSource source(input, chunk);
    vorna::LineReader reader(source, 5 + data[0] % 13, vorna::LineEnds::kMail);
    vorna::HeaderScanner scanner(reader, 200);
    vorna::HeaderField field;
    size_t bytes = 0;
    while (scanner.Next(field)) {
        if (field.lines.empty() || field.lines.size() > vorna::kFieldLineLimit + 1)
            __builtin_trap();
        for (const std::string& line : field.lines) {
            if (line.size() > 200) __builtin_trap();
            if (line.find('\0') != std::string::npos || line.find('\n') != std::string::npos)
                __builtin_trap();
            bytes += line.size();
        }
        std::string value = field.Unfolded();
        (void)vorna::FindBoundaryInLine(value);
    }
    if (bytes > input.size()) __builtin_trap();
    std::string rest;
    (void)reader.CopyRest([&rest](std::string_view block) {
        rest.append(block);
        return true;
    });
    if (rest.size() > input.size()) __builtin_trap();

    CheckAddress(input);
    vorna::Member member = vorna::ParseMemberEntry(input);
    if (member.address.size() > vorna::kMemberAddressLimit) __builtin_trap();
    CheckAddress(member.address);
    return 0;
}
