// The buffered line channel and the plain TCP stream beneath it; see socket_channel.h.
#include "transport/socket_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace vorna {

namespace {

using Clock = std::chrono::steady_clock;

// The milliseconds left of a wait that began at start; never below 0.
int RemainingMs(Clock::time_point start, int timeoutMs) {
    auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Example: a 5000 ms wait with 1200 ms spent leaves 3800; with 6000 spent it leaves 0, and
    // poll then only checks without waiting. A negative timeoutMs also gives 0.
    return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

// Waits until the socket is ready for events; 1 ready, 0 time-out, -1 error.
int WaitFor(int fd, short events, int timeoutMs) {
    // The start is taken once, so a wait that EINTR cuts short resumes with only the time left
    // rather than the whole time-out again. Any positive poll result counts as ready, including an
    // error or hang-up flag, so the caller's own recv, send or getsockopt is what reports the
    // failure.
    Clock::time_point start = Clock::now();
    for (;;) {
        pollfd entry{fd, events, 0};
        int result = poll(&entry, 1, RemainingMs(start, timeoutMs));
        if (result > 0) return 1;
        if (result == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Sole owner of a descriptor: it closes it on destruction unless Release has handed it on, and
// copying is deleted so no descriptor is closed twice; -1 means none.
class SocketHandle {
  public:
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle() {
        if (fd_ >= 0) close(fd_);
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    int Get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

class PlainTcpStream final : public ChannelStream {
  public:
    // The socket is made non-blocking so recv and send never stall; every wait goes through poll
    // with a time-out. If F_GETFL fails the flags stay as they were.
    explicit PlainTcpStream(int fd) : socket_(fd) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }

    // Returns the bytes read, 0 when the peer closed in order, or -1 for an error or time-out,
    // told apart by timedOut_. A readiness that recv then answers with EAGAIN is retried within
    // the time left from the same start.
    long ReadSome(void* buffer, size_t size, int timeoutMs) override {
        timedOut_ = false;
        Clock::time_point start = Clock::now();
        for (;;) {
            int ready = WaitFor(socket_.Get(), POLLIN, RemainingMs(start, timeoutMs));
            if (ready == 0) {
                timedOut_ = true;
                return -1;
            }
            if (ready < 0) return -1;
            ssize_t got = recv(socket_.Get(), buffer, size, 0);
            if (got >= 0) return static_cast<long>(got);
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
    }

    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    // The write time-out applies to each wait for room, not to the whole write.
    bool WriteAll(const void* data, size_t size) override {
        const char* next = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t put = send(socket_.Get(), next, size, MSG_NOSIGNAL);
            if (put > 0) {
                next += put;
                size -= static_cast<size_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // The peer's window is full: wait until it takes more, within the time-out.
            if (WaitFor(socket_.Get(), POLLOUT, writeTimeoutMs_) <= 0) return false;
        }
        return true;
    }

    void Push() override {
        // Setting no-delay sends whatever waits at once; clearing it again lets the next
        // block be collected as usual.
        int on = 1;
        int off = 0;
        setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
    }

    // Describes only the most recent ReadSome.
    bool TimedOut() const override { return timedOut_; }
    void SetWriteTimeout(int timeoutMs) override { writeTimeoutMs_ = timeoutMs; }

  private:
    SocketHandle socket_;
    bool timedOut_ = false;
    // Used until SetWriteTimeout is called.
    int writeTimeoutMs_ = static_cast<int>(kChannelDefaultTimeoutSeconds * 1000);
};

}  // namespace

// The stream takes ownership of the descriptor and closes it; a negative one gives no stream.
std::unique_ptr<ChannelStream> TcpStream(int connectedSocket) {
    if (connectedSocket < 0) return nullptr;
    return std::make_unique<PlainTcpStream>(connectedSocket);
}

// A non-blocking connect that reports EINPROGRESS (or EINTR, which lets it go on) is finished by
// waiting for the socket to become writable and then reading SO_ERROR. Example: a refused port
// yields SO_ERROR ECONNREFUSED and error becomes "connect: " plus its text. error may be null.
std::unique_ptr<ChannelStream> ConnectTcp(const IpAddress& address, uint16_t port, int timeoutMs,
                                          std::string* error) {
    auto fail = [error](const char* what, int code) -> std::unique_ptr<ChannelStream> {
        if (error != nullptr) *error = std::string(what) + ": " + std::strerror(code);
        return nullptr;
    };
    sockaddr_storage peer;
    // A size of 0 means the address could not be turned into a socket address.
    unsigned peerSize = ToSocketAddress(address, port, peer);
    if (peerSize == 0) {
        if (error != nullptr) *error = "no address";
        return nullptr;
    }
    // Every failure return below closes this descriptor through the handle; only the final Release
    // passes it on.
    SocketHandle socket(::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.Get() < 0) return fail("socket", errno);
    if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&peer), peerSize) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return fail("connect", errno);
        int ready = WaitFor(socket.Get(), POLLOUT, timeoutMs);
        if (ready == 0) return fail("connect", ETIMEDOUT);
        if (ready < 0) return fail("poll", errno);
        int code = 0;
        socklen_t length = sizeof code;
        if (getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &code, &length) != 0)
            return fail("getsockopt", errno);
        if (code != 0) return fail("connect", code);
    }
    return TcpStream(socket.Release());
}

const char* ChannelEndText(ChannelEnd end) {
    switch (end) {
        case ChannelEnd::kOpen:
            return "open";
        case ChannelEnd::kClosed:
            return "connection closed";
        case ChannelEnd::kError:
            return "receive error";
        case ChannelEnd::kTimedOut:
            return "time-out";
        case ChannelEnd::kLineTooLong:
            return "line too long";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

// Without a stream the input counts as closed from the start, so the first read ends at once.
SocketChannel::SocketChannel(std::unique_ptr<ChannelStream> stream, ReplyStyle style)
    : stream_(std::move(stream)),
      receive_(new char[kChannelReceiveBufferSize]),
      send_(new char[kChannelSendBufferSize]),
      pop3Style_(style == ReplyStyle::kPop3) {
    line_.reserve(kChannelLineLimit);
    if (stream_) stream_->SetWriteTimeout(static_cast<int>(timeoutMs_));
    if (!stream_) inputEnd_ = ChannelEnd::kClosed;
}

void SocketChannel::SetTimeout(uint32_t seconds) {
    // The waits take an int of milliseconds; a negative one would wait for ever.
    constexpr uint32_t kLongest = INT_MAX / 1000;
    // Example: 3,000,000 seconds is capped at 2,147,483, giving 2,147,483,000 ms, which still fits
    // in an int.
    timeoutMs_ = (seconds < kLongest ? seconds : kLongest) * 1000;
    if (stream_) stream_->SetWriteTimeout(static_cast<int>(timeoutMs_));
}

// Bytes are copied into the send buffer; whenever they reach or pass its room the full buffer is
// flushed, so it is never left full. sent counts only bytes written out, not those still buffered.
// The result is false once any flush has failed, even if these bytes were merely buffered.
bool SocketChannel::SendData(std::string_view bytes, size_t& sent) {
    sent = 0;
    if (!stream_) return false;
    while (!bytes.empty()) {
        size_t room = kChannelSendBufferSize - sendCount_;
        if (bytes.size() < room) {
            std::memcpy(send_.get() + sendCount_, bytes.data(), bytes.size());
            sendCount_ += bytes.size();
            break;
        }
        std::memcpy(send_.get() + sendCount_, bytes.data(), room);
        sendCount_ += room;
        bytes.remove_prefix(room);
        sent += Flush();
    }
    return !sendFailed_;
}

// Like SendData, then writes out whatever remains in the buffer.
bool SocketChannel::SendBlock(std::string_view bytes, size_t& sent) {
    bool ok = SendData(bytes, sent);
    if (ok) sent += Flush();
    return ok && !sendFailed_;
}

// Text is cut at the first NUL and ends with CR LF, then flushed; "QUIT\0x" goes out as
// "QUIT\r\n". If the text cannot be sent the CR LF is not tried.
bool SocketChannel::SendLine(std::string_view text, size_t& sent) {
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    size_t first = 0;
    size_t second = 0;
    bool ok = SendData(text, first) && SendData("\r\n", second);
    sent = first + second;
    if (ok) sent += Flush();
    return ok && !sendFailed_;
}

// Only buffers: nothing goes out until the buffer fills or a later call flushes.
bool SocketChannel::SendText(std::string_view text, size_t& sent) {
    return SendData(text, sent);
}

bool SocketChannel::SendChar(char c, size_t& sent) {
    return SendData(std::string_view(&c, 1), sent);
}

bool SocketChannel::SendEOL(size_t& sent) {
    bool ok = SendData("\r\n", sent);
    sent += Flush();
    return ok && !sendFailed_;
}

// The count is cleared before the write, so bytes of a failed write are dropped, not retried. Each
// successful write is pushed at once.
size_t SocketChannel::Flush() {
    if (!stream_ || sendCount_ == 0) return 0;
    size_t count = sendCount_;
    sendCount_ = 0;
    // After one failure the stream is in an unknown state: nothing more goes out.
    if (sendFailed_ || !stream_->WriteAll(send_.get(), count)) {
        sendFailed_ = true;
        return 0;
    }
    stream_->Push();
    return count;
}

// Once the input has ended (closed, error, time-out or too long a line) no further reads happen
// until ReplaceStream reopens it.
bool SocketChannel::Refill() {
    if (inputEnd_ != ChannelEnd::kOpen) return false;
    // Keep what was not consumed (at most a CR that may start a CR LF).
    size_t keep = receiveCount_ - receivePos_;
    if (keep > 0 && receivePos_ > 0)
        std::memmove(receive_.get(), receive_.get() + receivePos_, keep);
    receivePos_ = 0;
    receiveCount_ = keep;
    long got = stream_->ReadSome(receive_.get() + keep, kChannelReceiveBufferSize - keep,
                                 static_cast<int>(timeoutMs_));
    if (got > 0) {
        receiveCount_ += static_cast<size_t>(got);
        return true;
    }
    if (got == 0)
        inputEnd_ = ChannelEnd::kClosed;
    else
        inputEnd_ = stream_->TimedOut() ? ChannelEnd::kTimedOut : ChannelEnd::kError;
    return false;
}

// In whole-line mode a line longer than kChannelLineLimit keeps its first bytes and the rest is
// consumed and dropped (lastLineCut_). In part mode each call returns up to that many bytes and
// leaves the rest for the next call, with inLinePart_ and partLength_ carrying the line across
// calls. In both modes a line whose total passes kChannelLongestLine ends the input.
bool SocketChannel::ReadLineInto(bool inParts) {
    if (!inLinePart_) partLength_ = 0;
    line_.clear();
    lastLineCut_ = false;
    lastLineEnded_ = false;
    bool gotAny = false;
    // Keeps up to the line's room; false when a part is full and the rest must wait.
    auto take = [&](const char* data, size_t count) {
        gotAny = true;
        size_t room = kChannelLineLimit - line_.size();
        size_t kept = count < room ? count : room;
        line_.append(data, kept);
        if (inParts) {
            receivePos_ += kept;
            partLength_ += kept;
            return kept == count;
        }
        if (kept < count) lastLineCut_ = true;
        receivePos_ += count;
        partLength_ += count;
        return true;
    };
    for (;;) {
        // partLength_ counts every byte of the current line, kept or dropped, across parts.
        if (partLength_ > kChannelLongestLine) {
            inputEnd_ = ChannelEnd::kLineTooLong;
            lastLineCut_ = true;
            break;
        }
        const char* start = receive_.get() + receivePos_;
        size_t available = receiveCount_ - receivePos_;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', available));
        if (lf == nullptr) {
            // A CR at the end of the block waits for the next one: it may start a CR LF.
            size_t count = available;
            bool heldCR = count > 0 && start[count - 1] == '\r';
            if (heldCR) --count;
            if (count > 0 && !take(start, count)) {
                lastLineCut_ = true;
                inLinePart_ = true;
                return true;
            }
            if (Refill()) continue;
            // The input ended: a held CR was data after all.
            if (heldCR && !take(receive_.get() + receivePos_, 1)) {
                lastLineCut_ = true;
                inLinePart_ = true;
                return true;
            }
            break;
        }
        size_t length = static_cast<size_t>(lf - start);
        // Only one CR directly before the LF is removed, and a bare LF also ends a line. Example:
        // "250 OK\r\n" has length 7 and content 6, and the position then moves 2 more past CR LF.
        size_t content = length > 0 && start[length - 1] == '\r' ? length - 1 : length;
        if (!take(start, content)) {
            lastLineCut_ = true;
            inLinePart_ = true;
            return true;
        }
        // Set here too so an empty line is returned as a line, not taken for the end of input.
        gotAny = true;
        receivePos_ += length - content + 1;
        lastLineEnded_ = true;
        inLinePart_ = false;
        return true;
    }
    // The input ended (closed, error, time-out or a line without end).
    bool continued = inLinePart_;
    inLinePart_ = false;
    if (gotAny || continued) return true;
    line_.assign(1, kChannelEndMark);
    return false;
}

// The extra whole-line read consumes and drops the remainder of the line that was being read in
// parts.
bool SocketChannel::GetLine() {
    if (inLinePart_) {
        // A caller switching from parts to whole lines: the rest of that line goes.
        inLinePart_ = false;
        ReadLineInto(false);
    }
    return ReadLineInto(false);
}

bool SocketChannel::GetLinePart() {
    return ReadLineInto(true);
}

// The copy holds at most capacity characters; LastLine still has the whole kept line.
bool SocketChannel::ReadLine(std::string& text, size_t capacity) {
    bool ok = GetLine();
    text = line_.substr(0, capacity);
    return ok;
}

const std::string& SocketChannel::LastLine() const {
    return line_;
}

bool SocketChannel::LastLineWasCut() const {
    return lastLineCut_;
}

// Lines of a multi-line reply ("250-...") and lines not starting with a digit are skipped until
// the final line, whose first digit is the class. Example: "250-SIZE", "250 OK" gives 2; a bare
// "25" is final and gives 2. POP3 replies give 2 for "+" and 5 otherwise.
uint8_t SocketChannel::ReplyClass() {
    if (!stream_) return kReplyLost;
    for (;;) {
        // A reply line that the end of the input cut short is no reply.
        if (!GetLine() || !lastLineEnded_) return kReplyLost;
        if (pop3Style_) return !line_.empty() && line_[0] == '+' ? 2 : 5;
        auto digit = [this](size_t i) {
            return line_.size() > i && line_[i] >= '0' && line_[i] <= '9';
        };
        bool continuation =
            !digit(0) || (digit(1) && digit(2) && line_.size() > 3 && line_[3] == '-');
        if (!continuation) return static_cast<uint8_t>(line_[0] - '0');
    }
}

// Classes 1 to 3 count as positive, so "354" is positive. A class of 0 or a lost reply also sets
// lost.
bool SocketChannel::PositiveReply(bool& lost) {
    uint8_t c = ReplyClass();
    lost = c == 0 || c == kReplyLost;
    return c >= 1 && c <= 3;
}

bool SocketChannel::SendFailed() const {
    return sendFailed_;
}

// Owned by the channel; valid until the stream is released or replaced.
ChannelStream* SocketChannel::Stream() {
    return stream_.get();
}

// Afterwards the channel has no stream, and sends fail until ReplaceStream gives it one.
std::unique_ptr<ChannelStream> SocketChannel::ReleaseStream() {
    return std::move(stream_);
}

void SocketChannel::ReplaceStream(std::unique_ptr<ChannelStream> stream) {
    stream_ = std::move(stream);
    // Bytes that came or waited before the change must not pass as coming through the new
    // stream (a peer could slip commands in ahead of a TLS start).
    receivePos_ = 0;
    receiveCount_ = 0;
    // Unsent buffered bytes are dropped as well, so nothing queued for the old stream goes out
    // through the new one.
    sendCount_ = 0;
    inLinePart_ = false;
    inputEnd_ = stream_ ? ChannelEnd::kOpen : ChannelEnd::kClosed;
    if (stream_) stream_->SetWriteTimeout(static_cast<int>(timeoutMs_));
}

}  // namespace vorna
