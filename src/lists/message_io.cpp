// Message reader and writer; see message_io.h. The reader is the one line reader over the
// file, so lines, pieces and the unchanged rest come from one position.
#include "lists/message_io.h"

namespace vorna {

MessageReader::MessageReader(FileHandle& file)
    : fileSource_(std::make_unique<FdSource>(file.Descriptor())),
      reader_(*fileSource_, kMessageBlockSize) {}

MessageReader::MessageReader(ByteSource& source) : reader_(source, kMessageBlockSize) {}

void MessageReader::CopyRest(MessageOutput& out) {
    bool read = reader_.CopyRest([&out](std::string_view block) {
        out.Write(block);
        return !out.Failed();
    });
    if (!read && reader_.Failed()) out.NoteFailure();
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
