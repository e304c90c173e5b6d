// The text form of the configuration store (".TNI"): reading a file into the tree,
// writing the tree back, and the format file (".FMT") that picks how keys are shown.
// Private to the configuration store; pure functions over bytes, no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_tree.h"

namespace vorna {

inline constexpr size_t kTextLineLimit = 512;     // longer lines are cut
inline constexpr size_t kTextNameLimit = 256;     // applications and list keys
inline constexpr size_t kTextKeyNameLimit = 128;  // names of key lines
// Widest number element read or written; a wider "(w)" prefix reads as text.
inline constexpr uint32_t kNumberWidthLimit = 64;
inline constexpr size_t kTextSegmentLength = 60;
inline constexpr size_t kTextWrapColumn = 80;

// A line the reader could not place: a key line without "=", or a line between blocks
// that does not open one. Comment lines ("#" or ";" first) are kept, not problems.
struct UnplacedLine {
    size_t number;  // 1 for the first line of the file
    std::string text;
};
inline constexpr size_t kUnplacedLineShown = 80;  // characters of an unplaced line kept

// Reads a whole text file into the tree (which may already hold applications: blocks
// add to them). Malformed lines are handled leniently and never fail; false only when
// the values would pass kConfigTreeLimit (reason says so; the tree is then partial).
// Lines that cannot be placed are skipped and, when asked for, listed.
[[nodiscard]] bool LoadTextFile(std::string_view content, ConfigTree& tree, std::string& reason,
                                std::vector<UnplacedLine>* unplaced = nullptr);

// Sets the presentation of keys named in a format file; creates nothing.
void ApplyFormatFile(std::string_view content, ConfigTree& tree);

// The whole file for the tree, CR LF line ends.
std::string RenderTextFile(const ConfigTree& tree);

// The presentation a key is written in, and its width for Numbers.
struct WrittenPresentation {
    Presentation kind;
    uint32_t width;
};
WrittenPresentation EffectivePresentation(std::string_view keyName, const ConfigValue& value);

// The format file's name for a store file: the base name's extension replaced by ".FMT".
std::string FormatFileName(std::string_view storeName);

// The store's name rule for option "T": the third-last character becomes "T" (X.INI
// opens X.TNI); names of three characters or fewer stay as they are.
std::string TextStoreName(std::string_view name);

}  // namespace vorna
