// A scripted peer on 127.0.0.1 for transport tests: a listening socket on a free port,
// the accepted connection, and plain blocking sends and line reads on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorna::test {

// One connection's socket on the peer's side; closes itself.
class PeerConnection {
  public:
    PeerConnection() = default;
    explicit PeerConnection(int fd) : fd_(fd) {}
    ~PeerConnection();
    PeerConnection(PeerConnection&& other) noexcept;
    PeerConnection& operator=(PeerConnection&& other) noexcept;

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }  // still owned here
    // Sends all bytes; false when the client has gone.
    bool Send(std::string_view bytes);
    // The next line without its CR LF; false at the end of the input or after timeoutMs.
    bool ReadLine(std::string& line, int timeoutMs = 10000);
    // Reads until the client closes; the byte count.
    size_t Drain();
    void Close();

  private:
    int fd_ = -1;
    std::string pending_;
};

class LoopbackListener {
  public:
    LoopbackListener();  // listens on 127.0.0.1, a port the system chooses
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t Port() const { return port_; }
    static uint32_t Address();  // 127.0.0.1 in network order
    // The next connection, or a closed one after timeoutMs.
    PeerConnection Accept(int timeoutMs = 10000);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A port of 127.0.0.1 that was free a moment ago (for servers started as programs).
uint16_t FreeLoopbackPort();

// For proxies in front of a real server: a connection to the port of 127.0.0.1 (its
// descriptor, -1 when refused), and a send of every byte (false when the peer has gone).
int ConnectLoopback(uint16_t port);
bool SendAllBytes(int fd, std::string_view bytes);

// The frame of a proxy: listens on a free port of 127.0.0.1, connects each client to the
// upstream port and runs relay for the pair on a thread of its own (relay closes the
// server's descriptor; it returns soon once stopping is set). The destructor stops and
// joins every thread.
class LoopbackRelays {
  public:
    using Relay =
        std::function<void(PeerConnection client, int serverFd, const std::atomic<bool>& stopping)>;
    static constexpr int kPollMs = 50;

    LoopbackRelays(uint16_t upstreamPort, Relay relay);
    ~LoopbackRelays();
    LoopbackRelays(const LoopbackRelays&) = delete;
    LoopbackRelays& operator=(const LoopbackRelays&) = delete;

    uint16_t Port() const { return listener_.Port(); }
    int Connections() const { return connections_; }

  private:
    LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace vorna::test
