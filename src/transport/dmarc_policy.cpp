// DMARC policy look-ups; see dmarc_policy.h.
#include "transport/dmarc_policy.h"

#include <libpsl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/conversions.h"
#include "settings/global_settings.h"
#include "transport/transport_settings.h"

namespace vorna {

namespace {

constexpr std::string_view kDmarcPrefix = "_dmarc.";
// At most 8 names are asked for each author domain.
constexpr size_t kWalkQueries = 8;
// For a name of more than 8 labels, the walk starts again at its last 7 labels. With the full
// name, that makes 8 queries.
constexpr size_t kWalkShortened = 7;  // labels a long name is cut to after the first query
// This is the cap on the resolver timeout used by DmarcFromRewriteCheck.
constexpr int kDmarcAttemptSeconds = 3;

std::string_view Trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    size_t start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(kSpace);
    return text.substr(start, end - start + 1);
}

std::optional<DmarcPolicy> PolicyValue(std::string_view value) {
    if (EqualsNoCase(value, "none")) return DmarcPolicy::kNone;
    if (EqualsNoCase(value, "quarantine")) return DmarcPolicy::kQuarantine;
    if (EqualsNoCase(value, "reject")) return DmarcPolicy::kReject;
    return std::nullopt;
}

// Empty labels are dropped, so "a..b." gives a and b. The loop runs up to and including size() so
// that the last label is taken.
std::vector<std::string> Labels(std::string_view domain) {
    std::vector<std::string> labels;
    size_t start = 0;
    while (start <= domain.size()) {
        size_t dot = domain.find('.', start);
        if (dot == std::string_view::npos) dot = domain.size();
        if (dot > start) labels.emplace_back(domain.substr(start, dot - start));
        start = dot + 1;
    }
    return labels;
}

std::string Joined(const std::vector<std::string>& labels, size_t from) {
    std::string name;
    for (size_t i = from; i < labels.size(); ++i) {
        if (!name.empty()) name += '.';
        name += labels[i];
    }
    return name;
}

// Only ASCII letters are lowered, and any trailing dots are removed: "Example.COM." gives
// "example.com".
std::string LowerDomain(std::string_view domain) {
    std::string lower(domain);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    return lower;
}

// A name worth asking for: letters, digits, hyphens, underscores and dots, no address
// literal, labels of 63 characters at most.
bool PlausibleDomain(std::string_view domain) {
    // The limit is 253 less the 7 characters of "_dmarc.", so the name that is asked stays within
    // the DNS length of 253. Upper-case letters fail here, so callers lower the name first.
    if (domain.empty() || domain.size() > 253 - kDmarcPrefix.size()) return false;
    size_t label = 0;
    for (char c : domain) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.' || static_cast<unsigned char>(c) >= 0x80;
        if (!ok) return false;
        // The label length counts back from zero after each dot.
        label = c == '.' ? 0 : label + 1;
        if (label > 63) return false;
    }
    return true;
}

// A steady clock, so that cache expiry does not move when the wall clock is set.
int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string_view DmarcPolicyName(DmarcPolicy policy) {
    switch (policy) {
        case DmarcPolicy::kNone:
            return "none";
        case DmarcPolicy::kQuarantine:
            return "quarantine";
        case DmarcPolicy::kReject:
            return "reject";
        case DmarcPolicy::kNoPolicy:
            break;
    }
    // kNoPolicy, and any value outside the enum, ends up here.
    return "no policy";
}

std::optional<DmarcRecord> ParseDmarcRecord(std::string_view text) {
    DmarcRecord record;
    bool first = true;
    bool pSeen = false;
    size_t start = 0;
    // The loop runs up to and including size(), so an empty text still makes one pass and is
    // refused as having no version tag. A trailing ';' gives a last empty part, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = Trimmed(text.substr(start, end - start));
        start = end + 1;
        size_t equals = part.find('=');
        std::string_view tag = Trimmed(part.substr(0, equals));
        std::string_view value = equals == std::string_view::npos
                                     ? std::string_view()
                                     : Trimmed(part.substr(equals + 1));
        if (first) {
            // The version tag comes first, exactly so, or this is no DMARC record.
            if (equals == std::string_view::npos || !EqualsNoCase(tag, "v") || value != "DMARC1")
                return std::nullopt;
            first = false;
            continue;
        }
        if (part.empty() || equals == std::string_view::npos) continue;
        // Only the first p counts, and an unknown value reads as none. An sp or np tag with an
        // unknown value leaves its field unset, so a later tag of the same name can still set it.
        if (EqualsNoCase(tag, "p") && !pSeen) {
            pSeen = true;
            record.p = PolicyValue(value).value_or(DmarcPolicy::kNone);
        } else if (EqualsNoCase(tag, "sp") && !record.sp) {
            record.sp = PolicyValue(value);
        } else if (EqualsNoCase(tag, "np") && !record.np) {
            record.np = PolicyValue(value);
        }
    }
    if (first) return std::nullopt;
    return record;
}

// At the author domain, p applies. Below it, np applies when the author domain does not exist and
// the record has np; otherwise sp applies, falling back to p.
DmarcPolicy AppliedPolicy(const DmarcRecord& record, bool atAuthorDomain, bool authorDomainExists) {
    if (atAuthorDomain) return record.p;
    if (!authorDomainExists && record.np) return *record.np;
    return record.sp.value_or(record.p);
}

// For "a.b.example.com" the names are _dmarc. followed by a.b.example.com, b.example.com,
// example.com and com, longest first. A single label gives just one name.
std::vector<std::string> DmarcQueryNames(std::string_view authorDomain) {
    std::vector<std::string> names;
    std::vector<std::string> labels = Labels(authorDomain);
    if (labels.empty()) return names;
    names.push_back(std::string(kDmarcPrefix) + Joined(labels, 0));
    size_t count = labels.size() > kWalkQueries ? kWalkShortened : labels.size() - 1;
    for (; count >= 1 && names.size() < kWalkQueries; --count)
        names.push_back(std::string(kDmarcPrefix) + Joined(labels, labels.size() - count));
    return names;
}

// The registrable domain comes from the public suffix list built into libpsl: "mail.example.co.uk"
// gives "example.co.uk". When libpsl finds none, such as for a public suffix itself, the lowered
// name is kept.
std::string OrganisationalDomain(std::string_view domain) {
    std::string name = LowerDomain(domain);
    const psl_ctx_t* list = psl_builtin();
    if (list == nullptr || name.empty()) return name;
    const char* registrable = psl_registrable_domain(list, name.c_str());
    return registrable != nullptr ? std::string(registrable) : name;
}

struct DmarcLookup::State {
    TxtSource source;
    Clock clock;
    size_t capacity;
    std::mutex lock;  // guards answers
    struct Kept {
        TxtLookup lookup;
        int64_t expires;
    };
    // The std::less<> comparator lets the map be searched without building a key.
    std::map<std::string, Kept, std::less<>> answers;

    // The answer for one name, from the cache while it holds. The name server is asked
    // with no lock held.
    TxtLookup Answer(const std::string& name) {
        {
            std::lock_guard<std::mutex> hold(lock);
            auto found = answers.find(name);
            if (found != answers.end()) {
                // An entry is used only while its expiry is still ahead of the clock; one at or
                // past its expiry is removed and asked again.
                if (found->second.expires > clock()) return found->second.lookup;
                answers.erase(found);
            }
        }
        // Two threads that miss the same name may both ask for it; the later one to store its
        // answer overwrites the earlier.
        TxtLookup lookup = source(name);
        // Failures are never kept, so the next call asks the source again.
        if (lookup.outcome == DnsOutcome::kFailure) return lookup;
        uint32_t seconds =
            lookup.ttl.value_or(lookup.outcome == DnsOutcome::kRecords ? 0 : kDmarcNegativeSeconds);
        seconds = std::min(seconds, kDmarcLongestSeconds);
        if (seconds == 0 || capacity == 0) return lookup;
        std::lock_guard<std::mutex> hold(lock);
        int64_t now = clock();
        // When the cache is full, expired entries are swept out first. If that frees nothing, the
        // entry that expires soonest is evicted.
        if (answers.size() >= capacity) {
            std::erase_if(answers,
                          [now](const auto& entry) { return entry.second.expires <= now; });
        }
        if (answers.size() >= capacity) {
            // Still full: the answer that would go first makes room.
            auto soonest = std::min_element(answers.begin(), answers.end(), [](auto& a, auto& b) {
                return a.second.expires < b.second.expires;
            });
            answers.erase(soonest);
        }
        answers[name] = Kept{lookup, now + seconds};
        return lookup;
    }
};

DmarcLookup::DmarcLookup(TxtSource source, size_t capacity, Clock clock)
    : state_(std::make_unique<State>()) {
    state_->source = std::move(source);
    // An empty clock falls back to the steady clock, in seconds.
    state_->clock = clock ? std::move(clock) : Clock(SteadySeconds);
    state_->capacity = capacity;
}

DmarcLookup::~DmarcLookup() = default;

// Drops every kept answer; the next look-ups go back to the source.
void DmarcLookup::Forget() {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->answers.clear();
}

// The names are asked longest first. The first one that holds exactly one DMARC record decides the
// verdict, and any failed query ends the walk as failed.
DmarcVerdict DmarcLookup::PolicyFor(std::string_view authorDomain) {
    DmarcVerdict verdict;
    std::string domain = LowerDomain(authorDomain);
    if (!PlausibleDomain(domain)) {
        verdict.failed = true;
        verdict.reason = "not a domain name";
        return verdict;
    }
    std::vector<std::string> names = DmarcQueryNames(domain);
    // A long name's organisational domain may lie below where the walk goes on: it is
    // asked in place of the top-level name, as RFC 7489 asks it, still 8 queries at most.
    std::string organisational = std::string(kDmarcPrefix) + OrganisationalDomain(domain);
    // When the organisational domain is not among the walk's names, it is asked second, right
    // after the author domain. The shortest name drops out if that would make nine.
    if (std::find(names.begin(), names.end(), organisational) == names.end()) {
        names.insert(names.begin() + 1, organisational);
        if (names.size() > kWalkQueries) names.pop_back();
    }
    for (size_t i = 0; i < names.size(); ++i) {
        TxtLookup lookup = state_->Answer(names[i]);
        if (lookup.outcome == DnsOutcome::kFailure) {
            verdict.failed = true;
            verdict.reason = names[i] + ": " + lookup.reason;
            return verdict;
        }
        std::optional<DmarcRecord> record;
        int found = 0;
        for (const std::string& text : lookup.texts) {
            if (std::optional<DmarcRecord> parsed = ParseDmarcRecord(text)) {
                record = parsed;
                ++found;
            }
        }
        if (found != 1) continue;  // none, or several that cancel each other
        bool atAuthor = i == 0;
        bool exists = true;
        // np matters only for a record found below the author domain. A TXT query for the author
        // domain itself tells whether that domain exists: only NXDOMAIN counts as not existing, so
        // an empty answer still counts as existing.
        if (!atAuthor && record->np) {
            // Does the author domain exist at all? Its own name answers that.
            TxtLookup own = state_->Answer(domain);
            if (own.outcome == DnsOutcome::kFailure) {
                verdict.failed = true;
                verdict.reason = domain + ": " + own.reason;
                return verdict;
            }
            exists = own.outcome != DnsOutcome::kNoSuchName;
        }
        verdict.policy = AppliedPolicy(*record, atAuthor, exists);
        // policyDomain is the name without its "_dmarc." prefix.
        verdict.policyDomain = names[i].substr(kDmarcPrefix.size());
        return verdict;
    }
    // When no name holds exactly one record, the verdict comes back as it was built, with no
    // policy domain.
    return verdict;
}

bool DmarcRewriteNeeded(DmarcLookup& lookup, std::string_view authorDomain, std::string* note) {
    DmarcVerdict verdict = lookup.PolicyFor(authorDomain);
    // note is written only when the look-up failed; otherwise it is left as the caller passed it.
    if (verdict.failed && note != nullptr)
        *note = "the DMARC look-up failed (" + verdict.reason + ")";
    return verdict.RewriteNeeded();
}

// Every call to the returned check reads the current settings. The check keeps one DmarcLookup,
// and so one cache, across calls and across copies of the closure.
DmarcCheck DmarcFromRewriteCheck() {
    struct Shared {
        std::mutex lock;  // guards the fields below
        std::string server;
        std::shared_ptr<DmarcLookup> lookup;
    };
    auto shared = std::make_shared<Shared>();
    return [shared](std::string_view domain, std::string* note) {
        ResolverOptions options = ResolverOptionsOf(*CurrentSettings());
        // Asked while a list is being worked on: a silent server must not hold it long.
        options.timeoutSeconds = std::min(options.timeoutSeconds, kDmarcAttemptSeconds);
        std::string server = options.nameServer + ':' + std::to_string(options.port);
        std::shared_ptr<DmarcLookup> lookup;
        {
            std::lock_guard<std::mutex> hold(shared->lock);
            // A change of name server or port replaces the lookup, which drops every answer the
            // old one kept.
            if (!shared->lookup || shared->server != server) {
                shared->server = server;
                shared->lookup = std::make_shared<DmarcLookup>(
                    [options](std::string_view name) { return Resolver(options).LookUpTXT(name); });
            }
            // The shared_ptr is copied under the lock, so this lookup stays alive for the query
            // even if another call replaces it; the query itself runs with no lock held.
            lookup = shared->lookup;
        }
        return DmarcRewriteNeeded(*lookup, domain, note);
    };
}

}  // namespace vorna
