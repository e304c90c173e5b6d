// The binary form of the configuration store: the OS/2 profile layout, read and written
// by our own code so that a VORNA.INI carried over from OS/2 opens as it is.
// Private to the configuration store; pure functions over bytes, no files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/config_tree.h"

namespace vorna {

inline constexpr size_t kProfileValueLimit = 65535;  // lengths are 16-bit
inline constexpr size_t kProfileNameLimit = 65534;   // plus the terminating NUL
inline constexpr size_t kProfileHeaderSize = 20;
inline constexpr size_t kProfileApplicationRecordSize = 20;
inline constexpr size_t kProfileKeyRecordSize = 24;

// Reads a profile into an empty tree. The bytes are untrusted: on any inconsistency
// (bad signature, wrong size, an offset or length past the end, a loop in a chain,
// unequal twin lengths, a duplicate name) the result is false, the reason says where,
// and the tree is left empty.
[[nodiscard]] bool ParseProfile(std::string_view data, ConfigTree& tree, std::string& reason);

// Lays the tree out as a profile. False, with the reason naming application and key,
// when a value or a name is longer than the layout can hold; out is then unchanged.
[[nodiscard]] bool RenderProfile(const ConfigTree& tree, std::string& out, std::string& reason);

}  // namespace vorna
