// Confirmation codes that nobody can compute from outside: HMAC-MD5 of the time stamp, the
// list and the address under a key of random bytes that the daemon makes at its first start and
// keeps in a file of mode 0600 in the data directory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr const char* kConfirmationKeyFile = "Confirm.key";
inline constexpr size_t kConfirmationKeyBytes = 32;    // made
inline constexpr size_t kConfirmationKeyMinimum = 16;  // accepted when read
inline constexpr size_t kConfirmationKeyMaximum = 1024;

// HMAC-MD5 of the text under the key as 32 lower-case hexadecimal digits. The encodings
// live in the transport layer, so the program hands the function in.
using KeyedDigest = std::function<std::string(std::string_view text, std::string_view key)>;

class ConfirmationKey {
  public:
    ConfirmationKey(std::string secret, KeyedDigest digest)
        : secret_(std::move(secret)), digest_(std::move(digest)) {}

    // Reads the key file of the directory (empty: the current one), or makes it with
    // random bytes from the operating system when it does not exist. Nothing, with the
    // reason, when it cannot be read or made or is too short.
    static std::optional<ConfirmationKey> LoadOrCreate(std::string_view directory,
                                                       KeyedDigest digest, std::string& reason);

    // The code of a request made at the time stamp (log form) for the address on the list.
    // The parts are joined with line ends, which none of them can hold, so no two
    // different requests share a text.
    std::string Code(std::string_view timestamp, std::string_view listName,
                     std::string_view address) const;

  private:
    std::string secret_;
    KeyedDigest digest_;
};

}  // namespace vorna
