// Reads keys through the key table; see key_reader.h.
#include "config/key_reader.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <type_traits>

namespace vorna {

namespace {

// Guards `outside`, which every reader in the process shares; KeyNamesOutsideTheTable takes the
// same lock.
std::mutex outsideMutex;
std::vector<std::string> outside;  // names asked for that no table knows

// Each entry is the application, a space, the name and the reason suffix, so "demo" asking for
// "Sise" gives "demo Sise". A linear search drops duplicates, so a name asked for again at each
// reload is listed once.
void RecordOutside(std::string_view application, std::string_view name, const char* why) {
    std::lock_guard<std::mutex> hold(outsideMutex);
    std::string entry = std::string(application) + " " + std::string(name) + why;
    if (std::find(outside.begin(), outside.end(), entry) == outside.end())
        outside.push_back(std::move(entry));
}

// The table's default, or false when the caller derives it ("(DMARCcompatible)", "").
bool NumberDefault(const KeyInfo& key, uint32_t& value) {
    // Only a default made entirely of digits counts: "110" gives 110, "(DMARCcompatible)" stops at
    // the parenthesis, "12x" fails the end check, and "" is refused by the empty test.
    std::string_view text = key.defaultText;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

TableKeyReader::TableKeyReader(const ConfigHandle& store, std::string_view application,
                               std::span<const KeyInfo> keys)
    : store_(store), application_(application), keys_(keys) {}

// A name the table knows, but asked for as another kind or width, is recorded and answered like an
// unknown name, so the field keeps its value rather than being filled from bytes of the wrong
// size. A width of 0 skips the width test, which Read uses for texts.
const KeyInfo* TableKeyReader::Find(std::string_view name, KeyKind kind, uint32_t width) const {
    const KeyInfo* key = FindKey(keys_, name);
    if (key == nullptr) {
        RecordOutside(application_, name, "");
        return nullptr;
    }
    if (key->kind != kind || (width != 0 && key->width != width)) {
        RecordOutside(application_, name, " (read as another kind or width)");
        return nullptr;
    }
    return key;
}

KeyRead TableKeyReader::ReadNumber(const KeyInfo& key, uint32_t& field, bool reset,
                                   OutOfRange rule) {
    uint32_t stored = 0;
    bool found = false;
    // A one-byte key is read into a byte and widened; every other number key is read as four
    // bytes.
    if (key.width == 1) {
        uint8_t byte = 0;
        found = ConfigReadExact(store_, application_, key.name, byte);
        stored = byte;
    } else {
        found = ConfigReadExact(store_, application_, key.name, stored);
    }
    uint32_t fallback = 0;
    // The default is applied before the presence test, so a missing key leaves the table default
    // when resetting and the earlier value when keeping.
    if (reset && NumberDefault(key, fallback)) field = fallback;
    if (!found) return KeyRead::kMissing;
    if (stored >= key.low && stored <= key.high) {
        field = stored;
        return KeyRead::kRead;
    }
    // With the range 1 to 65535 and a default of 110, a stored 0 becomes 1 when clamped; when
    // refused, the field stays 110.
    if (rule == OutOfRange::kClamped) field = std::clamp(stored, key.low, key.high);
    // The note is built from `field` after the choice, so it names the value actually in effect,
    // as in "... 0 is out of range (1 to 65535); 1 is used".
    notes_.push_back(std::string(key.name) + " " + std::to_string(stored) + " is out of range (" +
                     KeyRangeText(key) + "); " + std::to_string(field) + " is used");
    return KeyRead::kAdjusted;
}

KeyRead TableKeyReader::ReadFlag(const KeyInfo& key, bool& field, bool reset) {
    uint32_t fallback = 0;
    // Any non-zero numeric default makes the flag true.
    if (reset && NumberDefault(key, fallback)) field = fallback != 0;
    return ConfigReadExact(store_, application_, key.name, field) ? KeyRead::kRead
                                                                  : KeyRead::kMissing;
}

KeyRead TableKeyReader::ReadText(const KeyInfo& key, std::string& field, bool reset) {
    // A default beginning with "(" is derived by the caller, so the field is left as the caller
    // set it. An empty default clears the field.
    if (reset && key.defaultText[0] != '(') field = key.defaultText;
    return ConfigReadString(store_, application_, key.name, field, key.width) ? KeyRead::kRead
                                                                              : KeyRead::kMissing;
}

template <typename Field>
KeyRead TableKeyReader::Read(std::string_view name, Field& field, bool reset, OutOfRange rule) {
    // The field's type chooses the kind and width that Find expects. A bool must be a one-byte
    // flag, and a string may be a text of any width. A one-byte integer must be a Byte key of
    // width 1. Any other integer must be a Number key whose width is its size, which is 4 for
    // uint32_t.
    if constexpr (std::is_same_v<Field, bool>) {
        const KeyInfo* key = Find(name, KeyKind::Flag, 1);
        return key ? ReadFlag(*key, field, reset) : KeyRead::kMissing;
    } else if constexpr (std::is_same_v<Field, std::string>) {
        const KeyInfo* key = Find(name, KeyKind::Text, 0);
        return key ? ReadText(*key, field, reset) : KeyRead::kMissing;
    } else {
        constexpr bool narrow = sizeof(Field) == 1;
        const KeyInfo* key = Find(name, narrow ? KeyKind::Byte : KeyKind::Number, sizeof(Field));
        if (key == nullptr) return KeyRead::kMissing;
        // The field's current value goes in, so a refused number, or a missing key without a
        // numeric default, comes back unchanged.
        uint32_t wide = field;
        KeyRead read = ReadNumber(*key, wide, reset, rule);
        field = static_cast<Field>(wide);
        return read;
    }
}

// These variants reset to the table default first, while the Keep ones below keep what the field
// held. Flags and texts have no range, so they pass kRefused only to fill the parameter.
KeyRead TableKeyReader::Number(std::string_view name, uint32_t& field, OutOfRange rule) {
    return Read(name, field, true, rule);
}
KeyRead TableKeyReader::Number(std::string_view name, uint8_t& field, OutOfRange rule) {
    return Read(name, field, true, rule);
}
KeyRead TableKeyReader::Flag(std::string_view name, bool& field) {
    return Read(name, field, true, OutOfRange::kRefused);
}
KeyRead TableKeyReader::Text(std::string_view name, std::string& field) {
    return Read(name, field, true, OutOfRange::kRefused);
}
KeyRead TableKeyReader::KeepNumber(std::string_view name, uint32_t& field, OutOfRange rule) {
    return Read(name, field, false, rule);
}
KeyRead TableKeyReader::KeepNumber(std::string_view name, uint8_t& field, OutOfRange rule) {
    return Read(name, field, false, rule);
}
KeyRead TableKeyReader::KeepFlag(std::string_view name, bool& field) {
    return Read(name, field, false, OutOfRange::kRefused);
}
KeyRead TableKeyReader::KeepText(std::string_view name, std::string& field) {
    return Read(name, field, false, OutOfRange::kRefused);
}

bool TableKeyReader::Has(std::string_view name) const {
    // An unknown name is recorded, but the store is still asked; an item of any size counts as
    // present.
    if (FindKey(keys_, name) == nullptr) RecordOutside(application_, name, "");
    size_t size = 0;
    return ConfigItemSize(store_, application_, name, size);
}

std::vector<std::string> KeyNamesOutsideTheTable() {
    // A copy is returned under the lock, so the caller can walk it while readers keep recording.
    std::lock_guard<std::mutex> hold(outsideMutex);
    return outside;
}

}  // namespace vorna
