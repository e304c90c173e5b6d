// Every configuration key the daemon knows, global ("$SYS") and per list, with its kind,
// width, range and default: used to report misspelt keys and impossible values in the log
// and by vornactl, and to turn an operator's value text into the bytes stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"

namespace vorna {

enum class KeyKind : uint8_t {
    Flag,       // one byte, 0 or 1
    Byte,       // one byte, a number in [low, high]
    Number,     // four bytes little-endian, a number in [low, high]
    Text,       // at most `width` characters
    MemberSet,  // a list of entries, one a line
};

struct KeyInfo {
    const char* name;
    KeyKind kind;
    uint32_t width;  // bytes of a number; characters of a text
    uint32_t low;
    uint32_t high;
    const char* defaultText;  // as shown to an operator ("" for empty)
    const char* meaning;
};

std::span<const KeyInfo> SystemKeys();
std::span<const KeyInfo> ListKeys();

// The key of exactly this name, or null.
const KeyInfo* FindKey(std::span<const KeyInfo> keys, std::string_view name);
// The known name nearest to a misspelt one (case ignored; at most a third of its letters
// wrong), or empty when none is near.
std::string NearestKeyName(std::span<const KeyInfo> keys, std::string_view name);

// A number key's range as a sentence reads it ("1 to 65535", "at least 1").
std::string KeyRangeText(const KeyInfo& key);

// What is wrong with a stored value of the key, or empty when it is fine.
std::string CheckStoredValue(const KeyInfo& key, std::string_view bytes);
// The value as an operator reads it ("1", "demo", "3 entries").
std::string ShowStoredValue(const KeyInfo& key, std::string_view bytes);
// Turns an operator's value text into the bytes to store; false with a reason when the
// text is of the wrong kind or out of range. Member sets are not set this way.
[[nodiscard]] bool EncodeKeyValue(const KeyInfo& key, std::string_view text, std::string& bytes,
                                  std::string& reason);

// The key's first line in the manual page vorna.tni(5), in roff: its kind, width, range
// and default ("number, 4 bytes (1 to 65535); default 110."), so the page follows the table.
std::string KeyManualLine(const KeyInfo& key);

struct KeyProblem {
    std::string application;
    std::string key;
    std::string text;  // what is wrong, a whole sentence
};
// Unknown keys (with the nearest known name) and impossible values of one application:
// "$SYS" is checked against the global keys, any other name against the list keys.
std::vector<KeyProblem> CheckApplicationKeys(const ConfigHandle& store,
                                             std::string_view application);

}  // namespace vorna
