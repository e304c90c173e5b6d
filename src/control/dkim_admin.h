// The DKIM side of vornactl: new keys ("vornactl dkim newkey") and the keys' part of
// "vornactl check" (readable, private, and what DNS publishes).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/dkim_signer.h"
#include "settings/global_settings.h"
#include "transport/resolver.h"

namespace vorna {

inline constexpr const char* kDkimKeyDirectory = "dkim";

struct NewDkimKey {
    std::string keyFile;   // relative to the data directory, as DKIMKeys names it
    std::string zoneLine;  // the record to publish
};
// Writes a new key for domain and selector as dkim/DOMAIN.SELECTOR.key (the folder 0700,
// the file 0600), never over an existing file.
[[nodiscard]] std::optional<NewDkimKey> WriteNewDkimKey(const std::string& domain,
                                                        const std::string& selector,
                                                        DkimAlgorithm algorithm,
                                                        std::string& problem);

// One line per configured key that cannot sign, is readable by others, or does not match
// the record DNS publishes for it.
std::vector<std::string> CheckDkimKeys(const GlobalSettings& settings,
                                       const ResolverOptions& resolver);

}  // namespace vorna
