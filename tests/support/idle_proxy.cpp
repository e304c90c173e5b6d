// The idle-dropping proxy; see idle_proxy.h.
#include "support/idle_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/loopback_peer.h"

namespace vorna::test {

// Relay threads reach this through a raw pointer. relays is destroyed first, joining its threads
// while idleLimit and dropped still exist.
struct IdleDroppingProxy::State {
    std::chrono::milliseconds idleLimit{0};
    std::atomic<int> dropped{0};
    std::unique_ptr<LoopbackRelays> relays;  // last: its threads end before the rest goes

    // The idle time is checked only when poll times out. A drop therefore comes at the first
    // timeout after the limit, up to kPollMs late. Traffic in either direction resets it. Each
    // ready side is read once and written in full to the other side. A close, an error or a failed
    // write ends the relay, and both sockets are closed.
    void Relay(PeerConnection client, int serverFd, const std::atomic<bool>& stopping) {
        int clientFd = client.Descriptor();
        pollfd entries[2] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}};
        auto lastTraffic = std::chrono::steady_clock::now();
        while (!stopping) {
            int ready = poll(entries, 2, LoopbackRelays::kPollMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            if (ready == 0) {
                // The server's own way of dropping an idle session: the connection closes.
                if (std::chrono::steady_clock::now() - lastTraffic >= idleLimit) {
                    ++dropped;
                    break;
                }
                continue;
            }
            lastTraffic = std::chrono::steady_clock::now();
            char buffer[16384];
            bool open = true;
            for (int i = 0; i < 2 && open; ++i) {
                if (entries[i].revents == 0) continue;
                // recv returns 0 when the sender has closed, and this ends the relay just as an
                // error does.
                ssize_t got = recv(entries[i].fd, buffer, sizeof buffer, 0);
                open = got > 0 && SendAllBytes(entries[1 - i].fd,
                                               std::string_view(buffer, static_cast<size_t>(got)));
            }
            if (!open) break;
        }
        close(serverFd);
        client.Close();
    }
};

IdleDroppingProxy::IdleDroppingProxy(uint16_t upstreamPort, std::chrono::milliseconds idleLimit)
    : state_(std::make_unique<State>()) {
    state_->idleLimit = idleLimit;
    State* s = state_.get();
    s->relays = std::make_unique<LoopbackRelays>(
        upstreamPort, [s](PeerConnection client, int serverFd, const std::atomic<bool>& stopping) {
            s->Relay(std::move(client), serverFd, stopping);
        });
}

IdleDroppingProxy::~IdleDroppingProxy() = default;

uint16_t IdleDroppingProxy::Port() const {
    return state_->relays->Port();
}

int IdleDroppingProxy::Connections() const {
    return state_->relays->Connections();
}

int IdleDroppingProxy::Dropped() const {
    return state_->dropped;
}

}  // namespace vorna::test
