// A list's archive as the web shows it: the originals kept by month (archives/
// original_store.h) read through GMime, and an SQLite index (FTS5) beside them for the
// month pages, threads, the feed and full-text search. Every text it gives is UTF-8 as the
// mail said it (decoded, not escaped): the pages escape it.
//
// One WebArchive is used by one thread at a time; each holds its own database connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// The index file in the list's originals directory.
inline constexpr const char* kWebIndexFileName = "index.sqlite";

struct ArchivedSummary {
    std::string month;  // "YYYY-MM"
    uint32_t number = 0;
    std::string messageId;  // without the angle brackets
    std::string subject;    // decoded (RFC 2047), UTF-8
    std::string fromName;   // decoded, UTF-8; may be empty
    std::string fromAddress;
    int64_t date = 0;    // the Date field in seconds since the epoch, else when it was kept
    uint32_t depth = 0;  // in a thread listing: how deep the reply sits (0 = thread start)
};

struct MonthCount {
    std::string month;  // "YYYY-MM", newest first in Months()
    uint32_t messages = 0;
};

struct PartSummary {
    uint32_t index = 0;  // for Attachment()
    std::string contentType;  // "type/subtype", lower case
    std::string fileName;     // decoded; may be empty
    uint64_t size = 0;        // decoded bytes
};

struct MessageView {
    ArchivedSummary summary;
    // Decoded header fields to show, in this order when present: From, To, Cc, Date,
    // Subject, Reply-To.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string inReplyTo;                // message ID, no brackets
    std::vector<std::string> textParts;   // text/plain into UTF-8; text/html as plain text
    std::vector<PartSummary> attachments;  // every other leaf part, downloadable
};

struct SearchHits {
    std::vector<ArchivedSummary> hits;  // best first
    uint64_t total = 0;                 // matches in all (bounded by the cost limit)
    bool truncated = false;             // the cost limit stopped the search early
    std::string problem;                // the query could not be used (said to the user)
};

struct Attachment {
    std::string contentType;
    std::string fileName;
    std::string bytes;  // decoded
};

class WebArchive {
  public:
    // The archive of a list under the archive root (the daemon's "archives"). Creates the
    // index when missing. Nothing, with problem, when the list keeps no originals or the
    // index cannot be opened.
    static std::unique_ptr<WebArchive> Open(const std::string& archiveRoot,
                                            const std::string& listName, std::string& problem);
    virtual ~WebArchive() = default;

    // Brings the index up to date with the originals kept since (cheap when none were).
    [[nodiscard]] virtual bool Refresh(std::string& problem) = 0;

    virtual std::vector<MonthCount> Months() = 0;
    virtual std::vector<ArchivedSummary> MonthByDate(std::string_view month) = 0;
    // Threads by References/In-Reply-To, then by subject; each thread's messages in reply
    // order with their depth; threads by their first message's date.
    virtual std::vector<ArchivedSummary> MonthByThread(std::string_view month) = 0;
    virtual std::optional<MessageView> Message(std::string_view month, uint32_t number) = 0;
    virtual std::optional<Attachment> Part(std::string_view month, uint32_t number,
                                           uint32_t index) = 0;
    // The newest messages, newest first (the Atom feed).
    virtual std::vector<ArchivedSummary> Latest(size_t count) = 0;
    // Words of the query are matched as words (no query syntax reaches the index); at
    // most `limit` hits from `offset`; the search stops at a fixed cost.
    virtual SearchHits Search(std::string_view query, size_t offset, size_t limit) = 0;
};

}  // namespace vorna
