// The charset scan; see charset_scan.h.
#include "text/charset_scan.h"

#include <algorithm>

#include "platform/conversions.h"
#include "platform/files.h"

namespace vorna {

namespace {

constexpr size_t kScannedLineLimit = 1024;  // a Content-Type line is read this far
constexpr size_t kScanBlock = 32768;

// The charset parameter's value in a Content-Type field, in lower case; empty when none.
std::string CharsetParameter(std::string_view field) {
    std::string lower = ToLowerAscii(field);
    size_t at = lower.find("charset=");
    if (at == std::string::npos) return std::string();
    // Skips the eight characters of "charset=": in "text/plain; charset=\"ISO-8859-1\"" the value
    // is iso-8859-1, and with no closing quote the rest of the line is taken.
    std::string_view value = std::string_view(lower).substr(at + 8);
    if (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);
        return std::string(value.substr(0, value.find('"')));
    }
    // A line ending in CRLF keeps its '\r' in line_, so the value also stops there.
    size_t end = value.find_first_of("; \t\r");
    return std::string(value.substr(0, end));
}

}  // namespace

// Each byte feeds two things: the current line, read for Content-Type when it ends, and a UTF-8
// check whose state (need_, low_, high_) survives between calls, so a sequence split across two
// pieces is still checked.
void CharsetScan::Add(std::string_view bytes) {
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            TakeLine();
        } else if (line_.size() < kScannedLineLimit) {
            line_.push_back(ch);
        } else {
            // A line past the limit is not read for Content-Type at all.
            lineCut_ = true;
        }
        if (c >= 0x80) eightBit_ = true;
        if (!validUtf8_) continue;
        if (need_ > 0) {
            // The first continuation byte has a narrower range for some lead bytes: after 0xE0, a
            // 0x9F here is an overlong form and fails.
            if (c < low_ || c > high_) {
                validUtf8_ = false;
                continue;
            }
            // Every continuation byte after the first may be anything from 0x80 to 0xBF.
            low_ = 0x80;
            high_ = 0xBF;
            --need_;
            continue;
        }
        if (c < 0x80) continue;
        low_ = 0x80;
        high_ = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need_ = 1;
        } else if (c == 0xE0) {
            need_ = 2;
            low_ = 0xA0;  // no overlong form
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            need_ = 2;
        } else if (c == 0xED) {
            need_ = 2;
            high_ = 0x9F;  // no surrogate
        } else if (c == 0xF0) {
            need_ = 3;
            low_ = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            need_ = 3;
        } else if (c == 0xF4) {
            need_ = 3;
            high_ = 0x8F;  // nothing past U+10FFFF
        } else {
            // Stray continuation bytes, 0xC0 and 0xC1 (overlong two-byte forms) and 0xF5 upward.
            validUtf8_ = false;
        }
    }
}

void CharsetScan::TakeLine() {
    if (!lineCut_ && HeaderMatches(line_, "Content-Type:")) {
        std::string charset = CharsetParameter(line_);
        // A part declaring us-ascii neither sets the charset nor counts as disagreeing.
        if (!charset.empty() && charset != kAsciiCharset) {
            if (declared_.empty()) {
                declared_ = charset;
            } else if (declared_ != charset) {
                disagree_ = true;
            }
        }
    }
    line_.clear();
    lineCut_ = false;
}

std::string CharsetScan::Charset(std::string_view fallback) const {
    if (!eightBit_) return std::string(kAsciiCharset);
    // need_ above zero means the text ends inside a sequence.
    if (validUtf8_ && need_ == 0) return std::string(kUtf8Charset);
    // A declared utf-8 over invalid bytes is not believed, so the fallback is used.
    if (!declared_.empty() && !disagree_ && declared_ != kUtf8Charset) return declared_;
    return std::string(fallback);
}

bool ScanFileCharset(std::string_view path, CharsetScan& scan, size_t skip) {
    FileHandle file = FileOpenExisting(path, false);
    // The buffer holds at least skip bytes, so the header is passed over in one read that must
    // return all of them.
    std::string block(std::max(skip, kScanBlock), '\0');
    if (!file || (skip > 0 && file.ReadBlock(block.data(), skip) != static_cast<long>(skip)))
        return false;
    for (;;) {
        long got = file.ReadBlock(block.data(), block.size());
        if (got < 0) return false;
        if (got == 0) return true;
        scan.Add(std::string_view(block.data(), static_cast<size_t>(got)));
    }
}

std::string_view TransferEncodingFor(std::string_view charset) {
    return EqualsNoCase(charset, kAsciiCharset) ? "7bit" : "8bit";
}

}  // namespace vorna
