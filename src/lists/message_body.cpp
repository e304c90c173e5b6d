// The body of a rewritten list message: leader and trailer around the text, and for a
// multipart message the first part only gets them (the rest is kept unchanged or, on lists
// that kill attachments, left out). The first part also ends at the closing boundary line,
// so a message of one part keeps its structure.
#include "lists/message_body.h"

#include "lists/canned.h"
#include "lists/list_record.h"
#include "platform/conversions.h"
#include "text/language.h"

namespace vorna {

namespace {

// A multipart message's text before its first part, held in case no part follows.
constexpr size_t kHeldPreambleLimit = 1024 * 1024;

void CopyCanned(ListRecord& list, MessageOutput& out, const std::string& fileName,
                std::string_view sender) {
    if (fileName.empty()) return;
    bool failed = false;
    (void)CopyCannedFile(out.File(), list, list.language, fileName, sender, "", &failed);
    if (failed) out.NoteFailure();
}

// Copies lines, each with its own end, until one equal to the boundary line or its
// closing form, which is returned unwritten together with its end; empty at the end of
// the message. With an empty boundary line every line is copied.
std::string CopyLinesUntilBoundary(MessageReader& in, MessageOutput& out,
                                   const std::string& boundaryLine, bool closingEnds, bool write,
                                   std::string* held = nullptr) {
    std::string piece;
    bool complete = false;
    bool lineStart = true;
    while (in.ReadPiece(piece, complete)) {
        if (lineStart && complete && !boundaryLine.empty()) {
            bool closing = closingEnds && piece.size() == boundaryLine.size() + 2 &&
                           piece.compare(0, boundaryLine.size(), boundaryLine) == 0 &&
                           piece.compare(boundaryLine.size(), 2, "--") == 0;
            if (piece == boundaryLine || closing) return piece.append(in.LastLineEnd());
        }
        if (write) {
            out.Write(piece);
            if (complete) out.Write(in.LastLineEnd());
        } else if (held != nullptr) {
            // Kept up to a bound only: past it, the text is not a preamble one would keep.
            if (held->size() + piece.size() + 2 <= kHeldPreambleLimit) {
                held->append(piece);
                if (complete) held->append(in.LastLineEnd());
            }
        }
        lineStart = complete;
    }
    return std::string();
}

// A part's header lines as they came, and the empty line after them if there is one (a
// part may go straight on to its text). True when that empty line came.
bool CopyPartHeaders(MessageReader& in, MessageOutput& out) {
    HeaderScanner scanner(in.Lines());
    HeaderField field;
    while (scanner.Next(field)) out.Write(field.Raw());
    if (scanner.EndedAtBodyLine()) {
        std::string end = scanner.EndingLineEnd();
        in.PushBackLine(scanner.TakeBodyLine(), std::move(end));
    }
    if (!scanner.EndedAtEmptyLine()) return false;
    out.Write(scanner.EndingLineEnd());
    return true;
}

// The empty line that ends the list's header block: the message's own when it had one.
void WriteSeparator(MessageOutput& out, const std::string& separator) {
    if (separator.empty()) {
        out.Eol();
    } else {
        out.Write(separator);
    }
}

// The first part's header lines hold a multipart Content-Type.
bool IsMultipartContent(const std::string& headerLines) {
    size_t at = 0;
    while (at < headerLines.size()) {
        // The lines keep their own ends: CR LF, LF or a bare CR.
        size_t end = headerLines.find_first_of("\r\n", at);
        std::string_view line(headerLines.data() + at,
                              (end == std::string::npos ? headerLines.size() : end) - at);
        if (HeaderMatches(line, "Content-Type:")) {
            std::string_view value = line.substr(13);
            size_t first = value.find_first_not_of(" \t");
            return first != std::string_view::npos &&
                   HeaderMatches(value.substr(first), "multipart/");
        }
        if (end == std::string::npos) break;
        at = end + (headerLines.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return false;
}

// A first part that is itself multipart (text and HTML alternatives, say) stays whole as
// the first part of a multipart/mixed message under the original boundary (which cannot
// occur inside it); leader, trailer and the removal notice follow as a text part of their
// own, where every mail reader shows them (after the nested part's closing line a reader
// shows nothing).
void KeepNestedFirstPart(ListRecord& list, MessageReader& in, MessageOutput& out,
                         std::string_view sender, bool moderated, const std::string& boundaryLine,
                         const std::string& partHeaders) {
    out.Line("Content-Type: multipart/mixed; boundary=\"" + boundaryLine.substr(2) + "\"");
    out.Eol();
    out.Line(boundaryLine);
    out.Write(partHeaders);
    out.Eol();
    (void)CopyLinesUntilBoundary(in, out, boundaryLine, true, true);
    out.Line(boundaryLine);
    out.Line("Content-Type: text/plain; charset=" + list.charset);
    out.Eol();
    CopyCanned(list, out, list.leader, sender);
    if (!moderated) CopyCanned(list, out, list.trailer, sender);
    if (!TextToFile(list.language, out.File(), "ListChecker.RemAttach")) out.NoteFailure();
    out.Eol();
    out.Line(boundaryLine + "--");
}

}  // namespace

BodyOutcome CopyBody(ListRecord& list, MessageReader& in, MessageOutput& out,
                     std::string_view sender, bool moderated, const std::string& boundaryLine,
                     const std::string& separator) {
    bool addsTrailer = !moderated && !list.trailer.empty();
    auto trailer = [&]() {
        if (!addsTrailer) return;
        out.EndLine();  // a last line without its end keeps its text apart from the trailer
        CopyCanned(list, out, list.trailer, sender);
    };
    if (boundaryLine.empty()) {
        WriteSeparator(out, separator);
        CopyCanned(list, out, list.leader, sender);
        in.CopyRest(out);
        trailer();
        return BodyOutcome::kAttachmentsKept;
    }

    bool kill = list.killAttachments;
    if (!kill) {
        WriteSeparator(out, separator);
        if (list.leader.empty() && !addsTrailer) {
            in.CopyRest(out);
            return BodyOutcome::kAttachmentsKept;
        }
        std::string first = CopyLinesUntilBoundary(in, out, boundaryLine, false, true);
        if (first.empty()) {
            // No part came: the text is all there is.
            out.EndLine();
            CopyCanned(list, out, list.leader, sender);
            trailer();
            return BodyOutcome::kAttachmentsKept;
        }
        out.Write(first);
        bool emptyLine = CopyPartHeaders(in, out);
        // A leader right after header lines would read as one of them.
        if (!emptyLine && !list.leader.empty()) {
            out.EndLine();
            out.Eol();
        }
        CopyCanned(list, out, list.leader, sender);
        std::string next = CopyLinesUntilBoundary(in, out, boundaryLine, true, true);
        trailer();
        if (!next.empty()) {
            out.Write(next);
            in.CopyRest(out);
        }
        return BodyOutcome::kAttachmentsKept;
    }

    std::string held;  // the preamble, in case no part follows
    std::string first = CopyLinesUntilBoundary(in, out, boundaryLine, false, false, &held);
    if (first.empty()) {
        // Multipart in name only: no boundary line came. Its text is all there is, and it
        // goes out as plain text instead of being replaced by the removal notice.
        WriteSeparator(out, separator);
        CopyCanned(list, out, list.leader, sender);
        out.Write(held);
        trailer();
        return BodyOutcome::kAttachmentsKept;
    }

    HeaderValues partValues;
    std::string partBoundary;
    std::string partHeaders;
    {
        MessageOutput collected(partHeaders);
        ScanHeaders(list, in, collected, false, partValues, partBoundary);
    }
    if (IsMultipartContent(partHeaders)) {
        KeepNestedFirstPart(list, in, out, sender, moderated, boundaryLine, partHeaders);
        return BodyOutcome::kAttachmentsRemovedNoticeWritten;
    }
    out.Write(partHeaders);
    out.Eol();
    CopyCanned(list, out, list.leader, sender);
    (void)CopyLinesUntilBoundary(in, out, boundaryLine, true, true);
    trailer();
    out.EndLine();  // the removal notice follows on a line of its own
    return BodyOutcome::kAttachmentsRemoved;
}

}  // namespace vorna
