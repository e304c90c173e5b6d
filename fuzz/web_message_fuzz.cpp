// libFuzzer target for the web archive's message reader: any bytes are read as mail
// through GMime without fault, every text it gives is valid UTF-8 without NUL (the pages
// show it), and every attachment it lists can be fetched with the size it listed.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webarchive/message_reader.h"

namespace {

void CheckText(const std::string& text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
        text.find('\0') != std::string::npos)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    vorna::DecodedMessage message;
    std::string problem;
    if (vorna::DecodeMessage(input, message, problem)) {
        for (const std::string* text :
             {&message.subject, &message.fromName, &message.fromAddress, &message.messageId})
            CheckText(*text);
        for (const auto& [name, value] : message.headers) CheckText(value);
        for (const std::string& part : message.textParts) CheckText(part);
        if (message.attachments.size() > vorna::kMaxParts) __builtin_trap();
        for (const vorna::PartSummary& part : message.attachments) {
            CheckText(part.fileName);
            std::optional<vorna::Attachment> got = vorna::DecodeAttachment(input, part.index);
            if (!got || got->bytes.size() != part.size) __builtin_trap();
        }
    }
    CheckText(vorna::HtmlToText(vorna::ValidUtf8(input)));
    CheckText(vorna::ConvertToUtf8(input, size > 0 && data[0] % 2 ? "windows-1252" : "utf-8"));
    return 0;
}
