// The line reader; see line_reader.h. One block buffer per reader; lines, pieces and the
// unchanged rest all come from the same position.
#include "platform/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorna {

// Retries on EINTR, so a signal is not taken for an error or the end. Returns read's count: 0 at
// the end, -1 with errno set.
long FdSource::ReadSome(char* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// Gives at most chunk_ bytes per call, so the reader meets short reads. Returns 0 once position_
// reaches the text's size.
long StringSource::ReadSome(char* buffer, size_t size) {
    size_t n = std::min({size, chunk_, text_.size() - position_});
    std::memcpy(buffer, text_.data() + position_, n);
    position_ += n;
    return static_cast<long>(n);
}

// A block size of 0 becomes 1, because a zero-length read returns 0 and Fill would take that for
// the end.
LineReader::LineReader(ByteSource& source, size_t blockSize, LineEnds ends)
    : source_(source), blockSize_(blockSize == 0 ? 1 : blockSize), ends_(ends) {}

void LineReader::TakeLineEnd(char c) {
    if (c == '\n') {
        lastEnd_ = End::kLf;
        return;
    }
    // Looked at now, not at the next read: the caller copies the end as it was. Only files
    // and memory are read this way, so looking ahead never waits on a peer.
    lastEnd_ = End::kCr;
    // A CR that is the block's last byte makes Fill load the next block, whose first byte is then
    // checked for LF. At the end or on an error the end stays kCr.
    if (pos_ >= end_ && !Fill()) return;
    if (buffer_[pos_] == '\n') {
        ++pos_;
        lastEnd_ = End::kCrLf;
    }
}

std::string_view LineReader::LastLineEnd() const {
    switch (lastEnd_) {
        case End::kLf:
            return "\n";
        case End::kCr:
            return "\r";
        case End::kCrLf:
            return "\r\n";
        case End::kNone:
            break;
    }
    return std::string_view();
}

// Once the end or an error has been seen, every later call returns false. pos_ and end_ are reset
// before the read, so a failed fill leaves an empty buffer.
bool LineReader::Fill() {
    if (atEnd_ || error_ != 0) return false;
    if (!buffer_) buffer_.reset(new char[blockSize_]);
    pos_ = end_ = 0;
    long n = source_.ReadSome(buffer_.get(), blockSize_);
    if (n < 0) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    if (n == 0) {
        atEnd_ = true;
        return false;
    }
    end_ = static_cast<size_t>(n);
    return true;
}

// Forgets buffered bytes and the line state but keeps error_, so a failed reader stays failed.
// Clearing atEnd_ lets the next read ask the source again.
void LineReader::Discard() {
    pos_ = end_ = 0;
    atEnd_ = false;
    midLine_ = false;
    lastEnd_ = End::kNone;
}

std::string LineReader::ErrorReason() const {
    return error_ == 0 ? std::string() : std::string(std::strerror(error_));
}

// Returns false only when nothing is left at the start, or on a read error. At the end of the
// input a line without its end still comes back as true.
bool LineReader::ReadLine(std::string& line, size_t limit) {
    line.clear();
    lastCut_ = false;
    midLine_ = false;
    lastEnd_ = End::kNone;
    if (pos_ >= end_ && !Fill()) return false;
    for (;;) {
        if (pos_ >= end_ && !Fill()) return error_ == 0;  // the last line may lack its end
        const char* start = buffer_.get() + pos_;
        const char* stop = buffer_.get() + end_;
        // In kText mode only LF ends a line, and every CR is dropped wherever it stands. Bytes
        // past limit are consumed but not kept, and they set lastCut_.
        if (ends_ == LineEnds::kText) {
            const char* newline = static_cast<const char*>(std::memchr(start, '\n', stop - start));
            const char* last = newline ? newline : stop;
            for (const char* p = start; p < last; ++p) {
                if (*p == '\r') continue;
                if (line.size() < limit) {
                    line.push_back(*p);
                } else {
                    lastCut_ = true;
                }
            }
            pos_ = static_cast<size_t>((newline ? newline + 1 : stop) - buffer_.get());
            if (newline) {
                lastEnd_ = End::kLf;
                return true;
            }
            continue;
        }
        for (const char* p = start; p < stop; ++p) {
            char c = *p;
            if (EndsLine(c)) {
                pos_ = static_cast<size_t>(p + 1 - buffer_.get());
                TakeLineEnd(c);
                return true;
            }
            if (Dropped(c)) continue;
            if (line.size() < limit) {
                line.push_back(c);
            } else {
                lastCut_ = true;
            }
        }
        pos_ = end_;
    }
}

// Hands out a line in pieces of at most limit bytes. With "abcde\n" and limit 2 it gives "ab",
// then "cd" (both incomplete), then "e" complete. midLine_ makes the end of the input after a cut
// piece yield an empty complete piece rather than false.
bool LineReader::ReadPiece(std::string& piece, size_t limit, bool& complete) {
    piece.clear();
    complete = false;
    lastEnd_ = End::kNone;
    if (pos_ >= end_ && !Fill()) {
        if (error_ != 0 || !midLine_) return false;
        midLine_ = false;  // the end of the input ends the line that was being read
        complete = true;
        return true;
    }
    for (;;) {
        if (pos_ >= end_ && !Fill()) {
            if (error_ != 0) return false;
            midLine_ = false;
            complete = true;
            return true;
        }
        while (pos_ < end_) {
            char c = buffer_[pos_];
            if (EndsLine(c)) {
                ++pos_;
                TakeLineEnd(c);
                midLine_ = false;
                complete = true;
                return true;
            }
            if (c == '\r' || Dropped(c)) {
                ++pos_;
                continue;
            }
            // The check comes before the push, so "ab\n" with limit 2 still comes whole and
            // complete.
            if (piece.size() >= limit) {
                midLine_ = true;
                return true;
            }
            piece.push_back(c);
            ++pos_;
        }
    }
}

// Passes the unread rest of the block, then each further block, to sink. It stops with false when
// sink refuses and returns true only if the source ended without a read error.
bool LineReader::CopyRest(const std::function<bool(std::string_view)>& sink) {
    if (pos_ < end_ && !sink(std::string_view(buffer_.get() + pos_, end_ - pos_))) return false;
    pos_ = end_;
    while (Fill()) {
        if (!sink(std::string_view(buffer_.get(), end_))) return false;
        pos_ = end_;
    }
    return error_ == 0;
}

}  // namespace vorna
