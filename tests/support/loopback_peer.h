// A scripted peer on 127.0.0.1 for transport tests: a listening socket on a free port,
// the accepted connection, and plain blocking sends and line reads on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace vorna::test
