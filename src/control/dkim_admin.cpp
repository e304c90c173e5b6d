// The DKIM side of vornactl; see dkim_admin.h.
#include "control/dkim_admin.h"

#include "crypto/dkim_keys.h"
#include "platform/files.h"

namespace vorna {

// Checks run in an order that keeps the disk untouched for as long as possible. The names are
// checked first, then the folder is made, then the key is generated, and only then is the file
// created. If generation fails, problem holds the generator's text and no empty key file exists.
// The file is created only when the name is free, and the taken flag tells an existing key apart
// from any other create failure.
std::optional<NewDkimKey> WriteNewDkimKey(const std::string& domain, const std::string& selector,
                                          DkimAlgorithm algorithm, std::string& problem) {
    if (!IsDkimName(domain) || !IsDkimName(selector)) {
        problem = "a domain and a selector are DNS names (letters, digits, hyphens and dots)";
        return std::nullopt;
    }
    if (!MakePrivateDirectory(kDkimKeyDirectory)) {
        problem = std::string("the folder ") + kDkimKeyDirectory + " cannot be made";
        return std::nullopt;
    }
    NewDkimKey made;
    made.keyFile = std::string(kDkimKeyDirectory) + "/" + domain + "." + selector + ".key";
    std::optional<std::string> pem = NewDkimPrivateKey(algorithm, problem);
    if (!pem) return std::nullopt;
    bool taken = false;
    FileHandle file = FileCreateNewExact(made.keyFile, taken);
    if (!file) {
        problem = taken ? made.keyFile + " exists already; choose another selector"
                        : made.keyFile + " cannot be created";
        return std::nullopt;
    }
    // Success means the key's bytes and the folder's entry were both synced and the file closed
    // without error. If any of these steps fails, the file is deleted, so no partial key is left
    // under the name that DKIMKeys would point to.
    if (!file.WriteString(*pem) || !file.Sync() || !file.CloseChecked() ||
        !SyncDirectory(kDkimKeyDirectory)) {
        FileDelete(made.keyFile);
        problem = made.keyFile + " cannot be written";
        return std::nullopt;
    }
    // The published record is derived from the same PEM that was written, so the zone line matches
    // the key on disk.
    made.zoneLine = DkimZoneLine(domain, selector, DkimPublicRecord(*pem));
    return made;
}

// One resolver serves every configured key. A key that cannot be read skips the DNS steps. A key
// that others may read is still compared with DNS, so one entry can give two lines. No keys, or
// all keys in order, gives an empty vector.
std::vector<std::string> CheckDkimKeys(const GlobalSettings& settings,
                                       const ResolverOptions& resolverOptions) {
    std::vector<std::string> problems;
    Resolver resolver(resolverOptions);
    for (const DkimKeyEntry& entry : settings.dkimKeys) {
        std::string where = "DKIM key " + entry.selector + " of " + entry.domain + ": ";
        std::string problem;
        std::optional<DkimSigningKey> key =
            ReadDkimKey(entry.keyFile, entry.domain, entry.selector, problem);
        if (!key) {
            problems.push_back(where + problem + "; mail for " + entry.domain +
                               " goes out without this signature");
            continue;
        }
        if (OthersMayRead(entry.keyFile))
            problems.push_back(where + entry.keyFile +
                               " may be read by others; make it the owner's alone (chmod 600)");
        bool temporary = false;
        std::string reason;
        std::string name = DkimRecordName(entry.domain, entry.selector);
        std::vector<std::string> records = resolver.QueryTXT(name, temporary, &reason);
        // When no TXT record comes back, temporary separates a failed query from a name with
        // nothing published. Both lines end with the record to publish, built from this key.
        if (records.empty()) {
            problems.push_back(
                where +
                (temporary ? "DNS could not be asked for " + name +
                                 (reason.empty() ? "" : " (" + reason + ")")
                           : "DNS publishes no record at " + name) +
                "; publish: " +
                DkimZoneLine(entry.domain, entry.selector, DkimPublicRecord(key->privateKeyPem)));
            continue;
        }
        std::string mismatch;
        bool matched = false;
        // The key passes if any published record matches. The || stops comparing after the first
        // match. When none match, mismatch holds what the last comparison left in it.
        for (const std::string& record : records)
            matched = matched || DkimRecordMatches(record, key->privateKeyPem, mismatch);
        if (!matched)
            problems.push_back(where + "the key does not match what DNS publishes at " + name +
                               " (" + mismatch + ")");
    }
    return problems;
}

}  // namespace vorna
