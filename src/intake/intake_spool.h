// The intake spool of remote mode: an account's messages fetched with POP3, each in a
// durable file of the account's folder under the data directory's "intake/", so that the
// server may delete them at once. A spooled message is an ordinary mailbox file from then
// on: the list takes it and the delivery queue deletes it once the post is safe there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace vorna {

// Relative to the data directory (the working directory of the daemon).
inline constexpr const char* kIntakeRoot = "intake/";
inline constexpr const char* kSpooledExtension = ".MSG";
// At most this many messages per POP3 session: the session stays short and a large
// mailbox still drains, one batch after the other.
inline constexpr size_t kSpoolFetchLimit = 100;

// The account's folder under the intake root, with a trailing "/"; empty when the name
// cannot be one folder (empty, "." or "..", a separator or a control character in it).
std::string IntakeDirectory(std::string_view account);

class IntakeSpool {
  public:
    // directory: from IntakeDirectory.
    explicit IntakeSpool(std::string directory);

    const std::string& Directory() const { return directory_; }
    // Makes the intake root and the account's folder (owner only); false with the reason.
    [[nodiscard]] bool Prepare(std::string& problem);
    // A new file for a message being fetched, under a name no list takes; path receives it.
    FileHandle CreatePart(std::string& path);
    // The part, written and flushed, becomes a spooled message: renamed and the folder
    // flushed, so that it survives a crash from here on. False (problem in the system's
    // words): the part is gone and nothing is spooled.
    [[nodiscard]] bool Commit(const std::string& partPath, std::string& problem);
    // The spooled messages, oldest first; failure says why the folder cannot be read.
    std::vector<std::string> Waiting(std::string& failure) const;
    // Removes parts a fetch left unfinished (their messages were never deleted on the
    // server); how many.
    size_t RemoveParts();

  private:
    uint64_t TakeNumber();
    std::string NameFor(uint64_t number, std::string_view extension) const;

    std::string directory_;
    uint64_t next_ = 0;  // 0: not looked up yet
};

}  // namespace vorna
