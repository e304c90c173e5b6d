// The DKIM keys of "DKIMKeys": entries separated by ";", each "DOMAIN SELECTOR KEYFILE"
// (the key file relative to the data directory). Keys of one domain sign side by side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna {

struct DkimKeyEntry {
    std::string domain;    // lower case
    std::string selector;  // lower case
    std::string keyFile;

    bool operator==(const DkimKeyEntry&) const = default;
};

// A domain or selector as DNS names them under "_domainkey": labels of letters, digits and
// hyphens, separated by dots; nothing that could name a path or another record.
bool IsDkimName(std::string_view name);

// The entries in order. False, with the entry in *bad, when an entry is not three words or
// its domain or selector is not a DKIM name; the entries before it are kept.
[[nodiscard]] bool ParseDkimKeyList(std::string_view text, std::vector<DkimKeyEntry>& entries,
                                    std::string* bad = nullptr);
std::string DkimKeyListText(const std::vector<DkimKeyEntry>& entries);

// The entries that sign for domain (compared without regard to case).
std::vector<DkimKeyEntry> DkimKeysOf(const std::vector<DkimKeyEntry>& entries,
                                     std::string_view domain);

}  // namespace vorna
