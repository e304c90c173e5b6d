// Reads an application's keys through the key table, so that each key's width, range and
// default are written once, in the table: a reader names the key and the table does the rest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "config/key_catalogue.h"

namespace vorna {

// What a stored number outside its key's range turns into.
enum class OutOfRange : uint8_t {
    kRefused,  // the value the field held (the default) stays, with a note
    kClamped,  // the nearer end of the range, with a note
};

enum class KeyRead : uint8_t {
    kMissing,   // not stored, of the wrong width or too long: the default serves
    kRead,      // the stored value
    kAdjusted,  // a number outside the range, refused or clamped
};

class TableKeyReader {
  public:
    TableKeyReader(const ConfigHandle& store, std::string_view application,
                   std::span<const KeyInfo> keys);

    // A missing key gives the table's default; a default the table derives from another
    // value ("(AdminName)") is the caller's, set in the field before the call.
    KeyRead Number(std::string_view name, uint32_t& field, OutOfRange rule = OutOfRange::kRefused);
    KeyRead Number(std::string_view name, uint8_t& field, OutOfRange rule = OutOfRange::kRefused);
    // Any byte but 0 sets a flag, as it always has.
    KeyRead Flag(std::string_view name, bool& field);
    KeyRead Text(std::string_view name, std::string& field);

    // The same for keys that keep what they had when they go missing at a reload.
    KeyRead KeepNumber(std::string_view name, uint32_t& field,
                       OutOfRange rule = OutOfRange::kRefused);
    KeyRead KeepNumber(std::string_view name, uint8_t& field,
                       OutOfRange rule = OutOfRange::kRefused);
    KeyRead KeepFlag(std::string_view name, bool& field);
    KeyRead KeepText(std::string_view name, std::string& field);

    bool Has(std::string_view name) const;

    // Values refused or brought into range, and what was used instead.
    const std::vector<std::string>& Notes() const { return notes_; }

  private:
    const KeyInfo* Find(std::string_view name, KeyKind kind, uint32_t width) const;
    KeyRead ReadNumber(const KeyInfo& key, uint32_t& field, bool reset, OutOfRange rule);
    KeyRead ReadFlag(const KeyInfo& key, bool& field, bool reset);
    KeyRead ReadText(const KeyInfo& key, std::string& field, bool reset);
    template <typename Field>
    KeyRead Read(std::string_view name, Field& field, bool reset, OutOfRange rule);

    const ConfigHandle& store_;
    std::string application_;
    std::span<const KeyInfo> keys_;
    std::vector<std::string> notes_;
};

// Names a reader asked for that its table does not know, since the start of the process
// (a misspelt name in a reader reads nothing and is a fault of the program).
std::vector<std::string> KeyNamesOutsideTheTable();

}  // namespace vorna
