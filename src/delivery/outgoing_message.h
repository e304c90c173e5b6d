// The last stage of every outgoing message, at its hand-off to the delivery queue: a Date
// and a Message-ID when it has none, then the DKIM signatures, made last over the message
// as it goes out, once per message whatever the number of recipients.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "settings/global_settings.h"

namespace vorna {

struct OutgoingFields {
    std::string fields;          // header fields to put before the message's own, CR LF each
    std::string signingProblem;  // keys are configured, yet the message goes out unsigned
    bool signed_ = false;
};

// Reads the message once for its header and once more to sign it. False, with problem,
// when it cannot be read: then it must not go out. sign false: the completion alone (a
// header that differs by recipient is signed for each, see PersonalSigner).
[[nodiscard]] bool CompleteAndSign(const GlobalSettings& settings, std::string_view messagePath,
                                   OutgoingFields& out, std::string& problem, bool sign = true);

// Signs a queued message whose header differs by recipient: Prepare reads the copy (its
// completion included) once and hashes its body; each Sign then makes the signatures of
// the copy with a recipient's own fields before its header. Safe to share between threads.
class PersonalSigner {
  public:
    PersonalSigner();
    ~PersonalSigner();
    PersonalSigner(const PersonalSigner&) = delete;
    PersonalSigner& operator=(const PersonalSigner&) = delete;

    // False, with problem, when keys are configured but the copy cannot be signed; true
    // with nothing to sign when no key signs its author's domain.
    [[nodiscard]] bool Prepare(const GlobalSettings& settings, std::string_view copyPath,
                               std::string& problem);
    // The DKIM-Signature fields for the copy with the fields (each ending CR LF) before
    // it; empty when nothing signs, or when it failed (problem says why).
    std::string Sign(std::string_view fields, std::string& problem) const;
    bool Signs() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A new unique "<...@domain>" (the mail domain; "localhost" when none is set).
std::string NewMessageId(std::string_view domain);

// The keys that sign mail from the author domain: its own, else the mail domain's.
std::vector<DkimKeyEntry> SigningKeysFor(const GlobalSettings& settings,
                                         std::string_view fromDomain);

}  // namespace vorna
