// Mail host resolution against a real dnsmasq on a free port of 127.0.0.1, started by the
// test with a private configuration; plus the hostile answers no real server gives (a
// compression loop, silence, a failing address query) from a tiny scripted UDP responder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "transport/resolver.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

IpAddress Ip(const std::string& text) {
    return LiteralAddress(text);
}

std::vector<IpAddress> Ips(std::initializer_list<const char*> texts) {
    std::vector<IpAddress> out;
    for (const char* text : texts) out.push_back(Ip(text));
    return out;
}

// A socket closed at the end of its scope.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return fd_; }

  private:
    int fd_;
};

uint16_t BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

bool Bind(int fd, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A port of 127.0.0.1 free for both UDP and TCP just now.
uint16_t FreePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        Socket udp(socket(AF_INET, SOCK_DGRAM, 0));
        if (!Bind(udp.Fd(), 0)) continue;
        uint16_t port = BoundPort(udp.Fd());
        Socket tcp(socket(AF_INET, SOCK_STREAM, 0));
        if (Bind(tcp.Fd(), port)) return port;
    }
    return 0;
}

std::string FindDnsmasq() {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/local/sbin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/dnsmasq";
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

std::string LongLabel(int i) {
    std::string label = "exchanger" + std::to_string(i) + "-";
    return label + std::string(63 - label.size(), 'x');
}

// The records the tests ask for. dnsmasq answers its mx-host lines for one name last
// first, so the lines below give the answer order written in each comment.
std::vector<std::string> Records() {
    std::vector<std::string> lines = {
        // pref.test answers 20 (a), 10 (b), 10 (c); a and b and c have addresses.
        "mx-host=pref.test,mx-c.pref.test,10",
        "mx-host=pref.test,mx-b.pref.test,10",
        "mx-host=pref.test,mx-a.pref.test,20",
        "host-record=mx-a.pref.test,127.0.0.21",
        "host-record=mx-b.pref.test,127.0.0.22",
        "host-record=mx-c.pref.test,127.0.0.23",
        // lookup.test: an exchanger whose two addresses are not in the answer (dnsmasq
        // adds none for address= names), then one whose address is.
        "mx-host=lookup.test,mx-a.pref.test,20",
        "mx-host=lookup.test,mail.other.example,10",
        "address=/other.example/127.0.0.31",
        "address=/other.example/127.0.0.32",
        // plain.test: no MX, an address of its own.
        "host-record=plain.test,127.0.0.5",
        // An exchanger that does not resolve, then one that does.
        "mx-host=halfdead.test,gone.test,5",
        "mx-host=halfdead.test,mx-b.pref.test,50",
        // dual.test: an IPv6 and an IPv4 address; six.test: an exchanger with IPv6 only.
        "host-record=dual.test,::1,127.0.0.7",
        "mx-host=six.test,mx.six.test,10",
        "host-record=mx.six.test,::1",
        // A DKIM-style key in two strings, and a second record.
        "txt-record=sel._domainkey.txt.test,\"v=DKIM1; k=rsa; \",\"p=MIIBIjAN\"",
        "txt-record=txt.test,\"v=spf1 -all\"",
        // big.test: an MX answer over 4095 bytes, and an address of its own.
        "host-record=big.test,127.0.0.60",
    };
    for (int i = 1; i <= 60; ++i)
        lines.push_back("mx-host=big.test," + LongLabel(i) + ".big.test," + std::to_string(i));
    // forty.test: 40 exchangers, each with one address in the answer.
    for (int i = 1; i <= 40; ++i) {
        std::string host = "mx" + std::to_string(i) + ".forty.test";
        lines.push_back("mx-host=forty.test," + host + "," + std::to_string(i));
        lines.push_back("host-record=" + host + ",127.0.1." + std::to_string(i));
    }
    return lines;
}

class ResolverRemoteTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string program = FindDnsmasq();
        if (program.empty()) {
            failure_ = new std::string(
                "dnsmasq not found: install the Debian package dnsmasq-base "
                "(scripts/setup.sh does)");
            return;
        }
        directory_ = new test::TempDir();
        for (int attempt = 0; attempt < 3 && server_ == nullptr; ++attempt) {
            uint16_t port = FreePort();
            std::string config =
                "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=127.0.0.1\n"
                "pid-file=\nuser=\nlocal=/test/\nlog-queries\n"
                "port=" +
                std::to_string(port) + "\n";
            for (const std::string& line : Records()) config += line + "\n";
            test::WriteFile(*directory_ / "dnsmasq.conf", config);
            std::string log = *directory_ / ("dnsmasq" + std::to_string(attempt) + ".log");
            auto* child = new test::ChildProcess();
            if (child->Start({program, "-k", "--conf-file=" + (*directory_ / "dnsmasq.conf"),
                              "--log-facility=-"},
                             directory_->Path(), {}, log) &&
                test::WaitForText(log, "started, version", 10s) && child->Running()) {
                server_ = child;
                port_ = port;
                log_ = new std::string(log);
            } else {
                delete child;
            }
        }
        if (server_ == nullptr)
            failure_ =
                new std::string("dnsmasq did not start; see its log in " + directory_->Path());
    }

    static void TearDownTestSuite() {
        if (server_ != nullptr) {
            server_->Signal(SIGTERM);
            server_->WaitForExit(5s);
        }
        delete server_;
        delete directory_;
        delete failure_;
        delete log_;
        server_ = nullptr;
        directory_ = nullptr;
        failure_ = nullptr;
        log_ = nullptr;
    }

    void SetUp() override {
        if (failure_ != nullptr) FAIL() << *failure_;
    }

    static ResolverOptions Options() { return {"127.0.0.1", port_, 2, 2}; }

    static inline test::TempDir* directory_ = nullptr;
    static inline test::ChildProcess* server_ = nullptr;
    static inline std::string* failure_ = nullptr;
    static inline std::string* log_ = nullptr;
    static inline uint16_t port_ = 0;
};

// AAAA beside A: a host's IPv4 addresses come first whatever the answer order, and an
// exchanger with only an IPv6 address is reached through it.
TEST_F(ResolverRemoteTest, AaaaRecordsBesideARecords) {
    Resolver resolver(Options());
    bool temporary = true;
    std::string reason;
    EXPECT_EQ(resolver.HostAddresses("dual.test", temporary, &reason),
              (std::vector<IpAddress>{Ip("127.0.0.7"), Ip("::1")}))
        << reason;
    EXPECT_EQ(resolver.HostAddresses("mx.six.test", temporary, &reason),
              std::vector<IpAddress>{Ip("::1")})
        << reason;
    std::string name = "six.test";
    std::vector<IpAddress> addresses;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 8, &reason), ResolveResult::kFound);
    EXPECT_EQ(addresses, std::vector<IpAddress>{Ip("::1")}) << reason;
    EXPECT_TRUE(resolver.HostAddresses("nothing.test", temporary, &reason).empty());
    EXPECT_FALSE(temporary);
    EXPECT_NE(reason.find("A query: no such name"), std::string::npos) << reason;
}

// TXT records through the same resolver: each record's strings joined.
TEST_F(ResolverRemoteTest, TxtRecordsJoinTheirStrings) {
    Resolver resolver(Options());
    bool temporary = true;
    std::string reason;
    EXPECT_EQ(resolver.QueryTXT("sel._domainkey.txt.test", temporary, &reason),
              std::vector<std::string>{"v=DKIM1; k=rsa; p=MIIBIjAN"})
        << reason;
    EXPECT_EQ(resolver.QueryTXT("txt.test", temporary, &reason),
              std::vector<std::string>{"v=spf1 -all"});
    EXPECT_TRUE(resolver.QueryTXT("none.txt.test", temporary, &reason).empty());
    EXPECT_FALSE(temporary);
    EXPECT_NE(reason.find("TXT query"), std::string::npos);
}

TEST_F(ResolverRemoteTest, EqualPreferencesKeepTheAnswerOrder) {
    Resolver resolver(Options());
    bool temporary = true;
    std::vector<MXHost> hosts = resolver.QueryMX("pref.test", temporary);
    EXPECT_FALSE(temporary);
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].hostName, "mx-b.pref.test");
    EXPECT_EQ(hosts[1].hostName, "mx-c.pref.test");
    EXPECT_EQ(hosts[2].hostName, "mx-a.pref.test");
    EXPECT_EQ(hosts[0].preference, 10);
    EXPECT_EQ(hosts[2].preference, 20);
}

TEST_F(ResolverRemoteTest, AddressesFromTheAnswerNeedNoFurtherLookup) {
    Resolver resolver(Options());
    int lookups = test::CountText(*log_, "query[A] mx-");
    std::string name = "pref.test";
    std::vector<IpAddress> addresses;
    std::string reason;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32, &reason), ResolveResult::kFound);
    EXPECT_EQ(addresses, Ips({"127.0.0.22", "127.0.0.23", "127.0.0.21"}));
    EXPECT_EQ(reason, "");
    EXPECT_EQ(name, "pref.test");
    EXPECT_EQ(test::CountText(*log_, "query[A] mx-"), lookups) << test::ReadFile(*log_);
}

TEST_F(ResolverRemoteTest, ExchangerWithoutAddressIsLookedUpWithAllItsAddresses) {
    Resolver resolver(Options());
    int lookups = test::CountText(*log_, "query[A] mail.other.example");
    std::string name = "lookup.test";
    std::vector<IpAddress> addresses;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32), ResolveResult::kFound);
    ASSERT_EQ(addresses.size(), 3u);
    std::vector<IpAddress> looked(addresses.begin(), addresses.begin() + 2);
    std::sort(looked.begin(), looked.end());
    EXPECT_EQ(looked, Ips({"127.0.0.31", "127.0.0.32"}));
    EXPECT_EQ(addresses[2], Ip("127.0.0.21"));
    EXPECT_EQ(test::CountText(*log_, "query[A] mail.other.example"), lookups + 1);
}

TEST_F(ResolverRemoteTest, NoMXFallsBackToTheHost) {
    Resolver resolver(Options());
    std::string name = "plain.test";
    std::vector<IpAddress> addresses;
    std::string reason;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32, &reason), ResolveResult::kFound);
    EXPECT_EQ(addresses, Ips({"127.0.0.5"}));
    EXPECT_NE(reason.find("MX"), std::string::npos) << reason;
}

TEST_F(ResolverRemoteTest, AnExchangerThatDoesNotResolveIsPassedOver) {
    Resolver resolver(Options());
    std::string name = "halfdead.test";
    std::vector<IpAddress> addresses;
    std::string reason;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32, &reason), ResolveResult::kFound);
    EXPECT_EQ(addresses, Ips({"127.0.0.22"}));
    EXPECT_NE(reason.find("gone.test"), std::string::npos) << reason;
}

TEST_F(ResolverRemoteTest, UnknownNameIsUnresolvable) {
    Resolver resolver(Options());
    std::string name = "nothing.test";  // NXDOMAIN for MX and for the host
    std::vector<IpAddress> addresses = {Ip("0.0.0.7")};
    std::string reason;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32, &reason), ResolveResult::kUnresolvable);
    EXPECT_TRUE(addresses.empty());
    EXPECT_NE(reason.find("no such name"), std::string::npos) << reason;
}

TEST_F(ResolverRemoteTest, RefusedQueriesAreTemporaryFailures) {
    // Outside its local domain and without upstream servers dnsmasq refuses; the resolver
    // library reports that as "try again".
    Resolver resolver(Options());
    std::string name = "outside.example";
    std::vector<IpAddress> addresses;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32), ResolveResult::kBothTemporary);
    EXPECT_TRUE(addresses.empty());
}

TEST_F(ResolverRemoteTest, AnswerOver4095BytesCountsAsNoMX) {
    Resolver resolver(Options());
    bool temporary = true;
    std::string reason;
    EXPECT_TRUE(resolver.QueryMX("big.test", temporary, &reason).empty());
    EXPECT_FALSE(temporary);
    EXPECT_NE(reason.find("too large"), std::string::npos) << reason;
    std::string name = "big.test";
    std::vector<IpAddress> addresses;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32), ResolveResult::kFound);
    EXPECT_EQ(addresses, Ips({"127.0.0.60"}));
}

TEST_F(ResolverRemoteTest, FortyCandidatesIntoThirtyTwoSlots) {
    Resolver resolver(Options());
    std::string name = "forty.test";
    std::vector<IpAddress> addresses;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32), ResolveResult::kFound);
    ASSERT_EQ(addresses.size(), 32u);
    for (int i = 1; i <= 32; ++i)
        EXPECT_EQ(addresses[i - 1], Ip("127.0.1." + std::to_string(i))) << i;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 64), ResolveResult::kFound);
    EXPECT_EQ(addresses.size(), 40u);
}

TEST_F(ResolverRemoteTest, HostAddressAsksNoMX) {
    Resolver resolver(Options());
    EXPECT_EQ(resolver.HostAddress("mx-a.pref.test"), Ip("127.0.0.21"));
    EXPECT_EQ(resolver.HostAddress("pref.test"), IpAddress{});  // exchangers, but no address
    EXPECT_EQ(resolver.HostAddress("[10.1.2.3]"), Ip("10.1.2.3"));
}

// A UDP responder on a free port of 127.0.0.1 that answers each query with what the
// script gives for its type (nullopt: no answer at all). It copies the ID and the
// question, so the resolver library takes the answer as the reply to its query.
class ScriptedResponder {
  public:
    struct Reply {
        uint16_t flags;  // with the response code in the low bits
        uint16_t answers;
        std::vector<uint8_t> records;  // after the question, which starts at offset 12
    };
    using Script = std::function<std::optional<Reply>(uint16_t type)>;

    explicit ScriptedResponder(Script script)
        : socket_(socket(AF_INET, SOCK_DGRAM, 0)), script_(std::move(script)) {
        if (Bind(socket_.Fd(), 0)) port_ = BoundPort(socket_.Fd());
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedResponder() {
        stop_ = true;
        thread_.join();
    }
    ResolverOptions Options() const { return {"127.0.0.1", port_, 1, 1}; }
    int Queries() const { return queries_; }

  private:
    void Serve() {
        while (!stop_) {
            pollfd ready{socket_.Fd(), POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            uint8_t query[512];
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            ssize_t size = recvfrom(socket_.Fd(), query, sizeof query, 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (size < 17) continue;
            size_t end = 12;
            while (end < static_cast<size_t>(size) && query[end] != 0) end += 1 + query[end];
            if (end + 5 > static_cast<size_t>(size)) continue;
            ++queries_;
            uint16_t type = static_cast<uint16_t>(query[end + 1] << 8 | query[end + 2]);
            std::optional<Reply> reply = script_(type);
            if (!reply) continue;
            std::vector<uint8_t> answer(query, query + end + 5);
            answer[2] = static_cast<uint8_t>(reply->flags >> 8);
            answer[3] = static_cast<uint8_t>(reply->flags);
            answer[6] = static_cast<uint8_t>(reply->answers >> 8);
            answer[7] = static_cast<uint8_t>(reply->answers);
            answer.insert(answer.end(), reply->records.begin(), reply->records.end());
            sendto(socket_.Fd(), answer.data(), answer.size(), 0,
                   reinterpret_cast<sockaddr*>(&from), fromSize);
        }
    }

    Socket socket_;
    Script script_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

constexpr uint16_t kAnswerFlags = 0x8180;
constexpr uint16_t kServerFailure = 0x8182;

// An A record for the question's name.
std::vector<uint8_t> ARecord(uint8_t last) {
    return {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, last};
}

TEST(ResolverHostilePeer, CompressionLoopInTheMXAnswerFallsBackToTheHost) {
    ScriptedResponder responder([](uint16_t type) -> std::optional<ScriptedResponder::Reply> {
        if (type == 1) return ScriptedResponder::Reply{kAnswerFlags, 1, ARecord(77)};
        // One MX record whose exchanger is a label and a pointer back to that label.
        std::vector<uint8_t> records = {0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 6, 0, 10};
        // The question "loop.test" takes 11 bytes, its type and class 4.
        size_t labelOffset = 12 + 11 + 4 + records.size();
        records.insert(records.end(), {1, 'x', 0xC0, static_cast<uint8_t>(labelOffset)});
        return ScriptedResponder::Reply{kAnswerFlags, 1, records};
    });
    Resolver resolver(responder.Options());
    bool temporary = true;
    std::string reason;
    EXPECT_TRUE(resolver.QueryMX("loop.test", temporary, &reason).empty());
    EXPECT_FALSE(temporary);
    EXPECT_NE(reason.find("malformed"), std::string::npos) << reason;
    std::string name = "loop.test";
    std::vector<IpAddress> addresses;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32), ResolveResult::kFound);
    EXPECT_EQ(addresses, Ips({"127.0.0.77"}));
}

TEST(ResolverHostilePeer, NullExchangerIsNotLookedUp) {
    // "MX 0 ." says the domain takes no mail: no address query for the empty name.
    ScriptedResponder responder([](uint16_t type) -> std::optional<ScriptedResponder::Reply> {
        if (type == 1) return ScriptedResponder::Reply{kAnswerFlags, 1, ARecord(78)};
        return ScriptedResponder::Reply{
            kAnswerFlags, 1, {0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 3, 0, 0, 0}};
    });
    Resolver resolver(responder.Options());
    std::string name = "nomail.test";
    std::vector<IpAddress> addresses;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32), ResolveResult::kUnresolvable);
    EXPECT_TRUE(addresses.empty());
    EXPECT_EQ(responder.Queries(), 1);
}

TEST(ResolverHostilePeer, SilentServerEndsInTheTimeOut) {
    ScriptedResponder responder([](uint16_t) { return std::nullopt; });
    Resolver resolver(responder.Options());
    std::string name = "silent.test";
    std::vector<IpAddress> addresses;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32), ResolveResult::kBothTemporary);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(addresses.empty());
    EXPECT_GE(responder.Queries(), 2);  // the MX query, then the host's
}

TEST(ResolverHostilePeer, HostLookupFailingForNowIsTemporary) {
    ScriptedResponder responder([](uint16_t type) -> std::optional<ScriptedResponder::Reply> {
        if (type == 1) return ScriptedResponder::Reply{kServerFailure, 0, {}};
        return ScriptedResponder::Reply{kAnswerFlags, 0, {}};  // no MX records
    });
    Resolver resolver(responder.Options());
    std::string name = "flaky.test";
    std::vector<IpAddress> addresses;
    std::string reason;
    EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32, &reason),
              ResolveResult::kHostTemporary);
    EXPECT_NE(reason.find("for now"), std::string::npos) << reason;
}

}  // namespace
}  // namespace vorna
