// Automatic mail: bounces, autoresponders, other lists' posts and this system's own mail
// coming back. Such mail is never answered nor passed on, or two programs could mail each
// other for ever (RFC 3834). List mail and command mail both ask this one check.
#pragma once

#include <string>
#include <string_view>

namespace vorna {

// What the receiving side writes on its own mail, so that its mail is known when it comes
// back: its List-Id (without the angle brackets) and its X-Loop value. Empty ones are not
// looked for.
struct OwnMailMarks {
    std::string listId;
    std::string loopMark;
};

// Fed with the header fields of one message, tells whether it is automatic mail and why:
// - "Auto-Submitted" with a value other than "no";
// - "Precedence" bulk, junk or list;
// - a null return path: the first Return-Path (the one the mail server wrote; later ones
//   are the sender's own text) holds no address;
// - a sender, that first Return-Path or the From address, whose local part is
//   MAILER-DAEMON or postmaster (any case);
// - a List-Id equal to the own one, or an X-Loop equal to the own mark.
class AutomaticMailCheck {
  public:
    explicit AutomaticMailCheck(OwnMailMarks own = {}) : own_(std::move(own)) {}

    // One header field with its continuation lines joined (name, colon and value).
    void Take(std::string_view field);

    bool IsAutomatic() const { return !reason_.empty(); }
    // The first mark found, as one short line for the log (such as "Precedence: bulk");
    // empty when the message is not automatic.
    const std::string& Reason() const { return reason_; }
    // The address to name in the log: the envelope sender, else the From address, else
    // "<>" for a null return path; empty when the message names none.
    std::string Sender() const;

  private:
    void Mark(std::string reason);

    OwnMailMarks own_;
    std::string reason_;
    bool returnPathSeen_ = false;
    bool nullReturnPath_ = false;
    std::string envelope_;
    std::string from_;
};

// "MAILER-DAEMON" or "postmaster" (any case) as the whole local part.
bool IsDaemonAddress(std::string_view address);

}  // namespace vorna
