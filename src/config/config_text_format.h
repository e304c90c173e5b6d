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

// Where the parts of a text file are, so that a save can change only what changed:
// byte offsets into the file, each range ending past its last line's end.
struct TextKeySpan {
    std::string application;
    std::string key;
    size_t begin = 0;
    size_t end = 0;
    size_t line = 0;  // 1 for the first line of the file
};
struct TextBlockSpan {
    std::string application;
    size_t begin = 0;   // the "[name]" line
    size_t insert = 0;  // the "[/name]" line, where new keys go
    size_t end = 0;     // past the "[/name]" line
};
struct TextLayout {
    std::vector<TextKeySpan> keys;  // in file order; a key given twice has two
    std::vector<TextBlockSpan> blocks;
    size_t tail = 0;   // where new applications go: the end mark's line, or the end
    bool crlf = true;  // the file's lines end in CR LF (else LF alone)
};

// Reads a whole text file into the tree (which may already hold applications: blocks
// add to them). Malformed lines are handled leniently and never fail; false only when
// the values would pass kConfigTreeLimit (reason says so; the tree is then partial).
// Lines that cannot be placed are skipped and, when asked for, listed.
[[nodiscard]] bool LoadTextFile(std::string_view content, ConfigTree& tree, std::string& reason,
                                std::vector<UnplacedLine>* unplaced = nullptr,
                                TextLayout* layout = nullptr);

// Sets the presentation of keys named in a format file; creates nothing.
void ApplyFormatFile(std::string_view content, ConfigTree& tree);

// The whole file for the tree, CR LF line ends.
std::string RenderTextFile(const ConfigTree& tree);

// One key's lines as RenderTextFile writes them, its comment lines first when asked.
void AppendTextKey(std::string& out, const std::string& name, const ConfigValue& value,
                   bool withComments);

// The file read as original (into the tree before, with layout) changed into after with the
// least rewriting: a changed key is rewritten where it stands, with its indentation; a
// removed key loses only its own lines (comments above it stay); a new key goes before
// the closing line of the last block of its application; a new application goes at the
// end. Comments, blank lines and order stay. The result is read back: should it not give
// after, the whole file is rendered anew instead. layout becomes the result's layout.
std::string EditTextFile(std::string_view original, const ConfigTree& before,
                         const ConfigTree& after, TextLayout& layout);

// "line N: [APP] KEY given again on line M; ...": keys a file gives more than once.
std::vector<std::string> DuplicateKeyLines(const TextLayout& layout);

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
