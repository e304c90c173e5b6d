// Syslog target of the transaction log: one UDP datagram per line in the BSD form
// "<6>Dec 12 15:48:01 host : line", sent to 127.0.0.1 port 514 unless set otherwise.
// Nothing waits for the server; a server that is not listening loses the lines.
#include "platform/log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/conversions.h"
#include "platform/dates.h"
#include "platform/log_internal.h"

namespace vorna::logtargets {

namespace {

// Keeps one syslog socket for the whole process, opened when the first user registers and closed
// when the last one leaves, with every step under one mutex. SyslogSend builds one datagram from
// the priority, the timestamp, the host, the tag and the line, and sends it without blocking. When
// no socket is open, the line is dropped. SyslogSetServer resolves the address before it takes the
// lock, then reopens a socket that is already open, so the new destination and host name apply to
// the next send.
constexpr uint32_t kSeverityInformational = 6;
constexpr uint16_t kSyslogPort = 514;

struct Syslog {
    std::mutex mutex;
    int fd = -1;
    sockaddr_in server{};
    std::string host = "localhost";
    std::string tag;
    uint32_t facility = 0;
    // Counts SyslogUserAdded calls not yet matched by SyslogUserRemoved: the socket opens on 0 to
    // 1 and closes on 1 to 0.
    int users = 0;

    Syslog() {
        server.sin_family = AF_INET;
        server.sin_port = htons(kSyslogPort);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
};

Syslog& State() {
    static Syslog* syslog = new Syslog;  // used by tasks up to the end of the process
    return *syslog;
}

// The name of the socket's own address: its first label, or the address in brackets.
std::string LocalHostName(int fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return "localhost";
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes getnameinfo fail when the address has no name, so the bracketed dotted
    // form is used instead; a name such as "relay.local" yields "relay".
    if (getnameinfo(reinterpret_cast<sockaddr*>(&local), size, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) == 0) {
        std::string host(name);
        size_t dot = host.find('.');
        return dot == std::string::npos ? host : host.substr(0, dot);
    }
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof dotted);
    return std::string("[") + dotted + "]";
}

void OpenLocked(Syslog& s) {
    if (s.fd >= 0) return;
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return;
    (void)connect(s.fd, reinterpret_cast<sockaddr*>(&s.server), sizeof s.server);
    s.host = LocalHostName(s.fd);
}

void CloseLocked(Syslog& s) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
}

}  // namespace

void SyslogUserAdded() {
    Syslog& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    if (++s.users == 1) OpenLocked(s);
}

void SyslogUserRemoved() {
    Syslog& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    // The users > 0 check stops an unmatched removal from driving the count negative.
    if (s.users > 0 && --s.users == 0) CloseLocked(s);
}

void SyslogSend(std::string_view line) {
    Syslog& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.fd < 0) return;
    std::string datagram = "<";
    // PRI is facility times 8 plus severity: facility 0 gives "<6>", facility 1 gives "<14>".
    AppendDecimal(s.facility * 8 + kSeverityInformational, datagram);
    datagram += '>';
    SyslogTimestamp(datagram);
    datagram += ' ';
    datagram += s.host;
    datagram += ' ';
    datagram += s.tag;
    datagram += ": ";
    datagram += line;
    if (datagram.size() > kSyslogDatagramLimit) datagram.resize(kSyslogDatagramLimit);
    (void)send(s.fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool SyslogSetServer(std::string_view address, uint16_t port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    std::string text(address);
    // A dotted IPv4 address is taken as it is; anything else is looked up as an IPv4 host name,
    // and only the first result is used.
    if (inet_pton(AF_INET, text.c_str(), &server.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
            return false;
        server.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    Syslog& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.server = server;
    // A closed socket is left closed; the stored address is used at the next first user.
    if (s.fd >= 0) {
        CloseLocked(s);
        OpenLocked(s);
    }
    return true;
}

}  // namespace vorna::logtargets

namespace vorna {

bool SetSyslogServer(std::string_view address, uint16_t port) {
    return logtargets::SyslogSetServer(address, port);
}

}  // namespace vorna
