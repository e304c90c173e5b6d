// Every message key the system expands, with the form of its expansion (a log or
// console buffer, or text written into a mail message) and the arguments it is given.
// Each shipped language file defines all of them.
#pragma once

#include <span>
#include <string_view>

namespace vorna {

enum class MessageForm { Buffer, File };

struct MessageKey {
    std::string_view key;
    MessageForm form;
    bool a;  // "%a": a string argument
    bool b;  // "%b": a second string argument
    bool n;  // "%1": a number
};

std::span<const MessageKey> MessageKeys();

// The entry of a key, or null for a key the system never expands.
const MessageKey* FindMessageKey(std::string_view key);

}  // namespace vorna
