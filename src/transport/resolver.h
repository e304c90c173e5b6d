// Host and MX resolution for the remote transport: address literals, the ordered address
// list of a mail domain (its exchangers by preference, else the host itself), the DNS MX
// answer parser, and the text forms of an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

using IPv4Address = uint32_t;  // network byte order, 0 = none

enum class ResolveResult : uint8_t {
    kFound = 0,          // at least one address (or the name is a literal)
    kUnresolvable = 1,   // the name cannot be resolved
    kHostTemporary = 2,  // the host lookup failed for now (the name server may answer later)
    kBothTemporary = 3,  // the MX query failed for now and the host lookup failed as well
};

struct MXHost {
    uint16_t preference;
    std::string hostName;  // presentation form; bytes outside printable ASCII, "." and "\"
                           // inside a label are written as \DDD, \. and \\ (as dig does)
    IPv4Address address;   // from an A record of the same answer; 0 = not given
};

inline constexpr size_t kHostNameCapacity = 256;   // longer exchanger names are cut
inline constexpr size_t kMXAnswerCapacity = 4096;  // an answer of this size or more is refused
inline constexpr size_t kAddressesPerHost = 36;    // taken from one host lookup at most

// True if name is a numeric literal ("127.0.0.1" or "[127.0.0.1]": digit groups joined by
// single dots, in any number and size); a bracketed literal loses its brackets.
bool IsAddressLiteral(std::string& name);
// Dotted decimal, optionally in brackets: "[127.0.0.1]".
std::string AddressToText(IPv4Address address, bool brackets);
// The name from a reverse lookup through the system's resolver, else the bracketed text.
std::string AddressToHostName(IPv4Address address);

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
                                                std::vector<IPv4Address>& addresses, size_t limit,
                                                std::string* reason = nullptr);

    // The exchangers of name by preference (equal preferences in answer order), or none.
    // temporaryFailure tells a name server that may answer later from one that said no.
    [[nodiscard]] std::vector<MXHost> QueryMX(std::string_view name, bool& temporaryFailure,
                                              std::string* reason = nullptr);

    // The host's own addresses (at most kAddressesPerHost); a literal gives itself.
    [[nodiscard]] std::vector<IPv4Address> HostAddresses(std::string_view name,
                                                         bool& temporaryFailure,
                                                         std::string* reason = nullptr);
    // One address for a server name (literal or host name, no MX query); 0 when none.
    [[nodiscard]] IPv4Address HostAddress(std::string_view name);

  private:
    ResolverOptions options_;
};

// Parses a DNS answer to an MX query. Every read stays inside the length bytes; a name
// that runs outside them, a compression pointer loop or a record that does not fit makes
// ok false and ends the parse, keeping the exchangers found until then. A non-zero
// response code gives none (ok stays true); an answer of kMXAnswerCapacity bytes or more
// gives none (ok false).
[[nodiscard]] std::vector<MXHost> ParseMXAnswer(const uint8_t* answer, size_t length, bool& ok);

}  // namespace vorna
