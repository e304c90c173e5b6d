// The mbox reader; see mbox_reader.h. A line longer than a piece is passed on in pieces;
// only a piece that starts a line can be a From_ line or a quoted one.
#include "webarchive/mbox_reader.h"

#include <glib.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "webarchive/message_reader.h"

namespace vorna {

namespace {

// Bytes asked of the file per read. Together with kMaxPiece this bounds buffer_ to under kMaxPiece
// + kReadSize, because Piece reads only while fewer than kMaxPiece bytes are waiting.
constexpr size_t kReadSize = 1u << 16;
// A line of kMaxPiece bytes or more (its "\n" included) is handed out in kMaxPiece chunks; each
// chunk after the first has lineStart false.
constexpr size_t kMaxPiece = 1u << 20;

// Only meaningful for a piece that starts a line; Read checks lineStart first.
bool IsFromLine(const std::string& piece) {
    return piece.compare(0, 5, "From ") == 0;
}

// ">From ", ">>From " ...: written so by the mbox's writer, one ">" comes off.
bool IsQuotedFrom(const std::string& piece) {
    // quotes is the number of leading ">" characters. For example, ">>From x" gives 2 and is a
    // quoted line, "From x" gives 0 and is not, and ">>>" alone gives npos and is not.
    size_t quotes = piece.find_first_not_of('>');
    return quotes != std::string::npos && quotes > 0 && piece.compare(quotes, 5, "From ") == 0;
}

// The blank line an mbox writer puts before each From_ line is not the message's.
void DropSeparatorLine(std::string& message) {
    // CRLF is tested first, so "...\r\n\r\n" loses its last "\r\n" whole rather than one "\n" that
    // would leave a stray "\r". For example, "body\n\n" becomes "body\n".
    if (message.size() >= 4 && message.compare(message.size() - 4, 4, "\r\n\r\n") == 0)
        message.resize(message.size() - 2);
    else if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\n\n") == 0)
        message.resize(message.size() - 1);
}

// Removes any mix of trailing CR and LF characters, so a From_ line ending in "\r\n" keeps no
// "\r".
std::string WithoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

}  // namespace

// Returns a whole line with its "\n" when one ends within kMaxPiece bytes. Otherwise it returns a
// kMaxPiece chunk, or at end of file whatever remains. Only when neither applies does it compact
// the buffer and read more. line_ counts only lines whose "\n" has been handed out.
bool MboxReader::Piece(std::string& piece, bool& lineStart) {
    for (;;) {
        size_t newline = buffer_.find('\n', position_);
        size_t left = buffer_.size() - position_;
        // The lineStart of a piece that ends a line is that of its own start, and the next piece
        // starts a line.
        if (newline != std::string::npos && newline - position_ < kMaxPiece) {
            piece.assign(buffer_, position_, newline + 1 - position_);
            position_ = newline + 1;
            lineStart = atLineStart_;
            atLineStart_ = true;
            ++line_;
            return true;
        }
        // A chunk leaves atLineStart_ false, so the rest of a long line can never be taken for a
        // From_ line.
        if (left >= kMaxPiece || (end_ && left > 0)) {
            size_t take = std::min(left, kMaxPiece);
            piece.assign(buffer_, position_, take);
            position_ += take;
            lineStart = atLineStart_;
            atLineStart_ = false;
            return true;
        }
        // The loop ends with false once the file is exhausted and nothing is left, or once a read
        // has failed; Read tells the two apart by failed_.
        if (end_ || failed_) return false;
        // Consumed bytes are dropped before reading, so the buffer holds only unread data.
        buffer_.erase(0, position_);
        position_ = 0;
        size_t had = buffer_.size();
        buffer_.resize(had + kReadSize);
        long got = file_.ReadBlock(buffer_.data() + had, kReadSize);
        // A negative result adds no bytes and marks the reader failed; zero marks the end of the
        // file.
        buffer_.resize(had + static_cast<size_t>(got > 0 ? got : 0));
        if (got < 0) failed_ = true;
        if (got == 0) end_ = true;
    }
}

// A From_ line met after a message has begun ends that message. It is kept in pendingFrom_ and
// becomes fromLine of the next call, so no line is read twice.
MboxReader::Next MboxReader::Read(std::string& message, std::string& fromLine, bool& tooLarge) {
    message.clear();
    fromLine.clear();
    tooLarge = false;
    bool started = false;
    if (pendingFrom_) {
        fromLine = WithoutLineEnd(std::move(*pendingFrom_));
        pendingFrom_.reset();
        started = true;
    }
    // line_ already counts a pending From_ line, so this is that line's number, counted from 1.
    messageLine_ = line_;
    std::string piece;
    bool lineStart = false;
    while (Piece(piece, lineStart)) {
        // The From_ line itself is not part of the message. Blank lines before the first From_
        // line were skipped below, so they do not start a message.
        if (lineStart && IsFromLine(piece)) {
            if (started) {
                pendingFrom_ = std::move(piece);
                DropSeparatorLine(message);
                return Next::kMessage;
            }
            fromLine = WithoutLineEnd(std::move(piece));
            started = true;
            messageLine_ = line_;
            continue;
        }
        // Only a piece that starts a line is unquoted, and only by one ">". For example, ">>From"
        // becomes ">From".
        if (lineStart && IsQuotedFrom(piece)) piece.erase(0, 1);
        // Text before the first From_ line counts only when it is more than blank lines.
        if (!started && piece.find_first_not_of("\r\n") == std::string::npos) continue;
        // For text with no From_ line before it, the message is reported at its first non-blank
        // line.
        if (!started) messageLine_ = line_;
        started = true;
        // A piece that would pass kMaxMessageBytes is not appended, but reading goes on. The rest
        // of the oversized message is consumed up to the next From_ line.
        if (message.size() + piece.size() > kMaxMessageBytes) {
            tooLarge = true;
            continue;
        }
        message += piece;
    }
    // A read error wins over a partly read message, which is not returned.
    if (failed_) return Next::kReadError;
    // kEnd only when nothing began: the file is empty, or nothing but blank lines follows the last
    // message.
    if (!started) return Next::kEnd;
    DropSeparatorLine(message);
    return Next::kMessage;
}

// The line is split on whitespace, and from the third word on it looks for a month name followed
// by a day and a time. The year may be the next word or the one after it, which allows one zone
// word in between.
std::optional<int64_t> FromLineDate(const std::string& fromLine) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::istringstream words(fromLine);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;) tokens.push_back(word);
    // "From SENDER DAY MON DD HH:MM:SS [ZONE] YYYY": the month name, then day, time and a year.
    for (size_t i = 2; i + 2 < tokens.size(); ++i) {
        int month = 0;
        for (int m = 0; m < 12; ++m)
            if (tokens[i] == kMonths[m]) month = m + 1;
        if (month == 0) continue;
        int day = 0, hour = 0, minute = 0, second = 0;
        if (std::sscanf(tokens[i + 1].c_str(), "%d", &day) != 1) continue;
        // Seconds are optional: "01:05" matches twice and second stays 0.
        if (std::sscanf(tokens[i + 2].c_str(), "%d:%d:%d", &hour, &minute, &second) < 2) continue;
        for (size_t y = i + 3; y < tokens.size() && y <= i + 4; ++y) {
            int year = 0;
            // Only a four-character word is taken as the year; a word like "+0100" is passed over.
            if (tokens[y].size() != 4 || std::sscanf(tokens[y].c_str(), "%d", &year) != 1) continue;
            GDateTime* when = g_date_time_new_utc(year, month, day, hour, minute, second);
            // GLib returns null for an impossible date such as 30 Feb. The line then gives no date
            // at all, and no later word is tried.
            if (when == nullptr) return std::nullopt;
            int64_t seconds = g_date_time_to_unix(when);
            g_date_time_unref(when);
            return seconds;
        }
    }
    return std::nullopt;
}

}  // namespace vorna
