// libFuzzer target for the socket channel's line reader and reply parser: the input
// arrives in pieces of fuzzed sizes; whole lines must match a plain split at LF (CR
// before LF dropped, lines cut at the bound and marked), lines read in parts must give
// the input back exactly, and reading replies must end with a class in range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/socket_channel.h"

namespace {

// Gives the bytes in pieces whose sizes follow a small generator seeded by the input.
class PieceStream : public vorna::ChannelStream {
  public:
    PieceStream(std::string_view data, uint32_t seed) : data_(data), state_(seed | 1) {}
    long ReadSome(void* buffer, size_t size, int) override {
        if (position_ >= data_.size()) return 0;
        state_ = state_ * 1103515245u + 12345u;
        size_t piece = 1 + static_cast<size_t>((state_ >> 8) % 700);
        size_t count = std::min({size, piece, data_.size() - position_});
        std::copy_n(data_.data() + position_, count, static_cast<char*>(buffer));
        position_ += count;
        return static_cast<long>(count);
    }
    bool WriteAll(const void*, size_t) override { return true; }
    void Push() override {}

  private:
    std::string_view data_;
    size_t position_ = 0;
    uint32_t state_;
};

struct Line {
    std::string text;
    bool ended;
};

std::vector<Line> SplitLines(std::string_view input) {
    std::vector<Line> lines;
    size_t start = 0;
    for (;;) {
        size_t lf = input.find('\n', start);
        if (lf == std::string_view::npos) break;
        std::string text(input.substr(start, lf - start));
        if (!text.empty() && text.back() == '\r') text.pop_back();
        lines.push_back({text, true});
        start = lf + 1;
    }
    if (start < input.size()) lines.push_back({std::string(input.substr(start)), false});
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0];
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<Line> expected = SplitLines(input);

    {
        vorna::SocketChannel channel(std::make_unique<PieceStream>(input, seed),
                                     vorna::ReplyStyle::kPop3);
        for (const Line& line : expected) {
            if (!channel.GetLine()) abort();
            const std::string& got = channel.LastLine();
            if (got != line.text.substr(0, vorna::kChannelLineLimit)) abort();
            if (channel.LastLineWasCut() != (line.text.size() > vorna::kChannelLineLimit)) abort();
            if (channel.LastLineEnded() != line.ended) abort();
        }
        if (channel.GetLine() || channel.LastLine() != std::string(1, vorna::kChannelEndMark))
            abort();
    }
    {
        vorna::SocketChannel channel(std::make_unique<PieceStream>(input, seed),
                                     vorna::ReplyStyle::kPop3);
        for (const Line& line : expected) {
            std::string whole;
            do {
                if (!channel.GetLinePart()) abort();
                if (channel.LastLine().size() > vorna::kChannelLineLimit) abort();
                whole += channel.LastLine();
            } while (channel.LastLineWasCut());
            if (whole != line.text || channel.LastLineEnded() != line.ended) abort();
        }
        if (channel.GetLinePart()) abort();
    }
    for (vorna::ReplyStyle style : {vorna::ReplyStyle::kSmtp, vorna::ReplyStyle::kPop3}) {
        vorna::SocketChannel channel(std::make_unique<PieceStream>(input, seed), style);
        for (size_t replies = 0;; ++replies) {
            uint8_t replyClass = channel.ReplyClass();
            if (replyClass > 9 || replies > expected.size()) abort();
            if (replyClass == vorna::kReplyLost) break;
        }
    }
    return 0;
}
