// The reduced form of an archived message; see reduced_message.h.
#include "archives/reduced_message.h"

#include "text/header_scanner.h"

namespace vorna {

namespace {

// Buffered output is written once it reaches 16384 bytes, so a long body costs one write per 16
// KiB or so rather than one per line.
constexpr size_t kOutputChunk = 16384;

// A case-insensitive search for "QUOTED-PRINTABLE" anywhere in the field value: only ASCII a-z are
// raised before comparing, so "quoted-printable" and "x; Quoted-Printable" both match.
bool ContainsQuotedPrintable(std::string_view text) {
    constexpr std::string_view kWord = "QUOTED-PRINTABLE";
    for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
        size_t j = 0;
        while (j < kWord.size()) {
            char c = text[i + j];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != kWord[j]) break;
            ++j;
        }
        if (j == kWord.size()) return true;
    }
    return false;
}

// Collects output and writes it in pieces, remembering the first failure.
class ChunkedWriter {
  public:
    explicit ChunkedWriter(FileHandle& output) : output_(output) {}
    void Add(std::string_view text) {
        buffer_ += text;
        if (buffer_.size() >= kOutputChunk) Flush();
    }
    bool Flush() {
        // After the first failed write ok_ stays false and later pieces are dropped, so one
        // failure is reported by the final Flush.
        if (ok_ && !buffer_.empty()) ok_ = output_.WriteString(buffer_);
        buffer_.clear();
        return ok_;
    }

  private:
    FileHandle& output_;
    std::string buffer_;
    bool ok_ = true;
};

}  // namespace

bool WriteReducedMessage(ByteSource& message, FileHandle& output, std::string& problem) {
    // Lines end as mail lines do (a copy keeps bare CR ends as the post had them).
    LineReader reader(message, kLineReaderBlockSize, LineEnds::kMail);
    HeaderScanner headers(reader, kArchiveLineLimit);
    ChunkedWriter out(output);
    bool quotedPrintable = false;
    HeaderField field;
    // Only From, Date and Subject are copied, each with all its folded lines as they came. Every
    // other field is dropped, and the encoding field only sets the flag for the body.
    while (headers.Next(field)) {
        if (field.Is("From:") || field.Is("Date:") || field.Is("Subject:")) {
            for (const std::string& line : field.lines) {
                out.Add(line);
                out.Add("\r\n");
            }
        } else if (field.Is("Content-Transfer-Encoding:") &&
                   ContainsQuotedPrintable(field.Unfolded())) {
            quotedPrintable = true;
        }
    }
    // The empty line between header and body is written even when no body follows.
    out.Add("\r\n");
    // The body is read only when the header block ended at an empty line.
    if (headers.EndedAtEmptyLine()) {
        std::string line;
        while (reader.ReadLine(line, kArchiveLineLimit)) {
            if (!quotedPrintable) {
                out.Add(line);
                out.Add("\r\n");
                continue;
            }
            // A soft break joins this decoded line to the next one, so no line end is written
            // after it.
            bool softBreak = false;
            out.Add(DecodeQuotedPrintableLine(line, softBreak));
            if (!softBreak) out.Add("\r\n");
        }
    }
    // A read failure is reported before the write result, with the reader's own reason.
    if (reader.Failed()) {
        problem = "the message could not be read (" + reader.ErrorReason() + ")";
        return false;
    }
    if (!out.Flush()) {
        problem = "the collecting file could not be written";
        return false;
    }
    return true;
}

}  // namespace vorna
