// Message reader and writer; see message_io.h. The reader is the one line reader over the
// file, so lines, pieces and the unchanged rest come from one position.
#include "lists/message_io.h"

namespace vorna {

MessageReader::MessageReader(FileHandle& file)
    : fileSource_(std::make_unique<FdSource>(file.Descriptor())),
      reader_(*fileSource_, kMessageBlockSize, LineEnds::kMail) {}

MessageReader::MessageReader(ByteSource& source)
    : reader_(source, kMessageBlockSize, LineEnds::kMail) {}

bool MessageReader::ReadLine(std::string& line) {
    if (!havePushedBack_) return reader_.ReadLine(line, kMailLineLimit);
    line = pushedBack_.substr(pushedBackUsed_, kMailLineLimit);
    havePushedBack_ = false;
    return true;
}

bool MessageReader::ReadPiece(std::string& piece, bool& complete) {
    if (!havePushedBack_) return reader_.ReadPiece(piece, kBodyPieceLimit, complete);
    piece = pushedBack_.substr(pushedBackUsed_, kBodyPieceLimit);
    pushedBackUsed_ += piece.size();
    complete = pushedBackUsed_ >= pushedBack_.size();
    if (complete) havePushedBack_ = false;
    return true;
}

void MessageReader::PushBackLine(std::string line) {
    pushedBack_ = std::move(line);
    pushedBackUsed_ = 0;
    havePushedBack_ = true;
}

void MessageReader::CopyRest(MessageOutput& out) {
    if (havePushedBack_) {
        out.Line(std::string_view(pushedBack_).substr(pushedBackUsed_));
        havePushedBack_ = false;
    }
    bool read = reader_.CopyRest([&out](std::string_view block) {
        out.Write(block);
        return !out.Failed();
    });
    if (!read && reader_.Failed()) out.NoteFailure();
    out.Flush();
}

void MessageOutput::Write(std::string_view text) {
    if (failed_ || text.empty()) return;
    written_ += text.size();
    if (memory_ != nullptr) {
        memory_->append(text);
        return;
    }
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

}  // namespace vorna
