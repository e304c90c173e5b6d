// A message as SMTP puts it on the wire: every line end CR LF (a bare LF or a bare CR becomes
// one: lists pass line ends on as they came, and a bare CR before "." must not read as the
// end of the data), a last line ended, and for the DATA itself a line that begins with "."
// given a second one. The SMTP session sends this form and the DKIM signature covers it (less
// the dot-stuffing), so the two can never disagree.
#pragma once

#include <string>
#include <string_view>

namespace vorna {

class WireForm {
  public:
    explicit WireForm(bool dotStuffing) : dotStuffing_(dotStuffing) {}

    // The wire bytes of the next piece of the message (valid until the next call).
    std::string_view Of(std::string_view bytes);
    // What the end of the message adds: the last line's end when it had none.
    std::string_view End();
    bool AtLineStart() const { return lineStart_; }

  private:
    bool dotStuffing_;
    std::string out_;
    bool afterCR_ = false;
    bool lineStart_ = true;
};

}  // namespace vorna
