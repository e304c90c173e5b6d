// libFuzzer target for the address reader and the display-name writer: any bytes are read
// without fault; what is read carries no control bytes; a name written back for a header
// reads back as the same name, in lines of at most 76 octets when it had to be encoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/address_parser.h"
#include "text/encoded_words.h"

namespace {

// Tabs may stand in a name; no other control byte may.
bool HasControl(std::string_view text) {
    for (char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
}

std::string Unfolded(std::string text) {
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 2);
    return text;
}

void CheckWritten(const std::string& name) {
    if (name.empty() || vorna::AsUtf8(name) != name || name.find('\t') != std::string::npos) return;
    std::string written = vorna::DisplayNameForHeader(name, 6);
    bool encoded = written.find("=?") != std::string::npos;
    std::string full = "From: " + written;
    size_t start = 0;
    for (size_t end; encoded && (end = full.find("\r\n", start)) != std::string::npos;
         start = end + 2)
        if (end - start > 76) __builtin_trap();
    if (encoded && full.size() - start > 76) __builtin_trap();
    for (unsigned char c : written)
        if (c >= 0x80) __builtin_trap();
    vorna::AddressList back = vorna::ParseSingleMailbox(Unfolded(written) + " <a@example.org>");
    if (!back.Readable() || back.mailboxes[0].displayName != name) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    vorna::AddressList list = vorna::ParseAddressList(input);
    if (!list.Readable() && !list.mailboxes.empty()) __builtin_trap();
    for (const vorna::NamedAddress& mailbox : list.mailboxes) {
        if (HasControl(mailbox.address) || HasControl(mailbox.displayName)) __builtin_trap();
        if (mailbox.address.find('@') == std::string::npos) __builtin_trap();
        CheckWritten(mailbox.displayName);
    }
    (void)vorna::ParseReturnPath(input);
    (void)vorna::AuthorOf(input, &list.failure);
    std::string subject = vorna::SubjectForHeader(input);
    for (unsigned char c : subject)
        if (c >= 0x80) __builtin_trap();
    return 0;
}
