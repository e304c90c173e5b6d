// Operator commands over store files: print any store in the text form, and convert a
// store between the binary (".INI") and text (".TNI") forms. Used by vornactl.
#pragma once

#include <ostream>
#include <string_view>

namespace vorna {

// Prints the store (the form chosen by its extension, .INI or .TNI in any case) in the
// text form on out, every key in the presentation its bytes choose. Errors go to err.
// Exit codes: 0 done, 1 missing, unreadable or damaged file, 2 unknown extension.
int RunConfigDump(std::string_view file, std::ostream& out, std::ostream& err);

// Reads source and writes its content to target, each in the form its extension names.
// The target is replaced crash-safely (a text target with its format file applied) and
// must not be held by a running writer. Exit codes as for RunConfigDump; 1 also when the
// target cannot be written or cannot hold a value (a binary value over 65535 bytes).
int RunConfigConvert(std::string_view source, std::string_view target, std::ostream& err);

}  // namespace vorna
