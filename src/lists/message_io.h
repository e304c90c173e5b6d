// Reading a waiting message and writing its rewritten copy. Header lines are bounded;
// body lines of any length pass through in bounded pieces, each with its own line end, so
// nothing of a body is lost or changed; the writer remembers a failed write so that a
// short copy is never handed on.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/line_reader.h"

namespace vorna {

inline constexpr size_t kMailLineLimit = 1024;      // a header line is cut here
inline constexpr size_t kBodyPieceLimit = 1024;     // a body line passes in pieces of this size
inline constexpr size_t kMessageBlockSize = 32768;  // reading, and copying the rest unchanged

class MessageOutput;

// Reads a message: LF, CR LF and a bare CR end a line, and LastLineEnd() gives which; NUL
// bytes are dropped unless the reader is exact (a copy that passes the message on). The real
// end of the input ends the message (a line holding Ctrl-Z inside a message is ordinary
// text); a read failure ends it too, and Failed() tells so.
class MessageReader {
  public:
    // Reads the open file from its current position.
    explicit MessageReader(FileHandle& file, LineEnds ends = LineEnds::kMail);
    // Reads any source (a message in memory).
    explicit MessageReader(ByteSource& source, LineEnds ends = LineEnds::kMail);

    // The next line, cut at kMailLineLimit (the rest of it is skipped). False at the end.
    bool ReadLine(std::string& line);
    // The next piece of a line: at most kBodyPieceLimit characters; complete tells that the
    // line ended with this piece. False at the end.
    bool ReadPiece(std::string& piece, bool& complete);
    // The end of the last complete line or piece as it was ("" at the end of the input).
    std::string_view LastLineEnd() const;
    // The line comes again as the next one (a body line the header scan read too far).
    void PushBackLine(std::string line, std::string end);
    // The bytes not read yet, unchanged, in blocks; a read failure marks the output failed.
    void CopyRest(MessageOutput& out);
    bool Failed() const { return reader_.Failed(); }
    // The line reader beneath, for the header scanner.
    LineReader& Lines() { return reader_; }
    std::string ErrorReason() const { return reader_.ErrorReason(); }

  private:
    std::unique_ptr<FdSource> fileSource_;
    LineReader reader_;
    std::string pushedBack_;
    std::string pushedBackEnd_;
    size_t pushedBackUsed_ = 0;
    bool havePushedBack_ = false;
    bool lastFromPushedBack_ = false;
};

// Writes into an open file through a block buffer and remembers whether any write failed.
// Whoever writes to the file directly takes it through File(), which flushes first.
class MessageOutput {
  public:
    explicit MessageOutput(FileHandle& file) : file_(&file) {}
    // Collects the text in memory (a piece that is written out later or not at all).
    explicit MessageOutput(std::string& memory) : memory_(&memory) {}
    ~MessageOutput() { Flush(); }
    MessageOutput(const MessageOutput&) = delete;
    MessageOutput& operator=(const MessageOutput&) = delete;

    void Write(std::string_view text);
    void Line(std::string_view text);  // the text and CR LF
    void Eol();
    // A line end unless the text written so far ends with one (or nothing was written):
    // what the list adds after a copied text starts on a line of its own.
    void EndLine();
    void Flush();
    void NoteFailure() { failed_ = true; }
    // Bytes given to Write so far (a place in the output to come back to).
    size_t Written() const { return written_; }
    // Flushes, then tells whether anything failed so far.
    bool Failed();
    // The file beneath (memory: a closed handle, whose writes fail).
    FileHandle& File();

  private:
    FileHandle* file_ = nullptr;
    std::string* memory_ = nullptr;
    FileHandle closed_;
    std::string pending_;
    bool atLineStart_ = true;
    bool failed_ = false;
    size_t written_ = 0;
};

}  // namespace vorna
