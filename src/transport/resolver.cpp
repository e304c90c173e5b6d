// Host, MX and TXT resolution; see resolver.h. Queries go through glibc's resolver with a
// private state per call (reentrant, and pointable at a name server of the caller's
// choosing); answers are read with libresolv's message parser (ns_initparse, ns_parserr,
// dn_expand), which checks every read against the answer's length.
#include "transport/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/conversions.h"

namespace vorna {
namespace {

// Every query asks in this class, and records of any other class in an answer are skipped.
constexpr uint16_t kClassIN = ns_c_in;

// An answer opened with libresolv's parser.
class DnsMessage {
  public:
    // False when the records do not hold together.
    bool Open(const uint8_t* answer, size_t length) {
        // A null answer is refused, and so is a length above INT32_MAX before the cast to the int
        // that ns_initparse takes, so a huge size cannot wrap to a small or negative count.
        return answer != nullptr && length <= INT32_MAX &&
               ns_initparse(answer, static_cast<int>(length), &handle_) == 0;
    }
    // The header's RCODE, such as ns_r_noerror or ns_r_nxdomain; callers read it only after Open
    // succeeded.
    int ResponseCode() const { return ns_msg_getflag(handle_, ns_f_rcode); }
    int Count(ns_sect section) const { return ns_msg_count(handle_, section); }
    // False when the entry at index cannot be read within the answer's bytes; every caller then
    // treats the whole answer as malformed.
    bool Record(ns_sect section, int index, ns_rr& record) {
        return ns_parserr(&handle_, section, index, &record) == 0;
    }
    // The name at `at` in presentation form, cut at kHostNameCapacity; the root is "".
    // The count of bytes it takes where it stands, or -1 when it cannot be expanded.
    int ExpandName(const uint8_t* at, std::string& name) const {
        // NS_MAXDNAME bounds the presentation form that dn_expand writes, so the expansion fits
        // this buffer.
        char expanded[NS_MAXDNAME];
        // Compression pointers are followed anywhere between the message's base and end, but the
        // count returned covers only the bytes at `at` itself, which callers add to step over the
        // name inside a record.
        int used = dn_expand(ns_msg_base(handle_), ns_msg_end(handle_), at, expanded,
                             sizeof expanded);
        if (used < 0) return -1;
        name = Presentation(expanded);
        return used;
    }
    // Also used on owner names that ns_parserr already expanded, so owners and exchangers compare
    // in the same form.
    static std::string Presentation(const char* expanded) {
        std::string name(expanded);
        // dn_expand writes "." for the root; the empty string marks it, which HostAddresses then
        // refuses as no host.
        if (name == ".") name.clear();
        // A 300-character name, for example, keeps only its first kHostNameCapacity characters.
        if (name.size() > kHostNameCapacity) name.resize(kHostNameCapacity);
        return name;
    }

  private:
    // Filled by Open; the other members are used only after Open returned true.
    ns_msg handle_{};
};

// An A record must carry exactly 4 bytes and an AAAA record exactly 16; any other type, size or
// class gives no address rather than a misread one.
std::optional<IpAddress> AddressOf(const ns_rr& record) {
    if (ns_rr_class(record) != kClassIN) return std::nullopt;
    if (ns_rr_type(record) == ns_t_a && ns_rr_rdlen(record) == 4) {
        uint32_t value;
        // memcpy keeps the bytes in network order, the same order as sin_addr.s_addr passed to
        // IpAddress::V4 further down, and avoids an unaligned read of the record data.
        std::memcpy(&value, ns_rr_rdata(record), sizeof value);
        return IpAddress::V4(value);
    }
    if (ns_rr_type(record) == ns_t_aaaa && ns_rr_rdlen(record) == 16)
        return IpAddress::V6(ns_rr_rdata(record));
    return std::nullopt;
}

// IPv4 first: a mail host's IPv4 path is the one most often working and trusted.
void IPv4First(std::vector<IpAddress>& addresses) {
    // stable_partition keeps the order within each family: [v6a, v4a, v6b, v4b] becomes [v4a, v4b,
    // v6a, v6b].
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const IpAddress& a) { return !a.IsV6(); });
}

// A private resolver state for one call; closed at the end.
class ResolverState {
  public:
    // Each call gets its own __res_state from res_ninit, so lookups never share the process-wide
    // resolver state.
    explicit ResolverState(const ResolverOptions& options) {
        if (res_ninit(&state_) != 0) {
            failure_ = "the resolver could not be set up";
            return;
        }
        // Set before the options are applied, so the destructor still closes the state when the
        // name server text is refused below.
        ready_ = true;
        // Both are kept at 1 or more, so a zero or negative option still means one wait and one
        // attempt.
        state_.retrans = std::max(1, options.timeoutSeconds);
        state_.retry = std::max(1, options.attempts);
        // With no name server given, the servers that res_ninit read from the system configuration
        // stay in use.
        if (options.nameServer.empty()) return;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(options.port);
        // Only IPv4 text is accepted; when it fails, failure_ stays set and Askable refuses every
        // later Query or Send.
        if (inet_pton(AF_INET, options.nameServer.c_str(), &server.sin_addr) != 1) {
            failure_ = "the name server \"" + options.nameServer + "\" is not an IPv4 address";
            return;
        }
        // The system's servers are replaced by this one server, on options.port.
        state_.nscount = 1;
        state_.nsaddr_list[0] = server;
    }
    ~ResolverState() {
        // Only a state that res_ninit set up is closed, and copying is deleted so it is closed
        // once.
        if (ready_) res_nclose(&state_);
    }
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;

    // The answer's length, or -1 with *failure set (and temporary for a server that may
    // answer later).
    int Query(std::string_view name, uint16_t type, uint8_t* answer, size_t capacity,
              bool& temporary, std::string& failure) {
        // Cleared first, so a caller never sees the flag from an earlier failure.
        temporary = false;
        std::string text(name);
        // The NUL check matters because c_str would cut the name at the NUL and ask for a
        // different name.
        if (!Askable(text, failure)) return -1;
        int length =
            res_nquery(&state_, text.c_str(), kClassIN, type, answer, static_cast<int>(capacity));
        if (length >= 0) return length;
        // res_h_errno of this private state tells why; only TRY_AGAIN is temporary, so only then
        // may a caller retry later.
        switch (state_.res_h_errno) {
            case HOST_NOT_FOUND:
                failure = "no such name";
                break;
            case NO_DATA:
                failure = "no records of that type";
                break;
            case TRY_AGAIN:
                failure = "no answer for now (time-out or server failure)";
                temporary = true;
                break;
            default:
                failure = "the name server refuses or cannot answer";
                break;
        }
        return -1;
    }

    // The whole answer, whatever its response code: its length, or -1 with failure set
    // (no answer at all: a time-out, or no server to ask).
    int Send(std::string_view name, uint16_t type, uint8_t* answer, size_t capacity,
             std::string& failure) {
        // Unlike Query, which turns NXDOMAIN or SERVFAIL into -1, this returns the server's
        // message itself, so LookUpTXT can read its response code and the SOA record that gives a
        // negative answer's lifetime.
        std::string text(name);
        if (!Askable(text, failure)) return -1;
        // NS_PACKETSZ, 512 bytes, holds a query of one question.
        uint8_t query[NS_PACKETSZ];
        int size = res_nmkquery(&state_, ns_o_query, text.c_str(), kClassIN, type, nullptr, 0,
                                nullptr, query, sizeof query);
        if (size < 0) {
            failure = "the name cannot be asked for";
            return -1;
        }
        // Any answer at all, an error response code included, comes back as a length of 0 or more.
        int length = res_nsend(&state_, query, size, answer, static_cast<int>(capacity));
        if (length < 0) failure = "no answer (time-out, or the server fails or refuses)";
        return length;
    }

  private:
    // False with failure set when the state is unusable or the name cannot be asked.
    bool Askable(const std::string& name, std::string& failure) const {
        // A failure from the constructor wins over the name check.
        if (!failure_.empty()) {
            failure = failure_;
            return false;
        }
        if (name.find('\0') != std::string::npos) {
            failure = "the name holds a NUL byte";
            return false;
        }
        return true;
    }

    struct __res_state state_ {};
    bool ready_ = false;
    std::string failure_;
};

// reason may be null when the caller wants no text.
void SetReason(std::string* reason, std::string text) {
    if (reason != nullptr) *reason = std::move(text);
}

}  // namespace

// ok is false when the answer is too long or unreadable; it stays true with no hosts for a
// response code other than NOERROR or for no MX records. Exchangers come out in ascending
// preference.
std::vector<MXHost> ParseMXAnswer(const uint8_t* answer, size_t length, bool& ok) {
    std::vector<MXHost> hosts;
    ok = false;
    DnsMessage message;
    // Lengths of kMXAnswerCapacity or more are refused here, as QueryMX refuses them too.
    if (length >= kMXAnswerCapacity || !message.Open(answer, length)) return hosts;
    ok = true;
    if (message.ResponseCode() != ns_r_noerror) return hosts;
    ns_rr record;
    for (int i = 0; i < message.Count(ns_s_an); ++i) {
        if (!message.Record(ns_s_an, i, record)) {
            ok = false;
            return hosts;
        }
        if (ns_rr_class(record) != kClassIN || ns_rr_type(record) != ns_t_mx) continue;
        std::string exchanger;
        // MX data is a 16-bit preference followed by the exchanger's name, so it needs at least 3
        // bytes: the preference and the shortest name, the root's single byte.
        int used = ns_rr_rdlen(record) < 3 ? -1 : message.ExpandName(ns_rr_rdata(record) + 2,
                                                                     exchanger);
        // The name must end inside this record's data; otherwise the answer is malformed, and the
        // exchangers read so far are still returned.
        if (used < 0 || 2 + used > ns_rr_rdlen(record)) {
            ok = false;
            return hosts;
        }
        uint16_t preference = ns_get16(ns_rr_rdata(record));
        auto later = std::find_if(hosts.begin(), hosts.end(), [&](const MXHost& host) {
            return host.preference > preference;
        });
        // Inserting before the first strictly greater preference keeps equal ones in answer order:
        // answers (20,a), (10,b), (10,c) give b, c, a.
        hosts.insert(later, MXHost{preference, exchanger, {}});
    }
    // Addresses of the exchangers, from whichever section carries them.
    for (ns_sect section : {ns_s_an, ns_s_ns, ns_s_ar}) {
        // Glue: each A or AAAA record in any section whose owner matches an exchanger's name,
        // ignoring case, is attached to it, up to kAddressesPerHost, so ResolveMailHost need not
        // look that host up.
        for (int i = 0; i < message.Count(section); ++i) {
            if (!message.Record(section, i, record)) {
                ok = false;
                return hosts;
            }
            std::optional<IpAddress> address = AddressOf(record);
            if (!address) continue;
            std::string owner = DnsMessage::Presentation(ns_rr_name(record));
            for (MXHost& host : hosts) {
                if (EqualsNoCase(host.hostName, owner) &&
                    host.addresses.size() < kAddressesPerHost)
                    host.addresses.push_back(*address);
            }
        }
    }
    for (MXHost& host : hosts) IPv4First(host.addresses);
    return hosts;
}

// ok is false only for an answer that cannot be opened or an unreadable record, and the addresses
// read before that record are kept; a response code other than NOERROR gives ok true and no
// addresses.
std::vector<IpAddress> ParseAddressAnswer(const uint8_t* answer, size_t length, bool& ok) {
    std::vector<IpAddress> addresses;
    DnsMessage message;
    ok = message.Open(answer, length);
    if (!ok || message.ResponseCode() != ns_r_noerror) return addresses;
    ns_rr record;
    for (int i = 0; i < message.Count(ns_s_an) && addresses.size() < kAddressesPerHost; ++i) {
        if (!message.Record(ns_s_an, i, record)) {
            ok = false;
            break;
        }
        if (std::optional<IpAddress> address = AddressOf(record)) addresses.push_back(*address);
    }
    return addresses;
}

// A TXT record's data is a run of length-prefixed strings, joined with no separator into one text
// per record: bytes 3 'a' 'b' 'c' 2 'd' 'e' give "abcde".
std::vector<std::string> ParseTXTAnswer(const uint8_t* answer, size_t length, bool& ok) {
    std::vector<std::string> texts;
    DnsMessage message;
    ok = message.Open(answer, length);
    if (!ok || message.ResponseCode() != ns_r_noerror) return texts;
    ns_rr record;
    for (int i = 0; i < message.Count(ns_s_an); ++i) {
        if (!message.Record(ns_s_an, i, record)) {
            ok = false;
            break;
        }
        if (ns_rr_class(record) != kClassIN || ns_rr_type(record) != ns_t_txt) continue;
        const uint8_t* at = ns_rr_rdata(record);
        const uint8_t* end = at + ns_rr_rdlen(record);
        std::string text;
        while (at < end) {
            size_t size = *at++;
            // A length byte that claims more than the record has left marks the answer malformed;
            // the texts of earlier records are returned.
            if (static_cast<size_t>(end - at) < size) {
                ok = false;
                return texts;
            }
            text.append(reinterpret_cast<const char*>(at), size);
            at += size;
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// Keeps why there is no text, along with a TTL for caching. NXDOMAIN gives kNoSuchName, SERVFAIL a
// temporary failure, any other error code a final one, and NOERROR without TXT gives kNoRecords.
TxtLookup ParseTXTLookup(const uint8_t* answer, size_t length) {
    TxtLookup lookup;
    DnsMessage message;
    if (!message.Open(answer, length)) {
        lookup.reason = "malformed answer";
        return lookup;
    }
    int code = message.ResponseCode();
    // NXDOMAIN skips the answer section and goes on to the SOA below; other error codes return at
    // once.
    if (code == ns_r_nxdomain) {
        lookup.outcome = DnsOutcome::kNoSuchName;
        lookup.reason = "no such name";
    } else if (code != ns_r_noerror) {
        lookup.temporary = code == ns_r_servfail;
        lookup.reason = code == ns_r_servfail
                            ? "server failure"
                            : "the server answers with response code " + std::to_string(code);
        return lookup;
    }
    ns_rr record;
    if (lookup.outcome != DnsOutcome::kNoSuchName) {
        for (int i = 0; i < message.Count(ns_s_an); ++i) {
            if (!message.Record(ns_s_an, i, record)) {
                lookup = TxtLookup{};
                lookup.reason = "malformed answer";
                return lookup;
            }
            if (ns_rr_class(record) != kClassIN || ns_rr_type(record) != ns_t_txt) continue;
            // The lookup's TTL is the smallest among the TXT records: TTLs of 300 and 60 give 60.
            uint32_t ttl = ns_rr_ttl(record);
            lookup.ttl = lookup.ttl ? std::min(*lookup.ttl, ttl) : ttl;
        }
        bool ok = false;
        // The same answer is parsed again for the texts; a fault there discards the outcome and
        // TTL as well.
        lookup.texts = ParseTXTAnswer(answer, length, ok);
        if (!ok) {
            lookup = TxtLookup{};
            lookup.reason = "malformed answer";
            return lookup;
        }
        if (!lookup.texts.empty()) {
            lookup.outcome = DnsOutcome::kRecords;
            return lookup;
        }
        lookup.outcome = DnsOutcome::kNoRecords;
        lookup.reason = "no TXT records";
        // With no TXT record the TTL can only come from the SOA below.
        lookup.ttl.reset();
    }
    // A negative answer holds as long as its SOA says (RFC 2308): the lesser of the SOA
    // record's own TTL and its minimum field.
    for (int i = 0; i < message.Count(ns_s_ns); ++i) {
        if (!message.Record(ns_s_ns, i, record)) break;
        if (ns_rr_class(record) != kClassIN || ns_rr_type(record) != ns_t_soa) continue;
        // SOA data holds two names, then five 32-bit fields (serial, refresh, retry, expire,
        // minimum), so 20 bytes must follow the names and the minimum sits at offset 16.
        const uint8_t* at = ns_rr_rdata(record);
        const uint8_t* end = at + ns_rr_rdlen(record);
        std::string name;
        bool whole = true;
        for (int names = 0; names < 2 && whole; ++names) {
            int used = message.ExpandName(at, name);
            whole = used >= 0 && used <= end - at;
            if (whole) at += used;
        }
        // Only the first SOA of class IN counts; an unreadable record or a short SOA leaves the
        // TTL unset.
        if (!whole || end - at < 20) break;
        uint32_t minimum = ns_get32(at + 16);
        // An SOA with TTL 3600 and minimum 300, for example, gives 300.
        lookup.ttl = std::min(ns_rr_ttl(record), minimum);
        break;
    }
    return lookup;
}

// NI_NAMEREQD makes getnameinfo fail rather than return numeric text, so an address with no name
// falls back to AddressToText; a size of 0 from ToSocketAddress skips the lookup.
std::string AddressToHostName(const IpAddress& address) {
    sockaddr_storage socketAddress;
    unsigned size = ToSocketAddress(address, 0, socketAddress);
    char host[NI_MAXHOST];
    if (size != 0 && getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), size, host,
                                 sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
        return std::string(host).substr(0, kHostNameCapacity);
    return AddressToText(address, true);
}

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)) {}

// Only a failed query can be temporary; an answer too large or malformed is final.
std::vector<MXHost> Resolver::QueryMX(std::string_view name, bool& temporaryFailure,
                                      std::string* reason) {
    temporaryFailure = false;
    std::vector<uint8_t> answer(kMXAnswerCapacity);
    ResolverState state(options_);
    std::string failure;
    int length =
        state.Query(name, ns_t_mx, answer.data(), answer.size(), temporaryFailure, failure);
    if (length < 0) {
        SetReason(reason, "MX query: " + failure);
        return {};
    }
    // An answer that reaches the buffer's size is reported as too large and treated as no MX
    // records rather than parsed.
    if (static_cast<size_t>(length) >= kMXAnswerCapacity) {
        SetReason(reason, "MX query: the answer of " + std::to_string(length) +
                              " bytes is too large; taken as no MX records");
        return {};
    }
    bool ok = false;
    std::vector<MXHost> hosts = ParseMXAnswer(answer.data(), static_cast<size_t>(length), ok);
    // A malformed answer still yields the exchangers parsed before the fault.
    if (!ok)
        SetReason(reason, "MX query: malformed answer; " + std::to_string(hosts.size()) +
                              " exchangers read before the fault are used");
    else if (hosts.empty())
        SetReason(reason, "MX query: no MX records");
    return hosts;
}

// Without a configured name server the system's getaddrinfo is used; with one, A and then AAAA are
// asked of that server directly.
std::vector<IpAddress> Resolver::HostAddresses(std::string_view name, bool& temporaryFailure,
                                               std::string* reason) {
    temporaryFailure = false;
    std::string text(name);
    if (IsAddressLiteral(text)) return {LiteralAddress(text)};
    std::vector<IpAddress> addresses;
    // The root name is no host; as an exchanger it says the domain takes no mail.
    if (text.empty() || text.find('\0') != std::string::npos) {
        SetReason(reason, "host lookup: no host name");
        return addresses;
    }
    if (options_.nameServer.empty()) {
        // The system's way: /etc/hosts, then DNS, as nsswitch.conf says.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int error = getaddrinfo(text.c_str(), nullptr, &hints, &found);
        if (error != 0) {
            // EAI_AGAIN is the only error counted as temporary.
            temporaryFailure = error == EAI_AGAIN;
            SetReason(reason, std::string("host lookup: ") + gai_strerror(error));
            return addresses;
        }
        for (addrinfo* entry = found; entry != nullptr && addresses.size() < kAddressesPerHost;
             entry = entry->ai_next) {
            IpAddress address;
            if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in))
                address = IpAddress::V4(
                    reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
            else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6))
                address = IpAddress::V6(
                    reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr.s6_addr);
            // Other families leave the address as none, and it is skipped; an address listed twice
            // is kept once.
            if (!address.IsNone() &&
                std::find(addresses.begin(), addresses.end(), address) == addresses.end())
                addresses.push_back(address);
        }
        freeaddrinfo(found);
        IPv4First(addresses);
        return addresses;
    }
    // A, then AAAA: each kind that fails leaves its reason; found addresses count.
    std::string failures;
    bool anyTemporary = false;
    std::vector<uint8_t> answer(kMXAnswerCapacity);
    // Each type gets a fresh ResolverState, while the answer buffer is reused.
    for (uint16_t type : {uint16_t{ns_t_a}, uint16_t{ns_t_aaaa}}) {
        ResolverState state(options_);
        std::string failure;
        bool temporary = false;
        int length = state.Query(text, type, answer.data(), answer.size(), temporary, failure);
        bool ok = length >= 0;
        if (ok) {
            for (const IpAddress& address :
                 ParseAddressAnswer(answer.data(), std::min<size_t>(length, answer.size()), ok))
                if (addresses.size() < kAddressesPerHost) addresses.push_back(address);
            if (!ok) failure = "malformed answer";
        }
        anyTemporary = anyTemporary || temporary;
        // Only the first failure's text is kept, so an A failure hides an AAAA one.
        if (!ok && failures.empty())
            failures = std::string(type == ns_t_a ? "A" : "AAAA") + " query: " + failure;
    }
    // Failures matter only when nothing was found: A addresses with a failing AAAA query are a
    // success, with no reason and temporaryFailure false.
    if (addresses.empty()) {
        temporaryFailure = anyTemporary;
        SetReason(reason, "host lookup: " + failures);
    }
    return addresses;
}

// Temporary and final failures alike give IpAddress{}.
IpAddress Resolver::HostAddress(std::string_view name) {
    bool temporary = false;
    std::vector<IpAddress> addresses = HostAddresses(name, temporary);
    return addresses.empty() ? IpAddress{} : addresses.front();
}

std::vector<std::string> Resolver::QueryTXT(std::string_view name, bool& temporaryFailure,
                                            std::string* reason) {
    // Temporary only for no answer at all or SERVFAIL; NXDOMAIN and no records are final.
    TxtLookup lookup = LookUpTXT(name);
    temporaryFailure = lookup.temporary;
    if (lookup.outcome != DnsOutcome::kRecords) SetReason(reason, "TXT query: " + lookup.reason);
    return std::move(lookup.texts);
}

TxtLookup Resolver::LookUpTXT(std::string_view name) {
    std::vector<uint8_t> answer(kTxtAnswerCapacity);
    ResolverState state(options_);
    TxtLookup lookup;
    int length = state.Send(name, ns_t_txt, answer.data(), answer.size(), lookup.reason);
    if (length < 0) {
        // Any failure of Send is marked temporary.
        lookup.temporary = true;
        return lookup;
    }
    if (static_cast<size_t>(length) > answer.size()) {
        lookup.reason = "the answer of " + std::to_string(length) + " bytes is too large";
        return lookup;
    }
    return ParseTXTLookup(answer.data(), static_cast<size_t>(length));
}

// At most limit addresses in MX preference order; without MX records the domain itself is the
// host. kBothTemporary: the MX query failed temporarily and the domain gave no address.
// kHostTemporary: nothing found before an exchanger failed temporarily.
ResolveResult Resolver::ResolveMailHost(std::string& name, std::vector<IpAddress>& addresses,
                                        size_t limit, std::string* reason) {
    addresses.clear();
    if (IsAddressLiteral(name)) {
        // A limit of 0 leaves room for no address, so even a literal is unresolvable.
        if (limit == 0) return ResolveResult::kUnresolvable;
        addresses.push_back(LiteralAddress(name));
        return ResolveResult::kFound;
    }
    bool mxTemporary = false;
    std::string mxReason;
    std::vector<MXHost> hosts = QueryMX(name, mxTemporary, &mxReason);
    ResolveResult result = ResolveResult::kUnresolvable;
    if (hosts.empty()) {
        // The domain itself becomes the one host, with preference 0.
        hosts.push_back(MXHost{0, name, {}});
        if (mxTemporary) result = ResolveResult::kBothTemporary;
    }
    // The MX reason comes first, then one note per host without addresses, joined by "; ": "MX
    // query: no MX records; mx1: host lookup: no such name".
    std::string notes = mxReason;
    auto note = [&notes](std::string_view text) {
        if (!notes.empty()) notes += "; ";
        notes += text;
    };
    for (const MXHost& host : hosts) {
        if (addresses.size() >= limit) break;
        bool hostTemporary = false;
        std::string hostReason;
        std::vector<IpAddress> found =
            !host.addresses.empty() ? host.addresses
                                    : HostAddresses(host.hostName, hostTemporary, &hostReason);
        for (const IpAddress& address : found) {
            if (addresses.size() >= limit) break;
            addresses.push_back(address);
            result = ResolveResult::kFound;
        }
        if (found.empty()) {
            note(host.hostName + ": " + hostReason);
            // A temporary host failure counts only while nothing has been found; a later host's
            // addresses still turn the result into kFound.
            if (result == ResolveResult::kUnresolvable && hostTemporary)
                result = ResolveResult::kHostTemporary;
        }
    }
    // The notes are stored even when addresses were found, and may be empty.
    SetReason(reason, notes);
    return result;
}

}  // namespace vorna
