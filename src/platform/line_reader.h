// The one bounded line reader: every parser of files, messages and peers reads through it.
// A line comes back with whether it was cut at its limit; a read error is kept (sticky,
// with its reason) and is never taken for the end of the input.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorna {

// A line holding only this character ends a text file (Ctrl-Z).
inline constexpr char kEndOfTextMark = '\x1A';
inline constexpr size_t kLineReaderBlockSize = 32768;

// Where a reader's bytes come from.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // > 0: bytes read; 0: the end; -1: a failure, with errno set.
    virtual long ReadSome(char* buffer, size_t size) = 0;
};

// Reads a descriptor it does not own.
class FdSource : public ByteSource {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    long ReadSome(char* buffer, size_t size) override;

  private:
    int fd_;
};

// Reads a string, at most chunk bytes per call (tests feed one byte at a time this way).
class StringSource : public ByteSource {
  public:
    explicit StringSource(std::string_view text, size_t chunk = SIZE_MAX)
        : text_(text), chunk_(chunk == 0 ? 1 : chunk) {}
    long ReadSome(char* buffer, size_t size) override;
    // Bytes handed out so far.
    size_t Position() const { return position_; }

  private:
    std::string_view text_;
    size_t chunk_;
    size_t position_ = 0;
};

// How lines end. Text files: LF ends a line and every CR is dropped. Mail: LF, CR LF and a
// bare CR each end a line (mail programs and broken gateways write all three), and NUL
// bytes are dropped from lines. Exact mail: the same ends, every other byte (NUL too)
// kept; with LastLineEnd() a copy passes a message on unchanged.
enum class LineEnds { kText, kMail, kMailExact };

class LineReader {
  public:
    explicit LineReader(ByteSource& source, size_t blockSize = kLineReaderBlockSize,
                        LineEnds ends = LineEnds::kText);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line end (text: every CR dropped). At most limit characters are
    // kept (LastLineCut() tells; the rest of that line is skipped). False at the end of the input
    // and after a failure (Failed() tells which). The last line may lack its LF.
    bool ReadLine(std::string& line, size_t limit);
    // The next piece of a line: at most limit characters; complete tells that the line
    // ended with this piece. CR is dropped. False at the end and after a failure.
    bool ReadPiece(std::string& piece, size_t limit, bool& complete);
    // Hands every byte not read yet to the sink, unchanged, block by block. False on a read
    // failure or when the sink says false.
    bool CopyRest(const std::function<bool(std::string_view)>& sink);

    bool LastLineCut() const { return lastCut_; }
    // The bytes that ended the last line or completed piece: "\r\n", "\n" or "\r"; empty when
    // the end of the input ended it.
    std::string_view LastLineEnd() const;
    bool Failed() const { return error_ != 0; }
    int Error() const { return error_; }
    std::string ErrorReason() const;
    // Bytes read ahead from the source and not handed out yet.
    size_t Buffered() const { return end_ - pos_; }
    // Forgets what was read ahead (the caller moved the source's position).
    void Discard();

  private:
    bool Fill();
    // c ended a line; an LF right after a CR belongs to the same line end.
    void TakeLineEnd(char c);
    bool Dropped(char c) const { return c == '\0' && ends_ == LineEnds::kMail; }
    bool EndsLine(char c) const { return c == '\n' || (c == '\r' && ends_ != LineEnds::kText); }

    ByteSource& source_;
    size_t blockSize_;
    LineEnds ends_;
    enum class End { kNone, kLf, kCr, kCrLf } lastEnd_ = End::kNone;
    std::unique_ptr<char[]> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool atEnd_ = false;
    bool midLine_ = false;  // a piece ended before its line did
    bool lastCut_ = false;
    int error_ = 0;
};

}  // namespace vorna
