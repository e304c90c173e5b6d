// The buffered line channel the SMTP and POP3 clients talk through: a 16384-byte receive
// and send buffer, lines of at most 4096 characters read with a time-out, and the end of
// a server reply recognised in SMTP or POP3 style. The bytes travel through a
// ChannelStream: plain TCP, or TLS over it (tls_stream.h) without changing callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transport/ip_address.h"

namespace vorna {

inline constexpr size_t kChannelReceiveBufferSize = 16384;
inline constexpr size_t kChannelSendBufferSize = 16384;
inline constexpr size_t kChannelLineLimit = 4096;
// One line longer than this (its kept and its discarded characters together) ends the
// input: a peer that sends an endless line cannot hold the reader for ever.
inline constexpr size_t kChannelLongestLine = 1024 * 1024;
inline constexpr uint32_t kChannelDefaultTimeoutSeconds = 75;
inline constexpr char kChannelEndMark = '\x1A';  // the line GetLine gives when nothing came
inline constexpr uint8_t kReplyLost = 7;         // ReplyClass: no line could be read

// What the channel reads from and writes to: plain TCP, or TLS over it (tls_stream.h).
class ChannelStream {
  public:
    virtual ~ChannelStream() = default;
    // > 0 bytes read; 0 peer closed; -1 error or time-out (never confused with the end).
    virtual long ReadSome(void* buffer, size_t size, int timeoutMs) = 0;
    // Writes all bytes (partial writes retried); false on failure.
    virtual bool WriteAll(const void* data, size_t size) = 0;
    virtual void Push() = 0;  // the TCP no-delay push after a flush
    // True when the last ReadSome of -1 was a time-out rather than an error.
    virtual bool TimedOut() const { return false; }
    // Longest wait for the peer to take written bytes; the channel passes its time-out on.
    virtual void SetWriteTimeout(int timeoutMs) {}
};

// Owns the socket (RAII) and makes it non-blocking; the waits are done with poll.
std::unique_ptr<ChannelStream> TcpStream(int connectedSocket);
// Connects to address:port (IPv4, network order) within timeoutMs; nullptr on failure,
// error text in *error.
std::unique_ptr<ChannelStream> ConnectTcp(const IpAddress& address, uint16_t port, int timeoutMs,
                                          std::string* error);

enum class ReplyStyle { kSmtp, kPop3 };

// Why the input ended; once ended it stays so (a late reply after a time-out must never
// be taken for the answer to a later command).
enum class ChannelEnd : uint8_t { kOpen, kClosed, kError, kTimedOut, kLineTooLong };
const char* ChannelEndText(ChannelEnd end);

class SocketChannel {
  public:
    SocketChannel(std::unique_ptr<ChannelStream> stream, ReplyStyle style);  // time-out 75 s
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    void SetTimeout(uint32_t seconds);

    // Appends to the send buffer, flushing whenever it fills; sent := bytes those flushes
    // handed to the network. False once any flush of the channel has failed.
    bool SendData(std::string_view bytes, size_t& sent);
    // SendData, then Flush when it succeeded. The sends that flush report a failure of
    // their own flush at once.
    bool SendBlock(std::string_view bytes, size_t& sent);
    // The text (up to a NUL) and CR LF, then Flush when both were accepted.
    bool SendLine(std::string_view text, size_t& sent);
    bool SendText(std::string_view text, size_t& sent);  // no line end, no flush
    bool SendChar(char c, size_t& sent);                 // no flush
    bool SendEOL(size_t& sent);                          // CR LF, then Flush in any case
    // Writes the send buffer out whole and pushes it; the bytes written, 0 when the buffer
    // was empty or the write failed (which sticks: every later send reports failure).
    size_t Flush();

    // Reads the next line into LastLine (CR LF or LF dropped; at most kChannelLineLimit
    // characters kept, the rest of a longer line discarded and the line marked as cut).
    // False only when nothing of the line could be read: LastLine is then the end mark.
    // A line cut short by the end of the input keeps what came (no mark appended); see
    // LastLineEnded.
    bool GetLine();
    // As GetLine, but a line longer than kChannelLineLimit comes in parts: LastLineWasCut
    // tells that more of the same line follows with the next call.
    bool GetLinePart();
    // GetLine, then text := the line cut to capacity.
    bool ReadLine(std::string& text, size_t capacity = kChannelLineLimit);
    const std::string& LastLine() const;
    bool LastLineWasCut() const;
    // True when the last line read was ended by LF (not by the end of the input).
    bool LastLineEnded() const { return lastLineEnded_; }
    ChannelEnd InputEnd() const { return inputEnd_; }

    // Reads one complete reply: SMTP style the first digit of the final line (0 to 9),
    // POP3 style 2 for "+" and 5 otherwise; kReplyLost when no line could be read.
    uint8_t ReplyClass();
    // Class 1, 2 or 3; lost := class 0 or 7.
    bool PositiveReply(bool& lost);
    bool SendFailed() const;

    ChannelStream* Stream();  // for a later TLS start (STARTTLS)
    // Hands the stream over (a TLS layer takes the plain stream beneath it); the channel
    // then has none until ReplaceStream.
    std::unique_ptr<ChannelStream> ReleaseStream();
    // Reading and writing go on through the new stream; received bytes not yet read and
    // bytes not yet flushed are dropped, and the input is open again.
    void ReplaceStream(std::unique_ptr<ChannelStream> stream);

  private:
    bool Refill();
    bool ReadLineInto(bool keepRest);

    std::unique_ptr<ChannelStream> stream_;
    std::unique_ptr<char[]> receive_;
    size_t receivePos_ = 0;
    size_t receiveCount_ = 0;
    uint32_t timeoutMs_ = kChannelDefaultTimeoutSeconds * 1000;
    std::string line_;
    std::unique_ptr<char[]> send_;
    size_t sendCount_ = 0;
    bool pop3Style_ = false;
    bool sendFailed_ = false;
    bool lastLineCut_ = false;
    bool lastLineEnded_ = false;
    bool inLinePart_ = false;  // GetLinePart stopped inside a line
    size_t partLength_ = 0;    // characters of that line given so far
    ChannelEnd inputEnd_ = ChannelEnd::kOpen;
};

}  // namespace vorna
