// Message reader and writer; see message_io.h. The reader keeps its own block buffer
// over the file, so lines, pieces and the unchanged rest come from one position.
#include "lists/message_io.h"

namespace vorna {

MessageReader::MessageReader(FileHandle& file)
    : file_(file), buffer_(new char[kMessageBlockSize]) {}

bool MessageReader::Fill() {
    if (atEnd_) return false;
    size_t n = file_.ReadBlock(buffer_.get(), kMessageBlockSize);
    pos_ = 0;
    end_ = n;
    if (n == 0) atEnd_ = true;
    return n > 0;
}

bool MessageReader::ReadLine(std::string& line) {
    line.clear();
    midLine_ = false;
    if (pos_ >= end_ && !Fill()) return false;
    for (;;) {
        if (pos_ >= end_ && !Fill()) return true;  // the last line has no LF
        while (pos_ < end_) {
            char c = buffer_[pos_++];
            if (c == '\n') return true;
            if (c != '\r' && line.size() < kMailLineLimit) line.push_back(c);
        }
    }
}

bool MessageReader::ReadPiece(std::string& piece, bool& complete) {
    piece.clear();
    complete = false;
    if (pos_ >= end_ && !Fill()) {
        if (!midLine_) return false;
        midLine_ = false;  // the end of the file ends the line that was being read
        complete = true;
        return true;
    }
    for (;;) {
        if (pos_ >= end_ && !Fill()) {
            midLine_ = false;
            complete = true;
            return true;
        }
        while (pos_ < end_) {
            char c = buffer_[pos_];
            if (c == '\n') {
                ++pos_;
                midLine_ = false;
                complete = true;
                return true;
            }
            if (c == '\r') {
                ++pos_;
                continue;
            }
            if (piece.size() == kBodyPieceLimit) {
                midLine_ = true;
                return true;
            }
            piece.push_back(c);
            ++pos_;
        }
    }
}

void MessageReader::CopyRest(MessageOutput& out) {
    if (pos_ < end_) out.Write(std::string_view(buffer_.get() + pos_, end_ - pos_));
    pos_ = end_;
    while (!out.Failed() && Fill()) {
        out.Write(std::string_view(buffer_.get(), end_));
        pos_ = end_;
    }
    out.Flush();
}

void MessageOutput::Write(std::string_view text) {
    if (failed_ || text.empty()) return;
    if (pending_.size() + text.size() > kMessageBlockSize) {
        Flush();
        if (text.size() >= kMessageBlockSize) {
            if (!file_.WriteString(text)) failed_ = true;
            return;
        }
    }
    pending_.append(text);
}

void MessageOutput::Flush() {
    if (!pending_.empty() && !failed_ && !file_.WriteString(pending_)) failed_ = true;
    pending_.clear();
}

bool MessageOutput::Failed() {
    Flush();
    return failed_;
}

FileHandle& MessageOutput::File() {
    Flush();
    return file_;
}

void MessageOutput::Line(std::string_view text) {
    Write(text);
    Eol();
}

void MessageOutput::Eol() {
    Write("\r\n");
}

}  // namespace vorna
