// Host, MX and TXT resolution for the remote transport: the ordered address list of a
// mail domain (its exchangers by preference, else the host itself; IPv4 before IPv6 for
// each host), and the parsers of DNS answers, built on libresolv's message parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/ip_address.h"

namespace vorna {

enum class ResolveResult : uint8_t {
    kFound = 0,          // at least one address (or the name is a literal)
    kUnresolvable = 1,   // the name cannot be resolved
    kHostTemporary = 2,  // the host lookup failed for now (the name server may answer later)
    kBothTemporary = 3,  // the MX query failed for now and the host lookup failed as well
};

struct MXHost {
    uint16_t preference;
    std::string hostName;  // presentation form; bytes outside printable ASCII and the
                           // characters DNS treats as special are escaped (\DDD, \.), as dig does
    std::vector<IpAddress> addresses;  // from A and AAAA records of the same answer
};

inline constexpr size_t kHostNameCapacity = 256;   // longer exchanger names are cut
inline constexpr size_t kMXAnswerCapacity = 4096;  // an answer of this size or more is refused
inline constexpr size_t kAddressesPerHost = 36;    // taken from one host lookup at most
inline constexpr size_t kTxtAnswerCapacity = 16384;

// The name from a reverse lookup through the system's resolver, else the bracketed text.
std::string AddressToHostName(const IpAddress& address);

// What the name server said of a name and a record type.
enum class DnsOutcome : uint8_t {
    kRecords = 0,     // the name has records of the type
    kNoRecords = 1,   // the name exists but holds none of the type (NODATA)
    kNoSuchName = 2,  // the name does not exist (NXDOMAIN)
    kFailure = 3,     // no usable answer: time-out, server failure, refusal, malformed
};

struct TxtLookup {
    DnsOutcome outcome = DnsOutcome::kFailure;
    std::vector<std::string> texts;  // kRecords: each record's strings joined, answer order
    // Seconds the answer holds: the smallest TTL of the records, or for a negative answer
    // the lesser of the SOA's TTL and minimum (RFC 2308); none when the answer gave none.
    std::optional<uint32_t> ttl;
    bool temporary = false;  // kFailure: the server may answer later (time-out, SERVFAIL)
    std::string reason;      // for the log, when not kRecords
};

struct ResolverOptions {
    std::string nameServer;  // IPv4 text; empty = the system's resolver (and /etc/hosts)
    uint16_t port = 53;
    int timeoutSeconds = 5;  // per attempt
    int attempts = 2;
};

// Asks the name server anew at every call (no cache). Calls may run in several threads at
// once: each uses a resolver state of its own.
class Resolver {
  public:
    explicit Resolver(ResolverOptions options = {});

    // Fills addresses (cleared first) with at most limit addresses in the order to try:
    // a literal alone, else the exchangers' addresses by preference, else the host's own.
    // addresses.size() is the count; no 0 entry is appended. *reason tells, for the log,
    // what failed on the way (empty when nothing did).
    [[nodiscard]] ResolveResult ResolveMailHost(std::string& name,
                                                std::vector<IpAddress>& addresses, size_t limit,
                                                std::string* reason = nullptr);

    // The exchangers of name by preference (equal preferences in answer order), or none.
    // temporaryFailure tells a name server that may answer later from one that said no.
    [[nodiscard]] std::vector<MXHost> QueryMX(std::string_view name, bool& temporaryFailure,
                                              std::string* reason = nullptr);

    // The host's own addresses (at most kAddressesPerHost), IPv4 first; a literal gives
    // itself.
    [[nodiscard]] std::vector<IpAddress> HostAddresses(std::string_view name,
                                                         bool& temporaryFailure,
                                                         std::string* reason = nullptr);
    // One address for a server name (literal or host name, no MX query); none when none.
    [[nodiscard]] IpAddress HostAddress(std::string_view name);

    // The TXT records of name, each one's strings joined, in answer order (at most
    // kTxtAnswerCapacity bytes of answer). temporaryFailure as for QueryMX.
    [[nodiscard]] std::vector<std::string> QueryTXT(std::string_view name, bool& temporaryFailure,
                                                    std::string* reason = nullptr);
    // The same with what a cache and a policy need: no such name told apart from a name
    // without TXT records and from a failure, and how long the answer holds.
    [[nodiscard]] TxtLookup LookUpTXT(std::string_view name);

  private:
    ResolverOptions options_;
};

// The answer parsers below read through libresolv (ns_initparse, ns_parserr, dn_expand):
// every read stays inside the length bytes. An answer whose records do not hold together
// (a count above the records, a record running past the end) gives none and ok false. A
// non-zero response code gives none with ok true.

// An answer to an MX query: exchangers by preference (equal ones in answer order), with
// the A and AAAA records of any section matched to them by name. An exchanger's name that
// cannot be expanded (a pointer loop, a pointer outside) makes ok false and ends the
// parse, keeping the exchangers found until then. kMXAnswerCapacity bytes or more: none,
// ok false.
[[nodiscard]] std::vector<MXHost> ParseMXAnswer(const uint8_t* answer, size_t length, bool& ok);
// The A and AAAA records of the answer section, in answer order (at most
// kAddressesPerHost).
[[nodiscard]] std::vector<IpAddress> ParseAddressAnswer(const uint8_t* answer, size_t length,
                                                        bool& ok);
// The TXT records of the answer section, each one's character strings joined.
[[nodiscard]] std::vector<std::string> ParseTXTAnswer(const uint8_t* answer, size_t length,
                                                      bool& ok);
// A whole answer to a TXT query: its response code and records read into a TxtLookup.
[[nodiscard]] TxtLookup ParseTXTLookup(const uint8_t* answer, size_t length);

}  // namespace vorna
