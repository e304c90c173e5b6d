// Unpredictable text from the system's random source (through OpenSSL), for message IDs and
// tokens nobody may guess.
#pragma once

#include <cstddef>
#include <string>

namespace vorna {

// 2 * bytes lower-case hexadecimal digits; empty when the random source fails.
std::string RandomHex(size_t bytes);

}  // namespace vorna
