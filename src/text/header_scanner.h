// The one header scanner: a message's header block read field by field (a field is its
// first line and its continuation lines) over the line reader, and the boundary search of
// a Content-Type field. List mail, commands and digests all read headers through it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_reader.h"

namespace vorna {

inline constexpr size_t kHeaderLineLimit = 1024;  // a header line written out is cut here
// Read for its values, a line is kept to here: a 100 KB From line still gives its address.
inline constexpr size_t kHeaderScanLineLimit = 131072;
inline constexpr size_t kFieldLineLimit = 1000;    // continuation lines kept per field
inline constexpr size_t kFieldByteLimit = 262144;  // characters kept per field

struct HeaderField {
    std::vector<std::string> lines;  // the first line, then its continuation lines, as read
    std::vector<std::string> ends;   // each line's end as read ("" at the end of the input)
    bool cut = false;                // a line was cut, or continuation lines were left out

    // The field's name is this one (given with its colon), case-blind.
    bool Is(std::string_view nameWithColon) const;
    // The field's lines joined into one (the folding line ends removed).
    std::string Unfolded() const;
    // The field as it came: every line with its own end.
    std::string Raw() const;
};

bool IsContinuationLine(std::string_view line);

// A line of the form "name:" (printable characters other than ":" and blanks, blanks
// allowed before the colon).
bool IsHeaderFieldLine(std::string_view line);

class HeaderScanner {
  public:
    explicit HeaderScanner(LineReader& reader, size_t lineLimit = kHeaderScanLineLimit)
        : reader_(reader), lineLimit_(lineLimit) {}

    // The next field; false at the empty line that ends the block (it is consumed), at a
    // line that is neither a field nor a continuation (the first body line of a message
    // without its empty line: TakeBodyLine gives it) and at the end of the input. A
    // continuation line with no field before it is a field alone.
    bool Next(HeaderField& field);
    // The block ended at its empty line (not at the end of the input or a read failure).
    bool EndedAtEmptyLine() const { return endedAtEmptyLine_; }
    bool EndedAtBodyLine() const { return endedAtBodyLine_; }
    std::string TakeBodyLine() { return std::move(pending_); }
    // The end of the empty line or of the body line the block ended at.
    const std::string& EndingLineEnd() const { return pendingEnd_; }

  private:
    bool ReadOne();

    LineReader& reader_;
    size_t lineLimit_;
    std::string pending_;
    std::string pendingEnd_;
    bool havePending_ = false;
    bool lastCut_ = false;
    bool done_ = false;
    bool first_ = true;
    bool endedAtEmptyLine_ = false;
    bool endedAtBodyLine_ = false;
};

// The boundary value within the text of one Content-Type line (after the header's name and
// colon on the first line); nothing when this line holds none. A quoted value ends at its
// quote; an unquoted one (RFC 2045 allows it) at ";" or a blank.
std::optional<std::string> FindBoundaryInLine(std::string_view text);

}  // namespace vorna
