// Held posts: a post that waits for an owner's decision, kept in the data directory in a
// folder per list ("Held.<list file stem>"). Each post is three small files named by its
// ID: "ID.msg" the message as it was received, "ID.rec" the record (when, who, subject,
// why), and, once someone decided, "ID.dec" the decision the list checker carries out.
// The record is written after the message, both flushed to disk, so a record always has
// its message; a message without a record is a hold that never finished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

inline constexpr size_t kHeldIdLength = 20;       // hexadecimal digits of random bytes
inline constexpr size_t kHeldSubjectLimit = 200;  // a longer subject is cut
// Posts a list holds at most before a non-member's is no longer held, so that a flood of
// strangers' mail can neither fill the disk nor bury the owners in notices.
inline constexpr size_t kHeldNonMemberLimit = 1000;
inline constexpr const char* kHeldForModeration = "moderated list";
inline constexpr const char* kHeldNotMember = "not a member";

struct HeldPost {
    std::string id;
    int64_t held = 0;  // seconds since 1970
    std::string poster;
    std::string subject;
    std::string reason;  // kHeldForModeration, kHeldNotMember
};

enum class HeldAction : uint8_t { kApprove, kReject, kDiscard };

struct HeldDecision {
    HeldAction action = HeldAction::kDiscard;
    bool accept = false;  // with kApprove: the poster joins the list's accept list
    std::string reason;   // with kReject: told to the poster
    std::string by;       // who decided (an owner's address, or "vornactl")
};

// The ID's form: kHeldIdLength lower-case hexadecimal digits. Nothing else names a file.
bool IsHeldId(std::string_view id);
// A text from outside as one line of a record: control bytes as blanks, cut to limit.
std::string OneLine(std::string_view text, size_t limit);

std::string HeldRecordText(const HeldPost& post);
std::optional<HeldPost> ParseHeldRecord(std::string_view text);
std::string HeldDecisionText(const HeldDecision& decision);
std::optional<HeldDecision> ParseHeldDecision(std::string_view text);
// "approve", "reject", "discard".
const char* HeldActionName(HeldAction action);

// The token an owner answers with: the ID, "-", and a keyed tag over the list, the ID, the
// poster and the time it was held. Nothing of it says which action is wanted.
std::string MakeHeldToken(std::string_view secret, std::string_view listName, const HeldPost& post);
// The ID a token names ("" when it is no token's form); the token still has to be checked.
std::string HeldIdOfToken(std::string_view token);
// The token was made with this secret for this list's held post.
bool HeldTokenMatches(std::string_view secret, std::string_view listName, const HeldPost& post,
                      std::string_view token);

// The folder of a list's held posts under the data directory ("" the current one, else
// ending in "/").
std::string HeldDirectory(std::string_view dataDirectory, std::string_view listName);
std::string HeldMessagePath(std::string_view directory, std::string_view id);

// Keeps a copy of the message: written and flushed under a new ID, then its record. False
// (logged by the caller) when anything failed; nothing is left behind then.
struct HoldResult {
    bool held = false;
    HeldPost post;
    std::string problem;
};
[[nodiscard]] HoldResult HoldMessage(std::string_view directory, std::string_view messagePath,
                                     std::string_view poster, std::string_view subject,
                                     std::string_view reason, int64_t now);

// Every held post with a readable record, oldest first; the IDs of records that cannot be
// read go into unreadable, when given.
std::vector<HeldPost> HeldPosts(std::string_view directory,
                                std::vector<std::string>* unreadable = nullptr);
std::optional<HeldPost> FindHeldPost(std::string_view directory, std::string_view id);
// How many posts are held (records), without reading them.
size_t CountHeldPosts(std::string_view directory);
// Writes the decision crash-safely; a later one replaces it.
[[nodiscard]] bool WriteHeldDecision(std::string_view directory, std::string_view id,
                                     const HeldDecision& decision);
std::optional<HeldDecision> ReadHeldDecision(std::string_view directory, std::string_view id);
// Deletes the record first (then the post is gone for everyone), the decision, the message.
void DeleteHeldPost(std::string_view directory, std::string_view id);
// Messages whose record was never written, older than a minute (a hold that broke off;
// its post stayed in the mailbox): their IDs.
std::vector<std::string> UnfinishedHolds(std::string_view directory, int64_t now);

}  // namespace vorna
