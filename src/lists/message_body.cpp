// The body of a rewritten list message: leader and trailer around the text, and for a
// multipart message the first part only gets them (the rest is kept unchanged or, on lists
// that kill attachments, left out). The first part also ends at the closing boundary line,
// so a message of one part keeps its structure.
#include "lists/message_body.h"

#include "lists/canned.h"
#include "lists/list_record.h"
#include "text/conversions.h"

namespace vorna {

namespace {

constexpr std::string_view kBoundaryParameter = "boundary=";

bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

void CopyCanned(ListRecord& list, MessageOutput& out, const std::string& fileName,
                std::string_view sender) {
    if (fileName.empty()) return;
    bool failed = false;
    (void)CopyCannedFile(out.File(), list, list.language, fileName, sender, "", &failed);
    if (failed) out.NoteFailure();
}

// Copies lines until one equal to the boundary line or its closing form, which is
// returned unwritten; empty at the end of the message. With an empty boundary line every
// line is copied.
std::string CopyLinesUntilBoundary(MessageReader& in, MessageOutput& out,
                                   const std::string& boundaryLine, bool closingEnds, bool write) {
    std::string piece;
    bool complete = false;
    bool lineStart = true;
    while (in.ReadPiece(piece, complete)) {
        if (lineStart && complete && !boundaryLine.empty()) {
            bool closing = closingEnds && piece.size() == boundaryLine.size() + 2 &&
                           piece.compare(0, boundaryLine.size(), boundaryLine) == 0 &&
                           piece.compare(boundaryLine.size(), 2, "--") == 0;
            if (piece == boundaryLine || closing) return piece;
        }
        if (write) {
            out.Write(piece);
            if (complete) out.Eol();
        }
        lineStart = complete;
    }
    return std::string();
}

}  // namespace

std::optional<std::string> FindBoundaryInLine(std::string_view text) {
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && IsBlankOrTab(text[pos])) ++pos;
        if (HeaderMatches(text.substr(pos), kBoundaryParameter)) break;
        size_t semicolon = text.find(';', pos);
        if (semicolon == std::string_view::npos) return std::nullopt;
        pos = semicolon + 1;
    }
    std::string_view value = text.substr(pos + kBoundaryParameter.size());
    if (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);
        value = value.substr(0, value.find('"'));
    } else {
        // An unquoted value is a token: it ends at the next parameter or blank.
        size_t end = 0;
        while (end < value.size() && value[end] != ';' && !IsBlankOrTab(value[end])) ++end;
        value = value.substr(0, end);
    }
    if (value.empty()) return std::nullopt;  // "--" alone would cut the text anywhere
    return std::string(value);
}

bool CopyBody(ListRecord& list, MessageReader& in, MessageOutput& out, std::string_view sender,
              bool moderated, const std::string& boundaryLine) {
    if (boundaryLine.empty()) {
        out.Eol();
        CopyCanned(list, out, list.leader, sender);
        (void)CopyLinesUntilBoundary(in, out, boundaryLine, false, true);
        if (!moderated) CopyCanned(list, out, list.trailer, sender);
        return false;
    }

    bool kill = list.killAttachments;
    if (!kill) out.Eol();
    std::string first = CopyLinesUntilBoundary(in, out, boundaryLine, false, !kill);
    if (!kill && !first.empty()) out.Line(first);

    HeaderValues partValues;
    std::string partBoundary;
    ScanHeaders(list, in, out, false, partValues, partBoundary);
    out.Eol();
    CopyCanned(list, out, list.leader, sender);
    std::string next = CopyLinesUntilBoundary(in, out, boundaryLine, true, true);
    if (!moderated) CopyCanned(list, out, list.trailer, sender);
    if (kill) return true;
    if (!next.empty()) {
        out.Line(next);
        in.CopyRest(out);
    }
    return false;
}

}  // namespace vorna
