// A private dnsmasq for tests; see name_server.h.
#include "support/name_server.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "support/loopback_peer.h"

namespace vorna::test {

PrivateNameServer::~PrivateNameServer() {
    (void)Stop();
}

// Returns true at once when no process runs, so a second Stop or the destructor after an explicit
// Stop succeeds; otherwise it counts as stopped only if SIGTERM was sent and the process exited
// within five seconds.
bool PrivateNameServer::Stop() {
    if (!process_.Running()) return true;
    return process_.Signal(SIGTERM) && process_.WaitForExit(std::chrono::seconds(5));
}

bool PrivateNameServer::Start(const std::string& directory, const std::vector<std::string>& records,
                              const std::string& probeName, std::string* failure) {
    // The port was free when chosen and goes into the log's name, so two servers started in the
    // same directory keep separate logs.
    port_ = FreeLoopbackPort();  // dnsmasq takes it for UDP and TCP
    log_ = directory + "/dnsmasq-" + std::to_string(port_) + ".log";
    std::vector<std::string> argv{"/usr/sbin/dnsmasq",
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--port=" + std::to_string(port_),
                                  "--listen-address=127.0.0.1",
                                  "--bind-interfaces",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--local=/test/",
                                  "--log-queries",
                                  "--log-facility=-",
                                  "--pid-file=",
                                  "--user=" + std::string(getpwuid(geteuid())->pw_name)};
    // Each record is a whole dnsmasq option, appended after the fixed ones.
    argv.insert(argv.end(), records.begin(), records.end());
    if (!process_.Start(argv, directory, {}, log_)) {
        *failure = "dnsmasq does not start";
        return false;
    }
    // The probe asks with the same Options the tests use, so an answer proves dnsmasq serves that
    // port; an address or a TXT answer counts, since probeName may have only one of the two record
    // types.
    Resolver probe(Options());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool temporary = false;
        if (!probe.HostAddresses(probeName, temporary).empty() ||
            !probe.QueryTXT(probeName, temporary).empty())
            return true;
        if (std::chrono::steady_clock::now() > deadline) {
            *failure = "dnsmasq does not answer: " + ReadFile(log_);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// One attempt with a one-second time-out, so a query to a stopped server fails within about a
// second.
ResolverOptions PrivateNameServer::Options() const {
    ResolverOptions options;
    options.nameServer = "127.0.0.1";
    options.port = port_;
    options.timeoutSeconds = 1;
    options.attempts = 1;
    return options;
}

int PrivateNameServer::Queries(const std::string& name) const {
    return CountText(log_, "]" + std::string(" ") + name + " from ");
}

std::string PrivateNameServer::Log() const {
    return ReadFile(log_);
}

}  // namespace vorna::test
