// The messages an account took lately, so that one handed over again (by a POP3 server
// whose session broke before QUIT, or by a mail server that delivered it twice) is not
// taken a second time. A message is known by its Message-ID, or by a digest of its header
// block (and body) when it has none. The record is a small text file, one line per message:
// "<seconds since 1970> <SHA-256 in hex> <file name>", appended and flushed before the
// message is handed on; lines older than kTakenRecordDays go at the next rewrite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorna {

inline constexpr int64_t kTakenRecordDays = 7;
inline constexpr size_t kTakenRecordLimit = 100000;  // the newest are kept beyond this
inline constexpr const char* kTakenRecordName = "taken.txt";

// What a message is known by.
struct MessageKey {
    std::string digest;     // 64 hex digits; empty when the message could not be read
    std::string messageId;  // as the message gives it, for the log; empty when it has none
    std::string problem;    // why the message could not be read
};

// The Message-ID's digest, or when there is none the digest of the header block without
// the lines each receiving server adds (Received, Return-Path, Delivered-To,
// X-Original-To), so that a second delivery of the same message gives the same key, and
// of the body.
MessageKey ReadMessageKey(std::string_view path);

struct TakenEntry {
    int64_t taken = 0;   // seconds since 1970
    std::string source;  // the file name it was taken from
};

class TakenRecord {
  public:
    explicit TakenRecord(std::string path) : path_(std::move(path)) {}

    const std::string& Path() const { return path_; }
    // Reads the file (a missing one is an empty record). Damaged lines and a file that
    // cannot be read are said in problem; what could be read is kept all the same, and a
    // damaged or outgrown file is written anew without the bad and the expired lines.
    void Load(int64_t now, std::string& problem);
    // The entry of a message taken within kTakenRecordDays before now; null when none.
    const TakenEntry* Find(const std::string& digest, int64_t now) const;
    // Records the message and flushes the file; false with the reason in the system's
    // words when it could not be made durable.
    [[nodiscard]] bool Add(const std::string& digest, std::string_view source, int64_t now,
                           std::string& problem);
    size_t Size() const { return entries_.size(); }
    // The file name as an entry keeps it (one word of plain characters).
    static std::string RecordedName(std::string_view source);

  private:
    bool Expired(const TakenEntry& entry, int64_t now) const;
    // Drops expired entries (and the oldest beyond the limit) and writes the file anew.
    bool Rewrite(int64_t now);

    std::string path_;
    std::unordered_map<std::string, TakenEntry> entries_;
    size_t linesInFile_ = 0;
    size_t appends_ = 0;        // since the file was last written anew
    bool endsMidLine_ = false;  // a torn last line: the next one starts on a line of its own
};

}  // namespace vorna
