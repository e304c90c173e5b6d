// Names of the files a list keeps in the data directory.
#pragma once

#include <string>
#include <string_view>

namespace vorna {

// The list name as part of a file name: lower case when it is plainly safe (letters,
// digits, "-", "_", "." and no leading "."), otherwise "x-" and its bytes in hexadecimal,
// so no list name can reach outside the data directory.
std::string ListFileStem(std::string_view listName);

}  // namespace vorna
