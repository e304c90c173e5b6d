// The socket channel over real TCP connections on 127.0.0.1 to a scripted peer: reply
// classes, line bounds, split line ends, closes, time-outs and failed sends.
#include "transport/socket_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "support/loopback_peer.h"

namespace vorna {
namespace {

using test::LoopbackListener;
using test::PeerConnection;
using Clock = std::chrono::steady_clock;

// Counts the reads that brought data, so a test can show its bytes came in pieces.
class CountingStream : public ChannelStream {
  public:
    explicit CountingStream(std::unique_ptr<ChannelStream> inner) : inner_(std::move(inner)) {}
    // Only reads that return data are counted; the read that meets the end or a time-out is not,
    // so the split cases below can expect exactly two reads for their two blocks even though a
    // final read sees the close.
    long ReadSome(void* buffer, size_t size, int timeoutMs) override {
        long got = inner_->ReadSome(buffer, size, timeoutMs);
        if (got > 0) ++reads;
        return got;
    }
    bool WriteAll(const void* data, size_t size) override { return inner_->WriteAll(data, size); }
    void Push() override { inner_->Push(); }
    // The time-out is passed through from the inner stream, because every channel that Connect
    // makes reads through this wrapper and the time-out test still expects the input to end as
    // kTimedOut.
    bool TimedOut() const override { return inner_->TimedOut(); }
    int reads = 0;

  private:
    std::unique_ptr<ChannelStream> inner_;
};

// A stream whose writes fail while told to; reading gives the end.
class SwitchableStream : public ChannelStream {
  public:
    long ReadSome(void*, size_t, int) override { return 0; }
    // Bytes are counted only on a successful write, so a test can compare the count before and
    // after a send and see that nothing reached the stream.
    bool WriteAll(const void*, size_t size) override {
        if (failing) return false;
        written += size;
        return true;
    }
    void Push() override {}
    bool failing = false;
    size_t written = 0;
};

// Each test gets its own listener, and peer_ holds the accepted end that plays the server.
class SocketChannelTest : public ::testing::Test {
  protected:
    // Connects a channel of the style to the listener and accepts the peer's side.
    std::unique_ptr<SocketChannel> Connect(ReplyStyle style, CountingStream** counter = nullptr) {
        std::string error;
        auto stream = ConnectTcp(IpAddress::V4(LoopbackListener::Address()), listener_.Port(), 5000, &error);
        EXPECT_NE(stream, nullptr) << error;
        // The connect returns once the listener's backlog has taken the connection, so accepting
        // afterwards on the same thread does not block.
        peer_ = listener_.Accept();
        EXPECT_TRUE(peer_.IsOpen());
        // The counter handed back is a non-owning pointer into the channel, valid only while the
        // channel lives.
        auto counting = std::make_unique<CountingStream>(std::move(stream));
        if (counter != nullptr) *counter = counting.get();
        return std::make_unique<SocketChannel>(std::move(counting), style);
    }

    LoopbackListener listener_;
    PeerConnection peer_;
};

struct ReplyCase {
    const char* name;
    ReplyStyle style;
    std::string input;  // what the peer sends, then it closes
    // The first digit of an SMTP reply code, 2 for "+" and 5 for "-" in POP3, or kReplyLost when
    // no complete reply came.
    uint8_t replyClass;
    std::string lastLine;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyClassTest : public SocketChannelTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyClassTest, ClassAndFinalLine) {
    const ReplyCase& c = GetParam();
    auto channel = Connect(c.style);
    ASSERT_TRUE(peer_.Send(c.input));
    peer_.Close();
    bool lost = false;
    // ReplyClass reads through continuation lines to the final one: in the multi-line case it
    // passes "250-…" and "250-SIZE 1000" and stops at "250 HELP", giving class 2.
    uint8_t replyClass = channel->ReplyClass();
    EXPECT_EQ(replyClass, c.replyClass);
    EXPECT_EQ(channel->LastLine(), c.lastLine);
    // Asked again after the close: nothing more comes, the reply counts as lost.
    EXPECT_FALSE(channel->PositiveReply(lost));
    EXPECT_TRUE(lost);
}

// A one-character string holding the end mark; LastLine shows it when the input ended without a
// line to give.
const std::string kEnd(1, kChannelEndMark);

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyClassTest,
    ::testing::Values(
        ReplyCase{"SmtpMultiLine", ReplyStyle::kSmtp,
                  "250-mail.example greets you\r\n250-SIZE 1000\r\n250 HELP\r\n", 2, "250 HELP"},
        ReplyCase{"SmtpStartData", ReplyStyle::kSmtp, "354 go ahead\r\n", 3, "354 go ahead"},
        ReplyCase{"SmtpRefusal", ReplyStyle::kSmtp, "550 no such user\n", 5, "550 no such user"},
        ReplyCase{"SmtpWordsThenClose", ReplyStyle::kSmtp, "hello there\r\n", kReplyLost, kEnd},
        ReplyCase{"SmtpFinalLineCutByClose", ReplyStyle::kSmtp, "250 O", kReplyLost, "250 O"},
        ReplyCase{"SmtpNulDoesNotHideLineEnds", ReplyStyle::kSmtp,
                  std::string("250-a\0b\r\n250 done\r\n", 19), 2, "250 done"},
        ReplyCase{"Pop3Plus", ReplyStyle::kPop3, "+OK ready\r\n", 2, "+OK ready"},
        ReplyCase{"Pop3Minus", ReplyStyle::kPop3, "-ERR go away\r\n", 5, "-ERR go away"},
        ReplyCase{"Pop3Nothing", ReplyStyle::kPop3, "", kReplyLost, kEnd}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(SocketChannelTest, OverlongLineKeepsItsStartAndTheNextLineFollows) {
    auto channel = Connect(ReplyStyle::kPop3);
    std::string longLine(5000, 'x');
    // The y makes the kept start differ from a run of x alone, so the comparison shows which bytes
    // were kept, not only how many.
    longLine[4095] = 'y';
    ASSERT_TRUE(peer_.Send(longLine + "\r\nnext\r\n"));
    ASSERT_TRUE(channel->GetLine());
    EXPECT_EQ(channel->LastLine(), longLine.substr(0, kChannelLineLimit));
    EXPECT_TRUE(channel->LastLineWasCut());
    ASSERT_TRUE(channel->GetLine());
    EXPECT_EQ(channel->LastLine(), "next");
    EXPECT_FALSE(channel->LastLineWasCut());
}

TEST_F(SocketChannelTest, OverlongLineComesWholeInParts) {
    auto channel = Connect(ReplyStyle::kPop3);
    std::string longLine(9000, 'x');
    longLine[4095] = 'a';
    // Only CR LF ends a line, so this CR must reach whole, as the bare-CR split case also shows
    // with "ab\rcd".
    longLine[4096] = '\r';  // a CR inside the line is data
    ASSERT_TRUE(peer_.Send(longLine + "\r\nnext\r\n"));
    std::string whole;
    do {
        // Each part is at most kChannelLineLimit long; LastLineWasCut says more of the same line
        // follows, and the parts joined must give the 9000 bytes back.
        ASSERT_TRUE(channel->GetLinePart());
        EXPECT_LE(channel->LastLine().size(), kChannelLineLimit);
        whole += channel->LastLine();
    } while (channel->LastLineWasCut());
    EXPECT_TRUE(channel->LastLineEnded());
    EXPECT_EQ(whole, longLine);
    ASSERT_TRUE(channel->GetLinePart());
    EXPECT_EQ(channel->LastLine(), "next");
}

TEST_F(SocketChannelTest, EndlessLineEndsTheInputWithBoundedMemory) {
    auto channel = Connect(ReplyStyle::kPop3);
    // The peer sends 64 KiB blocks until its send fails, giving a line with no end at all.
    std::thread flood([this] {
        std::string block(65536, 'z');
        while (peer_.Send(block)) {
        }
    });
    ASSERT_TRUE(channel->GetLine());
    EXPECT_EQ(channel->LastLine().size(), kChannelLineLimit);
    EXPECT_TRUE(channel->LastLineWasCut());
    EXPECT_FALSE(channel->LastLineEnded());
    // The channel stops at the first cut part and reports kLineTooLong instead of buffering the
    // rest, which keeps memory bounded while the flood goes on.
    EXPECT_EQ(channel->InputEnd(), ChannelEnd::kLineTooLong);
    EXPECT_EQ(channel->ReplyClass(), kReplyLost);
    channel.reset();  // closes the connection, which ends the flood
    flood.join();
}

struct SplitCase {
    const char* name;
    std::string first, second;
    std::vector<std::string> lines;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitTest : public SocketChannelTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, LinesAcrossTwoReceiveBlocks) {
    const SplitCase& c = GetParam();
    CountingStream* counter = nullptr;
    auto channel = Connect(ReplyStyle::kSmtp, &counter);
    std::thread writer([this, &c] {
        peer_.Send(c.first);
        // The 150 ms pause makes the two pieces arrive as two separate reads, which the read count
        // checks at the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        peer_.Send(c.second);
        peer_.Close();
    });
    for (const std::string& expected : c.lines) {
        ASSERT_TRUE(channel->GetLine());
        EXPECT_EQ(channel->LastLine(), expected);
    }
    // In "LineSplitMidText" the unended "last" is still given as a line at the close; only after
    // it does GetLine fail.
    EXPECT_FALSE(channel->GetLine());
    writer.join();
    EXPECT_EQ(counter->reads, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SplitTest,
    ::testing::Values(
        SplitCase{"CrLfSplit", "250 first\r", "\n250 second\r\n", {"250 first", "250 second"}},
        SplitCase{"BareCrAtBlockEnd", "ab\r", "cd\r\n", {"ab\rcd"}},
        SplitCase{"LineSplitMidText", "25", "0 ok\r\nlast", {"250 ok", "last"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST_F(SocketChannelTest, PeerClosingWithoutSendingEndsAtOnce) {
    auto channel = Connect(ReplyStyle::kPop3);
    peer_.Close();
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(channel->GetLine());
    // The five-second bound shows the close ends the wait at once instead of running into a
    // time-out.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(channel->LastLine(), kEnd);
    EXPECT_EQ(channel->InputEnd(), ChannelEnd::kClosed);
}

TEST_F(SocketChannelTest, ControlZFromThePeerIsDataNotTheEnd) {
    auto channel = Connect(ReplyStyle::kPop3);
    ASSERT_TRUE(peer_.Send(kEnd + "\r\n"));
    EXPECT_TRUE(channel->GetLine());
    // The peer's end-mark byte followed by CR LF is an ordinary line; LastLineEnded is what tells
    // it apart from the channel's own end.
    EXPECT_EQ(channel->LastLine(), kEnd);
    EXPECT_TRUE(channel->LastLineEnded());
}

TEST_F(SocketChannelTest, TimeOutEndsTheWaitAndALateReplyIsNotTaken) {
    auto channel = Connect(ReplyStyle::kPop3);
    // One second, as the lower bound of 900 ms below relies on.
    channel->SetTimeout(1);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(channel->ReplyClass(), kReplyLost);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(channel->InputEnd(), ChannelEnd::kTimedOut);
    ASSERT_TRUE(peer_.Send("+OK late\r\n"));
    // Once the wait has timed out the input stays ended, so the "+OK late" that arrives afterwards
    // is never taken as a reply.
    EXPECT_FALSE(channel->GetLine());
}

TEST_F(SocketChannelTest, ReplacedStreamDoesNotPassOnBytesThatCameBefore) {
    auto channel = Connect(ReplyStyle::kSmtp);
    ASSERT_TRUE(peer_.Send("220 go ahead\r\n250 slipped in before the change\r\n"));
    // Both lines may arrive in one read; ReplyClass takes only the first reply and leaves "250
    // slipped in…" in the buffer.
    EXPECT_EQ(channel->ReplyClass(), 2);
    EXPECT_EQ(channel->LastLine(), "220 go ahead");
    // What a TLS start does: the plain stream goes beneath a new one.
    channel->ReplaceStream(std::make_unique<CountingStream>(channel->ReleaseStream()));
    ASSERT_TRUE(peer_.Send("550 after the change\r\n"));
    // The buffered 250 line must be dropped with the old stream; otherwise it would be read here
    // as if it had come through the new stream, and the class would be 2, not 5.
    EXPECT_EQ(channel->ReplyClass(), 5);
    EXPECT_EQ(channel->LastLine(), "550 after the change");
}

TEST_F(SocketChannelTest, CommandsArriveAndBigBlocksArriveWhole) {
    auto channel = Connect(ReplyStyle::kSmtp);
    size_t sent = 0;
    ASSERT_TRUE(channel->SendLine("NOOP", sent));
    // Four letters plus CR LF.
    EXPECT_EQ(sent, 6u);
    std::string line;
    ASSERT_TRUE(peer_.ReadLine(line));
    EXPECT_EQ(line, "NOOP");

    // Far more than the socket buffers hold: the writes wait for the reader and nothing
    // is dropped.
    std::string block(3 * 1024 * 1024, 'b');
    size_t received = 0;
    std::thread reader([this, &received] { received = peer_.Drain(); });
    // The reader starts first so the 3 MiB write finds someone draining the socket instead of
    // filling the buffers and waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(channel->SendBlock(block, sent));
    EXPECT_EQ(sent, block.size());
    ASSERT_TRUE(channel->SendText("ab", sent));
    ASSERT_TRUE(channel->SendChar('c', sent));
    // Text and single characters stay in the channel's buffer, and only SendEOL writes them: "abc"
    // plus CR LF gives 5.
    EXPECT_EQ(sent, 0u);  // still in the buffer
    ASSERT_TRUE(channel->SendEOL(sent));
    EXPECT_EQ(sent, 5u);
    // Closing the channel ends the connection, which lets Drain return its byte count.
    channel.reset();
    reader.join();
    EXPECT_EQ(received, block.size() + 5);
}

TEST(SocketChannelSend, FailedFlushSticks) {
    auto stream = std::make_unique<SwitchableStream>();
    SwitchableStream* raw = stream.get();
    SocketChannel channel(std::move(stream), ReplyStyle::kSmtp);
    size_t sent = 0;
    ASSERT_TRUE(channel.SendLine("MAIL FROM:<a@example.org>", sent));
    raw->failing = true;
    // The write fails, and the channel records the failure.
    EXPECT_FALSE(channel.SendLine("RCPT TO:<b@example.org>", sent));
    EXPECT_TRUE(channel.SendFailed());
    raw->failing = false;  // the network would carry data again
    size_t before = raw->written;
    // The failure sticks: later sends report nothing sent and write nothing, even though the
    // stream would now take the bytes.
    EXPECT_FALSE(channel.SendLine("DATA", sent));
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(raw->written, before);
}

TEST(SocketChannelSend, WithoutStreamNothingIsSentOrRead) {
    SocketChannel channel(nullptr, ReplyStyle::kSmtp);
    // Starting at 1 shows that a failed send sets the count to 0 rather than leaving it as it was.
    size_t sent = 1;
    EXPECT_FALSE(channel.SendLine("QUIT", sent));
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(channel.ReplyClass(), kReplyLost);
    EXPECT_FALSE(channel.GetLine());
}

TEST(SocketChannelConnect, RefusedPortGivesNoStreamAndAReason) {
    // No listener is on this port, so the connect is refused and the reason must say so.
    uint16_t port = test::FreeLoopbackPort();
    std::string error;
    EXPECT_EQ(ConnectTcp(IpAddress::V4(LoopbackListener::Address()), port, 2000, &error), nullptr);
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    // A default IpAddress also gives no stream.
    EXPECT_EQ(ConnectTcp(IpAddress{}, port, 2000, &error), nullptr);
}

}  // namespace
}  // namespace vorna
