// The SQLite index of a list's originals: one row per message (month, number, IDs, the
// decoded subject and sender, date, thread key) and an FTS5 table of subject, sender and
// body text. WAL mode with a busy timeout: the web server reads while an import or a
// refresh writes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "webarchive/message_reader.h"
#include "webarchive/sqlite_handle.h"
#include "webarchive/threads.h"
#include "webarchive/web_archive.h"

namespace vorna {

// Search limits: the words and bytes of a query, and its cost in SQLite steps.
inline constexpr size_t kMaxQueryWords = 8;
inline constexpr size_t kMaxQueryBytes = 200;
inline constexpr int64_t kSearchCostSteps = 20'000'000;
inline constexpr size_t kMaxSearchWindow = 10'000;  // offset + limit

// The FTS5 expression for a query typed by a user: each word one quoted term (nothing of
// it is query syntax). False, with a problem to show, for an empty or too long query.
bool MatchExpression(std::string_view query, std::string& expression, std::string& problem);

class ArchiveIndex {
  public:
    // The index file in the originals directory, created when missing (mode 0600).
    bool Open(const std::string& originalsDirectory, std::string& problem);

    bool Begin();
    bool Commit();
    void Rollback();

    bool HasMessageId(std::string_view messageId);
    std::set<uint32_t> NumbersOf(std::string_view month);
    uint32_t HighestNumber(std::string_view month);  // 0: none
    // Adds one message (its thread found by its IDs, then by subject). kept: when the
    // original was kept, its date when it has none.
    bool Add(std::string_view month, uint32_t number, const DecodedMessage& message, int64_t kept,
             std::string& problem);

    // What Refresh saw of a month folder when it last read it (-1: never).
    int64_t MonthStamp(std::string_view month);
    bool SetMonthStamp(std::string_view month, int64_t stamp);

    std::vector<MonthCount> Months();
    std::vector<ArchivedSummary> MonthByDate(std::string_view month);
    std::vector<ThreadRow> MonthRows(std::string_view month);
    std::optional<ArchivedSummary> Summary(std::string_view month, uint32_t number);
    std::vector<ArchivedSummary> Latest(size_t count);
    SearchHits Search(std::string_view query, size_t offset, size_t limit,
                      int64_t costSteps = kSearchCostSteps);

  private:
    std::string ThreadKeyFor(std::string_view month, uint32_t number, const DecodedMessage& message,
                             int64_t date, const std::string& baseSubject, bool replied);
    std::optional<ArchivedSummary> SummaryById(int64_t id);

    Database db_;
    Statement hasId_, numbers_, highest_, insert_, insertText_, threadById_, threadBySubject_,
        orphans_, rethread_, monthStamp_, setMonthStamp_, months_, byDate_, rows_, summary_,
        summaryById_, latest_;
};

}  // namespace vorna
