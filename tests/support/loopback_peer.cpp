// Scripted loopback peer for transport tests; see loopback_peer.h.
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorna::test {

PeerConnection::~PeerConnection() {
    Close();
}

// other's descriptor becomes -1, so its destructor leaves the moved socket open.
PeerConnection::PeerConnection(PeerConnection&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
}

// The self-check keeps a self-move from closing the object's own socket. Otherwise the old socket
// is closed before the new one is taken over.
PeerConnection& PeerConnection::operator=(PeerConnection&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        pending_ = std::move(other.pending_);
        other.fd_ = -1;
    }
    return *this;
}

void PeerConnection::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. EINTR is retried,
// and a result of 0 or an error fails the send.
bool PeerConnection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

// A line already buffered is returned without waiting. timeoutMs applies to each wait, not to the
// whole call. On timeout, close or error it returns false and keeps the partial bytes. For
// example, pending "+OK\r\nA" gives line "+OK" and leaves "A".
bool PeerConnection::ReadLine(std::string& line, int timeoutMs) {
    for (;;) {
        size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            line = pending_.substr(0, lf);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending_.erase(0, lf + 1);
            return true;
        }
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

// Blocks until the peer closes or an error occurs. The count includes the buffered bytes it
// discards.
size_t PeerConnection::Drain() {
    size_t total = pending_.size();
    pending_.clear();
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return total;
        total += static_cast<size_t>(got);
    }
}

// The zeroed address has port 0, so the kernel picks the port and getsockname reads it back. On
// any failure port_ keeps its initial value.
LoopbackListener::LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Address();
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
}

uint32_t LoopbackListener::Address() {
    return htonl(INADDR_LOOPBACK);
}

// On timeout it returns a default connection. accept4's result, which may be -1, is wrapped as it
// is.
PeerConnection LoopbackListener::Accept(int timeoutMs) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return PeerConnection();
    return PeerConnection(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

// The probe closes on return, which frees the port for the caller.
uint16_t FreeLoopbackPort() {
    LoopbackListener probe;
    return probe.Port();
}

// Connects with a blocking call. On failure the socket is closed and -1 is returned.
int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = LoopbackListener::Address();
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Accept waits at most kPollMs, so the loop sees stopping_ soon. Each client gets its own upstream
// connection and a relay thread. If the upstream connect fails, the client goes out of scope and
// is closed.
LoopbackRelays::LoopbackRelays(uint16_t upstreamPort, Relay relay) {
    acceptor_ = std::thread([this, upstreamPort, relay = std::move(relay)] {
        while (!stopping_) {
            PeerConnection client = listener_.Accept(kPollMs);
            if (!client.IsOpen()) continue;
            int serverFd = ConnectLoopback(upstreamPort);
            if (serverFd < 0) continue;  // the client sees its connection closed
            ++connections_;
            std::lock_guard<std::mutex> hold(threadsMutex_);
            // The relay thread gets a reference to stopping_, so it can end when the destructor
            // sets it.
            threads_.emplace_back(relay, std::move(client), serverFd, std::cref(stopping_));
        }
    });
}

// The acceptor is joined first so no thread is added while threads_ is joined. The relays end once
// they see stopping_.
LoopbackRelays::~LoopbackRelays() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& thread : threads_) thread.join();
}

// Behaves like PeerConnection::Send, but on a raw descriptor.
bool SendAllBytes(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace vorna::test
