// An mbox read one message at a time: "From " lines separate the messages, ">From " (any
// number of ">") loses one ">", CR LF or LF line ends stay as they are. The file is read
// in pieces, so its size does not matter; one message at most kMaxMessageBytes is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"

namespace vorna {

class MboxReader {
  public:
    explicit MboxReader(FileHandle& file) : file_(file) {}

    enum class Next { kMessage, kEnd, kReadError };
    // The next message and its From_ line (without its line end; empty before a first
    // message that has none). tooLarge: the message was cut at kMaxMessageBytes.
    Next Read(std::string& message, std::string& fromLine, bool& tooLarge);
    // The line the last message began on, from 1 (for the error stream).
    uint64_t MessageLine() const { return messageLine_; }

  private:
    bool Piece(std::string& piece, bool& lineStart);

    FileHandle& file_;
    std::string buffer_;
    size_t position_ = 0;
    bool atLineStart_ = true;
    bool end_ = false;
    bool failed_ = false;
    std::optional<std::string> pendingFrom_;
    uint64_t line_ = 0;
    uint64_t messageLine_ = 0;
};

// The date of a From_ line ("From someone Sat Jan  3 01:05:34 1996", UTC), in seconds since
// the epoch; nothing when it has none that can be read.
std::optional<int64_t> FromLineDate(const std::string& fromLine);

}  // namespace vorna
