// The header scanner; see header_scanner.h.
#include "text/header_scanner.h"

#include <utility>

#include "platform/conversions.h"

namespace vorna {

namespace {

constexpr std::string_view kBoundaryParameter = "boundary=";

bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

bool IsContinuationLine(std::string_view line) {
    return !line.empty() && IsBlankOrTab(line[0]);
}

// A name of at least one printable, non-blank character other than ":", then optional blanks or
// tabs, then ":". For example, "Subject : x" passes, while ": x" and "From x" do not.
bool IsHeaderFieldLine(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] > ' ' && line[i] < 0x7F && line[i] != ':') ++i;
    if (i == 0) return false;
    while (i < line.size() && IsBlankOrTab(line[i])) ++i;
    return i < line.size() && line[i] == ':';
}

bool HeaderField::Is(std::string_view nameWithColon) const {
    return !lines.empty() && HeaderMatches(lines.front(), nameWithColon);
}

std::string HeaderField::Unfolded() const {
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

// The lines are rejoined with the line ends they were read with; Unfolded joins them without those
// ends.
std::string HeaderField::Raw() const {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i < ends.size()) text += ends[i];
    }
    return text;
}

// Both the end of the input and the empty line that ends the header stop the scan through done_;
// only the empty line sets endedAtEmptyLine_.
bool HeaderScanner::ReadOne() {
    if (!reader_.ReadLine(pending_, lineLimit_)) {
        pendingEnd_.clear();
        done_ = true;
        return false;
    }
    lastCut_ = reader_.LastLineCut();
    pendingEnd_ = reader_.LastLineEnd();
    if (pending_.empty()) {
        done_ = true;
        endedAtEmptyLine_ = true;
        return false;
    }
    return true;
}

// pending_ and havePending_ hold one line of lookahead: the line that ends a field by not being a
// continuation is kept and begins the next field on the next call.
bool HeaderScanner::Next(HeaderField& field) {
    field.lines.clear();
    field.ends.clear();
    field.cut = false;
    if (done_) return false;
    if (!havePending_ && !ReadOne()) return false;
    havePending_ = false;
    bool first = std::exchange(first_, false);
    // A message's first line is taken as it comes (an mbox "From " line, an orphan
    // continuation); later, a line that is no field begins the body.
    if (!first && !IsHeaderFieldLine(pending_)) {
        done_ = true;
        endedAtBodyLine_ = true;
        return false;
    }
    field.lines.push_back(std::move(pending_));
    field.ends.push_back(pendingEnd_);
    field.cut = lastCut_;
    size_t bytes = field.lines.back().size();
    while (ReadOne()) {
        if (!IsContinuationLine(pending_)) {
            havePending_ = true;
            break;
        }
        // Past the line or byte limit, continuation lines are still read so the next field starts
        // in the right place, but they are dropped.
        if (field.lines.size() > kFieldLineLimit || bytes + pending_.size() > kFieldByteLimit) {
            field.cut = true;  // read on to the field's end, keep no more
            continue;
        }
        bytes += pending_.size();
        field.lines.push_back(std::move(pending_));
        field.ends.push_back(pendingEnd_);
        field.cut = field.cut || lastCut_;
    }
    return true;
}

// A parameter is looked for at the start of the text and after each ";", with blanks skipped. A
// quoted value runs to the closing quote; an unquoted one runs to ";" or a blank. For example,
// `multipart/mixed; boundary="a b"` gives "a b".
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
        size_t end = 0;
        while (end < value.size() && value[end] != ';' && !IsBlankOrTab(value[end])) ++end;
        value = value.substr(0, end);
    }
    if (value.empty()) return std::nullopt;  // "--" alone would cut the text anywhere
    return std::string(value);
}

}  // namespace vorna
