// The record of messages taken; see taken_record.h.
#include "intake/taken_record.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "platform/line_reader.h"
#include "text/header_scanner.h"

namespace vorna {

namespace {

// Entries expire when older than kTakenRecordDays of these: 7 × 86400 = 604800 seconds.
constexpr int64_t kSecondsPerDay = 86400;
// Length of a SHA-256 digest in hex: 32 bytes at two digits each. Load rejects a line whose second
// word has any other length.
constexpr size_t kDigestHexLength = 64;
// Appends between two rewrites: the file outgrows its live entries by at most this much.
constexpr size_t kAppendsBetweenRewrites = 1000;

// Two lowercase digits per byte, high half first, so the byte 0xa5 gives "a5". Lowercase matters
// because IsHexDigest accepts no capitals when the file is read back.
std::string HexOf(const unsigned char* bytes, unsigned int length) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[bytes[i] >> 4];
        hex += kHex[bytes[i] & 15];
    }
    return hex;
}

// One-shot SHA-256 of the whole input. An empty result on library failure leaves the message
// without a key in ReadMessageKey.
std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    return HexOf(digest, length);
}

// SHA-256 over pieces; Hex is empty when the library failed.
class DigestContext {
  public:
    // ok_ stays false when the context cannot be made or set up, and every later Add and Hex then
    // does nothing.
    DigestContext() : state_(EVP_MD_CTX_new()) {
        ok_ = state_ != nullptr && EVP_DigestInit_ex(state_, EVP_sha256(), nullptr) == 1;
    }
    ~DigestContext() { EVP_MD_CTX_free(state_); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    void Add(std::string_view bytes) {
        // Once one update fails, ok_ stays false for good, so a digest over only part of the input
        // is never handed out.
        ok_ = ok_ && EVP_DigestUpdate(state_, bytes.data(), bytes.size()) == 1;
    }
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Finalising ends the context, and ReadMessageKey calls Hex once per message.
        if (!ok_ || EVP_DigestFinal_ex(state_, digest, &length) != 1) return std::string();
        return HexOf(digest, length);
    }

  private:
    EVP_MD_CTX* state_;
    bool ok_ = false;
};

// Lines each receiving server adds: a second delivery differs in them and nowhere else.
bool IsTraceField(const HeaderField& field) {
    // These lines are left out of the digest and do not count as a header field, so a message that
    // has only them gets no key.
    return field.Is("Received:") || field.Is("Return-Path:") || field.Is("Delivered-To:") ||
           field.Is("X-Original-To:");
}

// Strips spaces and tabs only, at both ends. A value of nothing but blanks gives an empty view.
std::string_view Trimmed(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// "<id@host>" out of the field's value; the whole value when it has no angle brackets.
std::string MessageIdOf(const HeaderField& field) {
    std::string unfolded = field.Unfolded();
    std::string_view value = unfolded;
    // Drops everything up to the first colon. Without a colon, find gives npos, npos + 1 wraps to
    // 0, and nothing is removed.
    value.remove_prefix(std::min(value.size(), value.find(':') + 1));
    value = Trimmed(value);
    // Example: the value " <a@b> (note)" becomes "<a@b>". With a '<' but no later '>', the trimmed
    // value is kept whole.
    size_t open = value.find('<');
    size_t close = open == std::string_view::npos ? open : value.find('>', open);
    if (close != std::string_view::npos) value = value.substr(open, close - open + 1);
    return std::string(value);
}

// Exactly 64 characters, digits and lowercase a to f only, matching what HexOf writes.
bool IsHexDigest(std::string_view text) {
    return text.size() == kDigestHexLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// Keeps the last path component and turns every other character into '_', so "a b.MSG" becomes
// "a_b.MSG". An empty name becomes "-", so a record line always has the non-empty third word that
// Load demands.
std::string TakenRecord::RecordedName(std::string_view source) {
    std::string name(BaseName(source));
    for (char& c : name) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     c == '.' || c == '-' || c == '_';
        if (!plain) c = '_';
    }
    return name.empty() ? std::string("-") : name;
}

namespace {

// One record line: seconds, a space, the digest, a space, the name, then a newline.
std::string RecordLine(const std::string& digest, const TakenEntry& entry) {
    return std::to_string(entry.taken) + " " + digest + " " + entry.source + "\n";
}

}  // namespace

MessageKey ReadMessageKey(std::string_view path) {
    MessageKey key;
    // On failure only problem is set, and the empty digest leaves the message unkeyed.
    FileHandle file = FileOpenExisting(path, false);
    if (!file) {
        key.problem = "cannot be opened: " + LastSystemErrorText();
        return key;
    }
    FdSource source(file.Descriptor());
    LineReader reader(source);
    HeaderScanner scanner(reader);
    DigestContext digest;
    // Header digests start from this prefix and Message-ID digests from "Message-ID ", so the two
    // kinds of key are hashed over differently prefixed input.
    digest.Add("Message\n");
    bool anyField = false;
    HeaderField field;
    while (scanner.Next(field)) {
        // Only the first Message-ID field counts. One whose value is empty leaves messageId empty,
        // so the header digest is used.
        if (field.Is("Message-ID:") && key.messageId.empty()) key.messageId = MessageIdOf(field);
        if (IsTraceField(field)) continue;
        // Only non-trace fields set anyField. Each line of a field is hashed with its own newline,
        // so folding is kept in the digest.
        anyField = true;
        for (const std::string& line : field.lines) {
            digest.Add(line);
            digest.Add("\n");
        }
    }
    // Without a Message-ID the body counts too: two messages that share every header line
    // but say different things are two messages (a command sent again, corrected).
    if (key.messageId.empty() && anyField) {
        // A blank line separates the header lines from the body in the digest input.
        digest.Add("\n");
        // The header scan may have stopped on a line it already took from the reader. That first
        // body line is hashed here, ahead of the rest.
        if (scanner.EndedAtBodyLine()) digest.Add(scanner.TakeBodyLine() + "\n");
        (void)reader.CopyRest([&digest](std::string_view block) {
            digest.Add(block);
            return true;
        });
    }
    if (reader.Failed()) {
        // A failed read leaves both messageId and digest empty, so the message cannot be matched
        // against the record.
        key.messageId.clear();
        key.problem = "cannot be read: " + reader.ErrorReason();
        return key;
    }
    // Nothing to know it by: a message without any header is never called a duplicate.
    if (!key.messageId.empty())
        key.digest = Sha256Hex("Message-ID " + key.messageId);
    else if (anyField)
        key.digest = digest.Hex();
    // Example: two deliveries of one message with the same Message-ID but different Received lines
    // give the same digest. Without an ID, a changed body gives another digest.
    return key;
}

bool TakenRecord::Expired(const TakenEntry& entry, int64_t now) const {
    // Strictly older than 604800 seconds: an entry exactly seven days old is still found.
    return now - entry.taken > kTakenRecordDays * kSecondsPerDay;
}

void TakenRecord::Load(int64_t now, std::string& problem) {
    // Every field is reset first, so a second Load does not mix with what was read before.
    problem.clear();
    entries_.clear();
    linesInFile_ = 0;
    appends_ = 0;
    endsMidLine_ = false;
    // No file means an empty record and no problem.
    if (!FileExists(path_)) return;
    std::string content;
    // An unreadable file leaves the record empty and is not rewritten, so its content is not
    // replaced with nothing.
    if (!ReadWholeFile(path_, content)) {
        problem = "The record of taken messages " + path_ +
                  " cannot be read: " + LastSystemErrorText() +
                  "; a message taken before may be taken again";
        return;
    }
    size_t damaged = 0;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // A last piece without a newline is torn, and the !torn test below always counts it as
        // damaged.
        bool torn = end == std::string::npos;
        std::string_view line(content.data() + start, (torn ? content.size() : end) - start);
        start = torn ? content.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are skipped and are not counted in linesInFile_.
        if (line.empty()) continue;
        ++linesInFile_;
        size_t first = line.find(' ');
        // The third word is everything after the second space.
        size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        std::string_view seconds = line.substr(0, first);
        // At most 18 digits keeps stoll within int64_t, since 999999999999999999 is below
        // 9223372036854775807. The name after the second space must not be empty.
        bool good = !torn && second != std::string_view::npos && second + 1 < line.size() &&
                    !seconds.empty() && seconds.size() <= 18 &&
                    std::all_of(seconds.begin(), seconds.end(),
                                [](char c) { return c >= '0' && c <= '9'; }) &&
                    IsHexDigest(line.substr(first + 1, second - first - 1));
        if (!good) {
            ++damaged;
            // A torn line marks that the file ends mid-line, so an append made without a rewrite
            // first writes a newline.
            endsMidLine_ = endsMidLine_ || torn;
            continue;
        }
        TakenEntry entry;
        entry.taken = std::stoll(std::string(seconds));
        entry.source = std::string(line.substr(second + 1));
        std::string digest(line.substr(first + 1, second - first - 1));
        auto found = entries_.find(digest);
        // For a digest that appears on several lines, the newest time wins. The extra lines make
        // linesInFile_ exceed the entry count, which forces a rewrite below.
        if (found == entries_.end() || found->second.taken < entry.taken)
            entries_[digest] = std::move(entry);
    }
    if (damaged > 0)
        problem = "The record of taken messages " + path_ + " has " + std::to_string(damaged) +
                  " damaged line(s); they are left out, and a message they named may be taken "
                  "again";
    bool expired = std::any_of(entries_.begin(), entries_.end(),
                               [&](const auto& e) { return Expired(e.second, now); });
    // Rewritten when a line was damaged, an entry expired, the limit was passed, or the file holds
    // more lines than live entries.
    if (damaged > 0 || expired || entries_.size() > kTakenRecordLimit ||
        linesInFile_ > entries_.size()) {
        if (!Rewrite(now)) {
            if (!problem.empty()) problem += "; ";
            problem += "the record " + path_ + " cannot be written anew";
        }
    }
}

bool TakenRecord::Rewrite(int64_t now) {
    // Expired entries are dropped, and the rest are ordered oldest first so that the erase below
    // keeps the newest kTakenRecordLimit.
    std::vector<std::pair<std::string, TakenEntry>> kept;
    for (auto& [digest, entry] : entries_) {
        if (!Expired(entry, now)) kept.emplace_back(digest, entry);
    }
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.second.taken < b.second.taken; });
    if (kept.size() > kTakenRecordLimit)
        kept.erase(kept.begin(), kept.end() - static_cast<ptrdiff_t>(kTakenRecordLimit));
    std::string content;
    // The map is rebuilt from the kept entries before the write, so it is pruned even when the
    // write fails.
    entries_.clear();
    for (auto& [digest, entry] : kept) {
        content += RecordLine(digest, entry);
        entries_.emplace(std::move(digest), std::move(entry));
    }
    // linesInFile_, appends_ and endsMidLine_ change only once the new content is in place.
    if (!ReplaceFileContent(path_, content)) return false;
    linesInFile_ = entries_.size();
    appends_ = 0;
    endsMidLine_ = false;
    return true;
}

const TakenEntry* TakenRecord::Find(const std::string& digest, int64_t now) const {
    auto found = entries_.find(digest);
    // Expiry is checked here as well, since expired entries stay in the map until the next
    // rewrite.
    if (found == entries_.end() || Expired(found->second, now)) return nullptr;
    return &found->second;
}

bool TakenRecord::Add(const std::string& digest, std::string_view source, int64_t now,
                      std::string& problem) {
    TakenEntry entry{now, RecordedName(source)};
    // After a torn last line, the new record starts on a line of its own.
    std::string line = (endsMidLine_ ? "\n" : "") + RecordLine(digest, entry);
    // The map holds the entry from here on, even if the write fails. On the 1000th append since
    // the last rewrite, the file is written anew with the new entry in it. If that fails, the
    // append still runs and appends_ stays high, so the next Add tries again.
    entries_[digest] = std::move(entry);
    // Now and then the expired lines go, so the file stays as small as its live entries.
    if (++appends_ >= kAppendsBetweenRewrites && Rewrite(now))
        return true;  // the new entry is in the file written anew
    // Checked before opening, to know whether this append makes the file.
    bool created = !FileExists(path_);
    FileHandle file = FileOpenAppend(path_);
    if (!file) {
        problem = LastSystemErrorText();
        return false;
    }
    // The line is durable only after the write, the sync and a checked close all succeed. The
    // first failure's text is returned.
    if (!file.WriteString(line) || !file.Sync() || !file.CloseChecked()) {
        problem = file.LastErrorText();
        return false;
    }
    // A new file is no record until its name survives a crash too.
    if (created && !SyncDirectory(DirectoryName(path_))) {
        problem = "its folder cannot be flushed: " + LastSystemErrorText();
        return false;
    }
    // Only a durable append counts as a line of the file.
    ++linesInFile_;
    endsMidLine_ = false;
    return true;
}

}  // namespace vorna
