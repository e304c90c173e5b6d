// The configuration store's in-memory tree, shared by the store and its two file forms.
// Private to the store: callers see values only through config_store.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vorna {

// Most value bytes a loaded tree may hold (a file holds at most kConfigFileLimit): a
// damaged or hostile file must not make a load take unbounded memory.
inline constexpr size_t kConfigTreeLimit = size_t{256} << 20;

// How the text form presents a key. Kept with the key; set by the format file.
enum class Presentation : uint8_t {
    Automatic,
    Omitted,
    Numbers,
    Text,
    TerminatedText,
    TextList,
    HexBytes,
};

struct ConfigValue {
    std::string bytes;
    Presentation presentation = Presentation::Automatic;
    uint32_t width = 1;
    // Comment lines ("#" or ";") read before the key, each ended by "\n"; the text form
    // writes them back in front of it, so a save never drops what an operator wrote.
    std::string comments;
};

// std::string orders by unsigned bytes with a prefix first, as the store's lists must be.
using ConfigKeys = std::map<std::string, ConfigValue, std::less<>>;
using ConfigTree = std::map<std::string, ConfigKeys, std::less<>>;

}  // namespace vorna
