// The DMARC policy of an author domain (RFC 7489, with the DNS tree walk of DMARCbis): the
// record parser, the walk over "_dmarc." names, and a look-up that caches the answers by
// their TTL. Lists ask it whether a post's From must be rewritten to the list's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/resolver.h"

namespace vorna {

enum class DmarcPolicy : uint8_t {
    kNoPolicy = 0,  // no DMARC record governs the domain
    kNone = 1,
    kQuarantine = 2,
    kReject = 3,
};
std::string_view DmarcPolicyName(DmarcPolicy policy);

// One record's policies; sp and np are absent when the record does not set them (or sets
// a value that is not a policy).
struct DmarcRecord {
    DmarcPolicy p = DmarcPolicy::kNone;
    std::optional<DmarcPolicy> sp;
    std::optional<DmarcPolicy> np;
};

// A TXT text as a DMARC record: none unless it begins with "v=DMARC1". A missing or unknown
// p= reads as none, as DMARCbis asks of an otherwise valid record.
[[nodiscard]] std::optional<DmarcRecord> ParseDmarcRecord(std::string_view text);

// The policy a record applies to an author domain: its p= when found at the author domain
// itself; for a subdomain np= when the author domain does not exist, else sp=, each falling
// back to the next (np to sp to p).
[[nodiscard]] DmarcPolicy AppliedPolicy(const DmarcRecord& record, bool atAuthorDomain,
                                        bool authorDomainExists);

// The names a walk asks, in order: "_dmarc." and the author domain, then its parents
// toward the top (a name of more than 8 labels goes straight to its last 7), at most 8.
[[nodiscard]] std::vector<std::string> DmarcQueryNames(std::string_view authorDomain);

// The organisational domain of a name by the Public Suffix List (libpsl's built-in list):
// the registrable domain, or the name itself when it has none.
[[nodiscard]] std::string OrganisationalDomain(std::string_view domain);

struct DmarcVerdict {
    DmarcPolicy policy = DmarcPolicy::kNoPolicy;
    bool failed = false;       // no answer could be had: the policy is unknown
    std::string policyDomain;  // where the governing record was found
    std::string reason;        // for the log, when failed
    // quarantine and reject make receivers refuse or junk a list's copy; unknown counts too
    bool RewriteNeeded() const {
        return failed || policy == DmarcPolicy::kQuarantine || policy == DmarcPolicy::kReject;
    }
};

inline constexpr uint32_t kDmarcNegativeSeconds = 300;   // a negative answer without an SOA
inline constexpr uint32_t kDmarcLongestSeconds = 86400;  // no answer is kept longer
inline constexpr size_t kDmarcCacheEntries = 4096;

// Looks up policies and keeps each DNS answer for its TTL (capped at a day; negative
// answers for their SOA's time, else five minutes; failures are not kept). Safe to call
// from several threads at once; the cache holds at most `capacity` names.
class DmarcLookup {
  public:
    using TxtSource = std::function<TxtLookup(std::string_view name)>;
    using Clock = std::function<int64_t()>;  // seconds, never going back

    explicit DmarcLookup(TxtSource source, size_t capacity = kDmarcCacheEntries, Clock clock = {});
    ~DmarcLookup();
    DmarcLookup(const DmarcLookup&) = delete;
    DmarcLookup& operator=(const DmarcLookup&) = delete;

    [[nodiscard]] DmarcVerdict PolicyFor(std::string_view authorDomain);
    // Forgets every kept answer (the name server changed).
    void Forget();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The check lists install (from_policy.h's FromRewriteCheck): rewrite needed, and the
// note for the log when the look-up failed.
using DmarcCheck = std::function<bool(std::string_view authorDomain, std::string* note)>;
[[nodiscard]] bool DmarcRewriteNeeded(DmarcLookup& lookup, std::string_view authorDomain,
                                      std::string* note);
// Over the name server of the current settings, the one the SMTP client asks; one cache
// per server.
[[nodiscard]] DmarcCheck DmarcFromRewriteCheck();

}  // namespace vorna
