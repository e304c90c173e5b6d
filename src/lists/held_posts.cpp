// Held posts on disk; see held_posts.h. Records and decisions are "Name: value" lines.
#include "lists/held_posts.h"

#include <algorithm>

#include "crypto/bounce_token.h"
#include "crypto/random_text.h"
#include "lists/list_files.h"
#include "platform/conversions.h"
#include "platform/files.h"
#include "platform/line_reader.h"

namespace vorna {

namespace {

constexpr size_t kHeldReasonLimit = 300;
constexpr size_t kAddressLimit = 254;
constexpr int kIdTries = 5;

// Strips only spaces and tabs, at both ends; other whitespace stays part of the value.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The value of each "Name: value" line, by name; later lines win.
std::optional<std::string> Field(std::string_view text, std::string_view name) {
    // Matching is case-sensitive and the name must start the line, so "id:" or " Id:" lines are
    // ignored; for "Id: a\nId: b" the result is "b".
    std::optional<std::string> found;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The line must hold at least one byte after the colon, so a bare "Reason:" leaves the
        // field absent rather than empty.
        if (line.size() > name.size() + 1 && line.substr(0, name.size()) == name &&
            line[name.size()] == ':')
            found = std::string(Trimmed(line.substr(name.size() + 1)));
        // A last line without a newline is still read; the loop ends only after handling it.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return found;
}

std::optional<int64_t> Seconds(std::string_view text) {
    // At most 18 digits, so value * 10 + 9 stays below the int64_t limit; empty text, signs and
    // blanks are refused.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Plain concatenation: the directory must be empty or end in "/", as HeldDirectory returns it.
std::string FilePath(std::string_view directory, std::string_view id, std::string_view suffix) {
    return std::string(directory) + std::string(id) + std::string(suffix);
}

// NUL separators keep the fields from shifting into one another: list "ab" with ID "c" gives
// different data from list "a" with ID "bc". The lower-cased list name makes the token independent
// of the name's case.
std::string TokenData(std::string_view listName, const HeldPost& post) {
    std::string data = ToLowerAscii(listName);
    data += '\0';
    data += post.id;
    data += '\0';
    data += post.poster;
    data += '\0';
    data += std::to_string(post.held);
    return data;
}

}  // namespace

// Only lower-case digits pass, so a name built from the ID can hold no path separator or dot;
// HeldIdOfToken lower-cases a token's ID before checking it.
bool IsHeldId(std::string_view id) {
    if (id.size() != kHeldIdLength) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The cut counts bytes and happens before the replacement; bytes from 0x80 up are kept as they
// are.
std::string OneLine(std::string_view text, size_t limit) {
    std::string line(text.substr(0, limit));
    for (char& c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return line;
}

// Each value is forced onto one line, so a poster containing "\nId: ..." cannot add a field that
// Field, where later lines win, would take instead.
std::string HeldRecordText(const HeldPost& post) {
    return "Id: " + post.id + "\n" + "Held: " + std::to_string(post.held) + "\n" +
           "Poster: " + OneLine(post.poster, kAddressLimit) + "\n" +
           "Subject: " + OneLine(post.subject, kHeldSubjectLimit) + "\n" +
           "Reason: " + OneLine(post.reason, kHeldReasonLimit) + "\n";
}

// Id, Held and Poster are required and Held must be plain digits; a missing Subject or Reason
// becomes empty.
std::optional<HeldPost> ParseHeldRecord(std::string_view text) {
    std::optional<std::string> id = Field(text, "Id");
    std::optional<std::string> held = Field(text, "Held");
    std::optional<std::string> poster = Field(text, "Poster");
    if (!id || !IsHeldId(*id) || !held || !poster) return std::nullopt;
    std::optional<int64_t> when = Seconds(*held);
    if (!when) return std::nullopt;
    HeldPost post;
    post.id = *id;
    post.held = *when;
    post.poster = *poster;
    post.subject = Field(text, "Subject").value_or("");
    post.reason = Field(text, "Reason").value_or("");
    return post;
}

// kDiscard, and any value outside the three named ones, gives "discard".
const char* HeldActionName(HeldAction action) {
    switch (action) {
        case HeldAction::kApprove:
            return "approve";
        case HeldAction::kReject:
            return "reject";
        case HeldAction::kDiscard:
            break;
    }
    return "discard";
}

std::string HeldDecisionText(const HeldDecision& decision) {
    return std::string("Action: ") + HeldActionName(decision.action) + "\n" +
           "Accept: " + (decision.accept ? "yes" : "no") + "\n" +
           "Reason: " + OneLine(decision.reason, kHeldReasonLimit) + "\n" +
           "By: " + OneLine(decision.by, kAddressLimit) + "\n";
}

// An unknown or missing action gives no decision at all, rather than falling back to kDiscard.
std::optional<HeldDecision> ParseHeldDecision(std::string_view text) {
    std::optional<std::string> action = Field(text, "Action");
    if (!action) return std::nullopt;
    HeldDecision decision;
    if (*action == "approve") {
        decision.action = HeldAction::kApprove;
    } else if (*action == "reject") {
        decision.action = HeldAction::kReject;
    } else if (*action == "discard") {
        decision.action = HeldAction::kDiscard;
    } else {
        return std::nullopt;
    }
    // Only the exact text "yes" turns accept on; a missing field counts as "no".
    decision.accept = Field(text, "Accept").value_or("no") == "yes";
    decision.reason = Field(text, "Reason").value_or("");
    decision.by = Field(text, "By").value_or("");
    return decision;
}

std::string MakeHeldToken(std::string_view secret, std::string_view listName,
                          const HeldPost& post) {
    return post.id + "-" + KeyedTag(secret, TokenData(listName, post));
}

// The length must be the ID, one "-", and a tag of kKeyedTagLength; the ID part is lower-cased
// before IsHeldId, so an upper-cased ID is still recognised.
std::string HeldIdOfToken(std::string_view token) {
    if (token.size() != kHeldIdLength + 1 + kKeyedTagLength || token[kHeldIdLength] != '-')
        return {};
    std::string id = ToLowerAscii(token.substr(0, kHeldIdLength));
    return IsHeldId(id) ? id : std::string();
}

bool HeldTokenMatches(std::string_view secret, std::string_view listName, const HeldPost& post,
                      std::string_view token) {
    // An empty secret never matches. The ID must equal the post's, and the tag is then recomputed
    // from the post's current record and compared.
    if (secret.empty() || HeldIdOfToken(token) != post.id) return false;
    return SameKeyedTag(token.substr(kHeldIdLength + 1),
                        KeyedTag(secret, TokenData(listName, post)));
}

std::string HeldDirectory(std::string_view dataDirectory, std::string_view listName) {
    // ListFileStem keeps the list name from naming anything outside the data directory.
    return std::string(dataDirectory) + "Held." + ListFileStem(listName) + "/";
}

std::string HeldMessagePath(std::string_view directory, std::string_view id) {
    return FilePath(directory, id, ".msg");
}

// The order is: the folder, the source, a new ".msg.new" file, the copy, sync and close, a rename
// to ".msg" with a folder sync, and only then the ".rec" record. This ordering is what lets a
// record always have its message.
HoldResult HoldMessage(std::string_view directory, std::string_view messagePath,
                       std::string_view poster, std::string_view subject, std::string_view reason,
                       int64_t now) {
    HoldResult result;
    std::string folder(directory);
    if (!DirectoryExists(folder)) {
        // The new folder's own name must survive a crash too, or all it holds is lost.
        std::string name = folder;
        while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
        // A MakePrivateDirectory failure is tolerated when the folder exists afterwards. The
        // parent is synced so the folder's name is on disk; the loop above drops trailing
        // separators so DirectoryName returns the parent.
        if ((!MakePrivateDirectory(folder) && !DirectoryExists(folder)) ||
            !SyncDirectory(DirectoryName(name))) {
            result.problem = "the folder " + folder + " cannot be made: " + LastSystemErrorText();
            return result;
        }
    }
    FileHandle source = FileOpenExisting(messagePath, false);
    if (!source) {
        result.problem = "the message cannot be read: " + LastSystemErrorText();
        return result;
    }
    // A new ID names a file nobody has: the message is written under it with ".new", so a
    // half-written copy never looks like a held message.
    std::string id, temporary;
    FileHandle copy;
    // Each try draws a fresh ID and skips any ID that already has a record or a message. The loop
    // ends at the first file FileCreateNewChecked creates, or after kIdTries tries.
    for (int i = 0; i < kIdTries && !copy; ++i) {
        id = RandomHex(kHeldIdLength / 2);
        // No random text means no usable ID, so further tries are pointless.
        if (id.empty()) break;
        if (FileExists(FilePath(directory, id, ".rec")) ||
            FileExists(FilePath(directory, id, ".msg")))
            continue;
        temporary = FilePath(directory, id, ".msg.new");
        bool taken = false;
        copy = FileCreateNewChecked(temporary, taken);
    }
    if (!copy) {
        result.problem = "no file for the held message can be made in " + folder;
        return result;
    }
    FdSource reader(source.Descriptor());
    std::string readError;
    CopyFault fault = CopyToFile(reader, copy, 32768, readError);
    // Sync comes before the close and the rename, so the bytes are on disk before the ".msg" name
    // can appear.
    bool ok = fault == CopyFault::kNone && copy.Sync() && copy.CloseChecked();
    std::string messageFile = HeldMessagePath(directory, id);
    if (!ok) {
        // A read fault is reported with the reader's own text; any other failure with the copy
        // handle's error.
        result.problem = fault == CopyFault::kRead
                             ? "the message cannot be read: " + readError
                             : "the held copy cannot be written: " + copy.LastErrorText();
        FileDelete(temporary);
        return result;
    }
    // Both names are deleted on failure, because the rename may have succeeded before the folder
    // sync failed.
    if (!FileMove(temporary, messageFile) || !SyncDirectory(folder)) {
        result.problem = "the held copy cannot be put in place: " + LastSystemErrorText();
        FileDelete(temporary);
        FileDelete(messageFile);
        return result;
    }
    result.post.id = id;
    result.post.held = now;
    result.post.poster = OneLine(poster, kAddressLimit);
    result.post.subject = OneLine(subject, kHeldSubjectLimit);
    // The reason is kept whole in the returned post; HeldRecordText cuts it only in the file.
    result.post.reason = std::string(reason);
    // The record is written last. If it fails, the message is deleted, so no message is left
    // without a record.
    if (!ReplaceFileContent(FilePath(directory, id, ".rec"), HeldRecordText(result.post))) {
        result.problem =
            "the record of the held message cannot be written: " + LastSystemErrorText();
        FileDelete(messageFile);
        return result;
    }
    result.held = true;
    return result;
}

std::optional<HeldPost> FindHeldPost(std::string_view directory, std::string_view id) {
    if (!IsHeldId(id)) return std::nullopt;
    std::string text;
    std::string path = FilePath(directory, id, ".rec");
    if (!FileExists(path) || !ReadWholeRegularFile(path, text)) return std::nullopt;
    std::optional<HeldPost> post = ParseHeldRecord(text);
    // The record's own Id must equal the requested one, so a record copied under another file name
    // is refused.
    if (!post || post->id != id) return std::nullopt;
    return post;
}

std::vector<HeldPost> HeldPosts(std::string_view directory, std::vector<std::string>* unreadable) {
    std::vector<HeldPost> posts;
    DirSearch search;
    for (bool found = search.First(std::string(directory) + "*.rec", false, false); found;
         found = search.Next()) {
        const std::string& name = search.Entry().name;
        std::string id = name.substr(0, kHeldIdLength);
        // Only names of exactly the ID plus ".rec" count; others, such as ".rec.new" leftovers,
        // are skipped without being reported.
        if (name.size() != kHeldIdLength + 4 || !IsHeldId(id)) continue;
        if (std::optional<HeldPost> post = FindHeldPost(directory, id)) {
            posts.push_back(std::move(*post));
        } else if (unreadable != nullptr) {
            unreadable->push_back(id);
        }
    }
    // A stable sort keeps the directory order among posts held in the same second.
    std::stable_sort(posts.begin(), posts.end(),
                     [](const HeldPost& a, const HeldPost& b) { return a.held < b.held; });
    return posts;
}

size_t CountHeldPosts(std::string_view directory) {
    size_t count = 0;
    DirSearch search;
    for (bool found = search.First(std::string(directory) + "*.rec", false, false); found;
         found = search.Next())
        count += search.Entry().name.size() == kHeldIdLength + 4 ? 1 : 0;
    return count;
}

bool WriteHeldDecision(std::string_view directory, std::string_view id,
                       const HeldDecision& decision) {
    // A malformed ID writes nothing and gives false.
    return IsHeldId(id) &&
           ReplaceFileContent(FilePath(directory, id, ".dec"), HeldDecisionText(decision));
}

std::optional<HeldDecision> ReadHeldDecision(std::string_view directory, std::string_view id) {
    std::string path = FilePath(directory, id, ".dec");
    std::string text;
    if (!IsHeldId(id) || !FileExists(path) || !ReadWholeRegularFile(path, text))
        return std::nullopt;
    return ParseHeldDecision(text);
}

void DeleteHeldPost(std::string_view directory, std::string_view id) {
    if (!IsHeldId(id)) return;
    // The record goes first, as the header promises, then the decision and message, then any
    // ".new" leftovers. A missing file is simply not there to delete.
    for (const char* suffix : {".rec", ".dec", ".msg", ".msg.new", ".rec.new", ".dec.new"})
        FileDelete(FilePath(directory, id, suffix));
    (void)SyncDirectory(std::string(directory));
}

std::vector<std::string> UnfinishedHolds(std::string_view directory, int64_t now) {
    std::vector<std::string> ids;
    DirSearch search;
    for (bool found = search.First(std::string(directory) + "*", false, false); found;
         found = search.Next()) {
        const DirEntry& entry = search.Entry();
        std::string id = entry.name.substr(0, kHeldIdLength);
        // Files younger than 60 seconds are skipped, since a hold may still be writing them: with
        // now 1000 and lastWrite 950 the file waits. Names shorter than an ID fail IsHeldId.
        if (!IsHeldId(id) || entry.isDirectory || now - entry.lastWrite < 60) continue;
        if (FileExists(FilePath(directory, id, ".rec"))) continue;
        // A repeated ID is dropped only when it directly follows its twin in the search order, as
        // "<id>.msg" and "<id>.msg.new" may.
        if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
    return ids;
}

}  // namespace vorna
