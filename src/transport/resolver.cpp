// Host and MX resolution; see resolver.h. Queries go through glibc's resolver with a
// private state per call (reentrant, and pointable at a name server of the caller's
// choosing); the answers are parsed here, every read checked against the answer's length.
#include "transport/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/conversions.h"

namespace vorna {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeMX = 15;
constexpr uint16_t kClassIN = 1;
constexpr uint8_t kPointerMark = 0xC0;
constexpr size_t kMaxNameOctets = 255;  // labels with their length bytes, and the zero
// A name of at most 255 octets needs far fewer jumps; more means a crafted answer.
constexpr size_t kMaxPointerJumps = 128;

// Appends one label in presentation form, cut at the name's capacity.
void AppendLabel(std::string& name, const uint8_t* label, size_t size) {
    auto put = [&name](std::string_view piece) {
        if (name.size() + piece.size() <= kHostNameCapacity)
            name += piece;
        else
            name.append(piece.substr(0, kHostNameCapacity - name.size()));
    };
    if (!name.empty()) put(".");
    for (size_t i = 0; i < size && name.size() < kHostNameCapacity; ++i) {
        uint8_t c = label[i];
        if (c == '.' || c == '\\') {
            char escaped[2] = {'\\', static_cast<char>(c)};
            put(std::string_view(escaped, 2));
        } else if (c < 0x21 || c > 0x7E) {
            char escaped[4] = {'\\', static_cast<char>('0' + c / 100),
                               static_cast<char>('0' + c / 10 % 10),
                               static_cast<char>('0' + c % 10)};
            put(std::string_view(escaped, 4));
        } else {
            put(std::string_view(reinterpret_cast<const char*>(&c), 1));
        }
    }
}

// Reads a DNS message front to back; every read fails rather than leave the bytes.
class AnswerReader {
  public:
    AnswerReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

    size_t Position() const { return position_; }
    void MoveTo(size_t position) { position_ = position; }

    bool ReadU16(uint16_t& value) {
        if (position_ > length_ || length_ - position_ < 2) return false;
        value = static_cast<uint16_t>(data_[position_] << 8 | data_[position_ + 1]);
        position_ += 2;
        return true;
    }

    bool Skip(size_t count) {
        if (position_ > length_ || length_ - position_ < count) return false;
        position_ += count;
        return true;
    }

    // A question's name: labels skipped, a pointer's second byte ends it.
    bool SkipName() {
        for (;;) {
            if (position_ >= length_) return false;
            uint8_t size = data_[position_];
            if (size == 0) return Skip(1);
            if (size >= kPointerMark) return Skip(2);
            if (!Skip(1u + size)) return false;
        }
    }

    // A name with compression pointers, followed until its end. The reader moves past the
    // name's bytes in place (up to and including its first pointer). A loop, or a name
    // longer than DNS allows, fails.
    bool ReadName(std::string& name) {
        name.clear();
        size_t at = position_;
        bool jumped = false;
        std::array<size_t, kMaxPointerJumps> visited;
        size_t jumps = 0;
        size_t wireLength = 1;  // the closing zero
        for (;;) {
            if (at >= length_) return false;
            uint8_t size = data_[at];
            if (size == 0) {
                if (!jumped) position_ = at + 1;
                return true;
            }
            if (size >= kPointerMark) {
                if (length_ - at < 2) return false;
                size_t target = static_cast<size_t>(size - kPointerMark) << 8 | data_[at + 1];
                if (!jumped) position_ = at + 2;
                jumped = true;
                if (std::find(visited.begin(), visited.begin() + jumps, target) !=
                    visited.begin() + jumps)
                    return false;  // a loop
                if (jumps == visited.size()) return false;
                visited[jumps++] = target;
                at = target;
                continue;
            }
            wireLength += 1u + size;
            if (wireLength > kMaxNameOctets || length_ - at - 1 < size) return false;
            AppendLabel(name, data_ + at + 1, size);
            at += 1u + size;
        }
    }

  private:
    const uint8_t* data_;
    size_t length_;
    size_t position_ = 0;
};

struct Record {
    std::string owner;
    uint16_t type = 0;
    uint16_t recordClass = 0;
    size_t dataStart = 0;
    size_t dataLength = 0;
};

enum class WalkEnd { kComplete, kMalformed, kRefused };

// Reads the header and the questions, then hands every record of the first sections
// (1 = answers only, 3 = all) to visit, which returns false when the record is malformed.
// The reader stands at the record's data; the walk goes on after the data.
template <typename Visit>
WalkEnd WalkRecords(AnswerReader& reader, int sections, Visit visit) {
    uint16_t flags = 0;
    uint16_t counts[4] = {};
    if (!reader.Skip(2) || !reader.ReadU16(flags)) return WalkEnd::kMalformed;
    for (uint16_t& count : counts)
        if (!reader.ReadU16(count)) return WalkEnd::kMalformed;
    if ((flags & 0x0F) != 0) return WalkEnd::kRefused;
    for (uint16_t i = 0; i < counts[0]; ++i)
        if (!reader.SkipName() || !reader.Skip(4)) return WalkEnd::kMalformed;
    Record record;
    for (int section = 1; section <= sections; ++section) {
        for (uint16_t i = 0; i < counts[section]; ++i) {
            uint16_t dataLength = 0;
            if (!reader.ReadName(record.owner) || !reader.ReadU16(record.type) ||
                !reader.ReadU16(record.recordClass) || !reader.Skip(4) ||
                !reader.ReadU16(dataLength))
                return WalkEnd::kMalformed;
            record.dataStart = reader.Position();
            record.dataLength = dataLength;
            if (!reader.Skip(dataLength)) return WalkEnd::kMalformed;
            reader.MoveTo(record.dataStart);
            if (!visit(record)) return WalkEnd::kMalformed;
            reader.MoveTo(record.dataStart + record.dataLength);
        }
    }
    return WalkEnd::kComplete;
}

IPv4Address AddressFromBytes(const uint8_t* bytes) {
    IPv4Address address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

// The A records of the answer section, in their order.
std::vector<IPv4Address> ParseAddressAnswer(const uint8_t* answer, size_t length, bool& ok) {
    std::vector<IPv4Address> addresses;
    AnswerReader reader(answer, length);
    WalkEnd end = WalkRecords(reader, 1, [&](const Record& record) {
        if (record.type == kTypeA && record.recordClass == kClassIN && record.dataLength == 4 &&
            addresses.size() < kAddressesPerHost)
            addresses.push_back(AddressFromBytes(answer + record.dataStart));
        return true;
    });
    ok = end != WalkEnd::kMalformed;
    if (end == WalkEnd::kRefused) addresses.clear();
    return addresses;
}

// A private resolver state for one call; closed at the end.
class ResolverState {
  public:
    explicit ResolverState(const ResolverOptions& options) {
        if (res_ninit(&state_) != 0) {
            failure_ = "the resolver could not be set up";
            return;
        }
        ready_ = true;
        state_.retrans = std::max(1, options.timeoutSeconds);
        state_.retry = std::max(1, options.attempts);
        if (options.nameServer.empty()) return;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(options.port);
        if (inet_pton(AF_INET, options.nameServer.c_str(), &server.sin_addr) != 1) {
            failure_ = "the name server \"" + options.nameServer + "\" is not an IPv4 address";
            return;
        }
        state_.nscount = 1;
        state_.nsaddr_list[0] = server;
    }
    ~ResolverState() {
        if (ready_) res_nclose(&state_);
    }
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;

    // The answer's length, or -1 with *failure set (and temporary for a server that may
    // answer later).
    int Query(std::string_view name, uint16_t type, uint8_t* answer, size_t capacity,
              bool& temporary, std::string& failure) {
        temporary = false;
        if (!failure_.empty()) {
            failure = failure_;
            return -1;
        }
        std::string text(name);
        if (text.find('\0') != std::string::npos) {
            failure = "the name holds a NUL byte";
            return -1;
        }
        int length =
            res_nquery(&state_, text.c_str(), kClassIN, type, answer, static_cast<int>(capacity));
        if (length >= 0) return length;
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

  private:
    struct __res_state state_ {};
    bool ready_ = false;
    std::string failure_;
};

void SetReason(std::string* reason, std::string text) {
    if (reason != nullptr) *reason = std::move(text);
}

IPv4Address LiteralAddress(const std::string& literal) {
    return inet_addr(literal.c_str());
}

}  // namespace

std::vector<MXHost> ParseMXAnswer(const uint8_t* answer, size_t length, bool& ok) {
    std::vector<MXHost> hosts;
    ok = false;
    if (answer == nullptr || length >= kMXAnswerCapacity) return hosts;
    AnswerReader reader(answer, length);
    std::string exchanger;
    WalkEnd end = WalkRecords(reader, 3, [&](const Record& record) {
        if (record.recordClass != kClassIN) return true;
        if (record.type == kTypeA) {
            if (record.dataLength != 4) return true;
            for (MXHost& host : hosts) {
                if (EqualsNoCase(host.hostName, record.owner)) {
                    host.address = AddressFromBytes(answer + record.dataStart);
                    break;
                }
            }
        } else if (record.type == kTypeMX) {
            uint16_t preference = 0;
            if (!reader.ReadU16(preference) || !reader.ReadName(exchanger) ||
                reader.Position() > record.dataStart + record.dataLength)
                return false;
            auto later = std::find_if(hosts.begin(), hosts.end(), [&](const MXHost& host) {
                return host.preference > preference;
            });
            hosts.insert(later, MXHost{preference, exchanger, 0});
        }
        return true;
    });
    ok = end != WalkEnd::kMalformed;
    if (end == WalkEnd::kRefused) hosts.clear();
    return hosts;
}

bool IsAddressLiteral(std::string& name) {
    std::string_view text(name.c_str());  // the text ends at its first NUL
    size_t at = 0;
    bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed) ++at;
    for (;;) {
        size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == digits) return false;
        if (at < text.size() && text[at] == '.') {
            ++at;
            continue;
        }
        break;
    }
    if (bracketed) {
        if (at >= text.size() || text[at] != ']') return false;
        ++at;
    }
    if (at != text.size()) return false;
    if (bracketed) name = std::string(text.substr(1, text.size() - 2));
    return true;
}

std::string AddressToText(IPv4Address address, bool brackets) {
    uint8_t bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    std::string text;
    if (brackets) text += '[';
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        AppendDecimal(bytes[i], text);
    }
    if (brackets) text += ']';
    return text;
}

std::string AddressToHostName(IPv4Address address) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr.s_addr = address;
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, host,
                    sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
        return std::string(host).substr(0, kHostNameCapacity);
    return AddressToText(address, true);
}

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)) {}

std::vector<MXHost> Resolver::QueryMX(std::string_view name, bool& temporaryFailure,
                                      std::string* reason) {
    temporaryFailure = false;
    std::vector<uint8_t> answer(kMXAnswerCapacity);
    ResolverState state(options_);
    std::string failure;
    int length =
        state.Query(name, kTypeMX, answer.data(), answer.size(), temporaryFailure, failure);
    if (length < 0) {
        SetReason(reason, "MX query: " + failure);
        return {};
    }
    if (static_cast<size_t>(length) >= kMXAnswerCapacity) {
        SetReason(reason, "MX query: the answer of " + std::to_string(length) +
                              " bytes is too large; taken as no MX records");
        return {};
    }
    bool ok = false;
    std::vector<MXHost> hosts = ParseMXAnswer(answer.data(), static_cast<size_t>(length), ok);
    if (!ok)
        SetReason(reason, "MX query: malformed answer; " + std::to_string(hosts.size()) +
                              " exchangers read before the fault are used");
    else if (hosts.empty())
        SetReason(reason, "MX query: no MX records");
    return hosts;
}

std::vector<IPv4Address> Resolver::HostAddresses(std::string_view name, bool& temporaryFailure,
                                                 std::string* reason) {
    temporaryFailure = false;
    std::string text(name);
    if (IsAddressLiteral(text)) return {LiteralAddress(text)};
    std::vector<IPv4Address> addresses;
    // The root name is no host; as an exchanger it says the domain takes no mail.
    if (text.empty() || text.find('\0') != std::string::npos) {
        SetReason(reason, "host lookup: no host name");
        return addresses;
    }
    if (options_.nameServer.empty()) {
        // The system's way: /etc/hosts, then DNS, as nsswitch.conf says.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int error = getaddrinfo(text.c_str(), nullptr, &hints, &found);
        if (error != 0) {
            temporaryFailure = error == EAI_AGAIN;
            SetReason(reason, std::string("host lookup: ") + gai_strerror(error));
            return addresses;
        }
        for (addrinfo* entry = found; entry != nullptr && addresses.size() < kAddressesPerHost;
             entry = entry->ai_next) {
            if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
            addresses.push_back(reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
        }
        freeaddrinfo(found);
        return addresses;
    }
    std::vector<uint8_t> answer(kMXAnswerCapacity);
    ResolverState state(options_);
    std::string failure;
    int length = state.Query(text, kTypeA, answer.data(), answer.size(), temporaryFailure, failure);
    if (length < 0) {
        SetReason(reason, "host lookup: " + failure);
        return addresses;
    }
    bool ok = false;
    addresses = ParseAddressAnswer(answer.data(), std::min<size_t>(length, answer.size()), ok);
    if (!ok) SetReason(reason, "host lookup: malformed answer");
    return addresses;
}

IPv4Address Resolver::HostAddress(std::string_view name) {
    bool temporary = false;
    std::vector<IPv4Address> addresses = HostAddresses(name, temporary);
    return addresses.empty() ? 0 : addresses.front();
}

ResolveResult Resolver::ResolveMailHost(std::string& name, std::vector<IPv4Address>& addresses,
                                        size_t limit, std::string* reason) {
    addresses.clear();
    if (IsAddressLiteral(name)) {
        if (limit == 0) return ResolveResult::kUnresolvable;
        addresses.push_back(LiteralAddress(name));
        return ResolveResult::kFound;
    }
    bool mxTemporary = false;
    std::string mxReason;
    std::vector<MXHost> hosts = QueryMX(name, mxTemporary, &mxReason);
    ResolveResult result = ResolveResult::kUnresolvable;
    if (hosts.empty()) {
        hosts.push_back(MXHost{0, name, 0});
        if (mxTemporary) result = ResolveResult::kBothTemporary;
    }
    std::string notes = mxReason;
    auto note = [&notes](std::string_view text) {
        if (!notes.empty()) notes += "; ";
        notes += text;
    };
    for (const MXHost& host : hosts) {
        if (addresses.size() >= limit) break;
        if (host.address != 0) {
            addresses.push_back(host.address);
            result = ResolveResult::kFound;
            continue;
        }
        bool hostTemporary = false;
        std::string hostReason;
        std::vector<IPv4Address> found = HostAddresses(host.hostName, hostTemporary, &hostReason);
        for (IPv4Address address : found) {
            if (addresses.size() >= limit) break;
            addresses.push_back(address);
            result = ResolveResult::kFound;
        }
        if (found.empty()) {
            note(host.hostName + ": " + hostReason);
            if (result == ResolveResult::kUnresolvable && hostTemporary)
                result = ResolveResult::kHostTemporary;
        }
    }
    SetReason(reason, notes);
    return result;
}

}  // namespace vorna
