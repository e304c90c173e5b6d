// The wire form of a message; see wire_form.h.
#include "delivery/wire_form.h"

namespace vorna {

// afterCR_ and lineStart_ carry over between calls. A CR ending one piece and an LF starting the
// next therefore make a single CR LF. For example, "a\rb" becomes "a\r\nb", and "a\nb" becomes
// "a\r\nb".
std::string_view WireForm::Of(std::string_view bytes) {
    out_.clear();
    out_.reserve(bytes.size() + bytes.size() / 8);
    for (char c : bytes) {
        if (afterCR_ && c != '\n') {
            out_ += '\n';
            lineStart_ = true;
        }
        if (dotStuffing_ && lineStart_ && c == '.') out_ += '.';
        if (c == '\n' && !afterCR_) out_ += '\r';
        out_ += c;
        afterCR_ = c == '\r';
        lineStart_ = c == '\n';
    }
    return out_;
}

std::string_view WireForm::End() {
    out_.clear();
    // After a bare CR only LF is added; mid-line a full CR LF is added; at a line start nothing is
    // added.
    if (!lineStart_) out_ = afterCR_ ? "\n" : "\r\n";
    lineStart_ = true;
    afterCR_ = false;
    return out_;
}

}  // namespace vorna
