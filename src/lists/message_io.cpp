// Message reader and writer; see message_io.h. The reader is the one line reader over the
// file, so lines, pieces and the unchanged rest come from one position.
#include "lists/message_io.h"

namespace vorna {

// fileSource_ is declared before reader_, so the FdSource already exists when reader_ is built
// over *fileSource_.
MessageReader::MessageReader(FileHandle& file, LineEnds ends)
    : fileSource_(std::make_unique<FdSource>(file.Descriptor())),
      reader_(*fileSource_, kMessageBlockSize, ends) {}

MessageReader::MessageReader(ByteSource& source, LineEnds ends)
    : reader_(source, kMessageBlockSize, ends) {}

bool MessageReader::ReadLine(std::string& line) {
    // This is set on every read, so LastLineEnd gives the pushed-back end for a line served from
    // pushedBack_ and the reader's own end otherwise.
    lastFromPushedBack_ = havePushedBack_;
    if (!havePushedBack_) return reader_.ReadLine(line, kMailLineLimit);
    // This serves what ReadPiece has not yet taken of the pushed-back line, cut at kMailLineLimit.
    // Anything past the cut is dropped with the push-back, just as the reader skips the rest of a
    // long line.
    line = pushedBack_.substr(pushedBackUsed_, kMailLineLimit);
    havePushedBack_ = false;
    return true;
}

bool MessageReader::ReadPiece(std::string& piece, bool& complete) {
    lastFromPushedBack_ = havePushedBack_;
    if (!havePushedBack_) return reader_.ReadPiece(piece, kBodyPieceLimit, complete);
    // Pieces walk the pushed-back line by pushedBackUsed_. A 2500-character line yields 1024, 1024
    // and 452 characters, and only the third is complete; it then clears the push-back. An empty
    // pushed-back line yields one empty, complete piece.
    piece = pushedBack_.substr(pushedBackUsed_, kBodyPieceLimit);
    pushedBackUsed_ += piece.size();
    complete = pushedBackUsed_ >= pushedBack_.size();
    if (complete) havePushedBack_ = false;
    return true;
}

std::string_view MessageReader::LastLineEnd() const {
    return lastFromPushedBack_ ? std::string_view(pushedBackEnd_) : reader_.LastLineEnd();
}

void MessageReader::PushBackLine(std::string line, std::string end) {
    pushedBack_ = std::move(line);
    pushedBackEnd_ = std::move(end);
    pushedBackUsed_ = 0;
    havePushedBack_ = true;
}

void MessageReader::CopyRest(MessageOutput& out) {
    if (havePushedBack_) {
        // The untaken rest of a pushed-back line and its end go out before the reader's bytes, so
        // the copy keeps the input order.
        out.Write(std::string_view(pushedBack_).substr(pushedBackUsed_));
        out.Write(pushedBackEnd_);
        havePushedBack_ = false;
    }
    // The callback answers whether the output still works. Failed() flushes first, so a failed
    // flush is seen here.
    bool read = reader_.CopyRest([&out](std::string_view block) {
        out.Write(block);
        return !out.Failed();
    });
    // A false result marks the output failed only when the reader itself failed.
    if (!read && reader_.Failed()) out.NoteFailure();
    out.Flush();
}

void MessageOutput::Write(std::string_view text) {
    if (failed_ || text.empty()) return;
    // This follows only the last byte of the latest non-empty write, which is what EndLine checks.
    atLineStart_ = text.back() == '\n' || text.back() == '\r';
    written_ += text.size();
    if (memory_ != nullptr) {
        memory_->append(text);
        return;
    }
    // With 30000 bytes pending, a 5000-byte text passes 32768, so the pending text is flushed and
    // the 5000 bytes start a new buffer. A text of 32768 bytes or more goes straight to the file
    // after the flush.
    if (pending_.size() + text.size() > kMessageBlockSize) {
        Flush();
        if (text.size() >= kMessageBlockSize) {
            if (!file_->WriteString(text)) failed_ = true;
            return;
        }
    }
    pending_.append(text);
}

void MessageOutput::Flush() {
    // Pending text is dropped even when its write fails; once failed_ is set, nothing more is
    // written.
    if (!pending_.empty() && !failed_ && !file_->WriteString(pending_)) failed_ = true;
    pending_.clear();
}

bool MessageOutput::Failed() {
    Flush();
    return failed_;
}

FileHandle& MessageOutput::File() {
    if (memory_ != nullptr) return closed_;
    Flush();
    return *file_;
}

void MessageOutput::Line(std::string_view text) {
    Write(text);
    Eol();
}

void MessageOutput::Eol() {
    Write("\r\n");
}

void MessageOutput::EndLine() {
    if (!atLineStart_) Eol();
}

}  // namespace vorna
