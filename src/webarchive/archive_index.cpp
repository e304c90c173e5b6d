// The SQLite index; see archive_index.h. Every statement is prepared once with "?" for its
// values. Threads are settled when a message is added: it joins the thread of the message
// it answers, else of a recent one with its subject when it is a reply, else starts one;
// a parent that comes after its replies (an import out of order) takes them in.
#include "webarchive/archive_index.h"

#include <algorithm>
#include <cctype>

#include "platform/files.h"

namespace vorna {

namespace {

// How long a statement waits for another connection's lock (an import beside the web server's
// refresh) before it fails as busy: 15 seconds.
constexpr int kBusyTimeoutMs = 15000;
// Each message's body text in the FTS table is cut at 1 MiB (1,048,576 bytes); the subject and
// sender are not cut.
constexpr size_t kMaxIndexedText = 1u << 20;
// A reply found by subject alone joins a thread only this close in time.
constexpr int64_t kSubjectWindowSeconds = 90LL * 24 * 3600;
// SQLite calls the progress handler once every this many virtual machine steps, so the budget is
// spent in chunks of 1000.
constexpr int kProgressInterval = 1000;

// Two rules hold the tables together. UNIQUE(month, number) lets INSERT OR IGNORE skip a place
// already indexed. texts is contentless (content=''), so words can be matched but not read back,
// and its rowid is set to messages.id so a hit leads back to its row. Every statement uses IF NOT
// EXISTS, so running this on an existing index changes nothing.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  month TEXT NOT NULL,
  number INTEGER NOT NULL,
  message_id TEXT NOT NULL,
  in_reply_to TEXT NOT NULL,
  refs TEXT NOT NULL,
  subject TEXT NOT NULL,
  from_name TEXT NOT NULL,
  from_address TEXT NOT NULL,
  date INTEGER NOT NULL,
  base_subject TEXT NOT NULL,
  thread_key TEXT NOT NULL,
  UNIQUE(month, number));
CREATE INDEX IF NOT EXISTS messages_by_id ON messages(message_id);
CREATE INDEX IF NOT EXISTS messages_by_parent ON messages(in_reply_to);
CREATE INDEX IF NOT EXISTS messages_by_subject ON messages(base_subject, date);
CREATE INDEX IF NOT EXISTS messages_by_date ON messages(date);
CREATE INDEX IF NOT EXISTS messages_by_thread ON messages(thread_key);
CREATE INDEX IF NOT EXISTS messages_by_month ON messages(month, date);
CREATE TABLE IF NOT EXISTS months(month TEXT PRIMARY KEY, stamp INTEGER NOT NULL);
CREATE VIRTUAL TABLE IF NOT EXISTS texts USING fts5(subject, sender, body, content='',
  tokenize='unicode61 remove_diacritics 2');
)";

// The seven columns in the order ReadSummary reads them.
constexpr const char* kSummaryColumns =
    "month, number, message_id, subject, from_name, from_address, date";

// first is the column where the seven summary columns start. rows_ puts in_reply_to, refs and
// thread_key after them, at 7, 8 and 9.
ArchivedSummary ReadSummary(const Statement& row, int first = 0) {
    ArchivedSummary summary;
    summary.month = row.Text(first);
    summary.number = static_cast<uint32_t>(row.Int(first + 1));
    summary.messageId = row.Text(first + 2);
    summary.subject = row.Text(first + 3);
    summary.fromName = row.Text(first + 4);
    summary.fromAddress = row.Text(first + 5);
    summary.date = row.Int(first + 6);
    return summary;
}

// The IDs are stored as one blank-separated string, so an empty ID or one with a blank inside is
// dropped. For example {"<a@x>", "", "<b y>", "<c@z>"} gives "<a@x> <c@z>".
std::string JoinIds(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) {
        if (id.empty() || id.find(' ') != std::string::npos) continue;
        if (!text.empty()) text += ' ';
        text += id;
    }
    return text;
}

// Undoes JoinIds. Runs of blanks give no empty IDs: "a  b" gives {"a", "b"}, and "" gives an empty
// list.
std::vector<std::string> SplitIds(const std::string& text) {
    std::vector<std::string> ids;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) ids.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return ids;
}

// Any byte with the high bit set counts, so every non-ASCII UTF-8 word passes. A token made only
// of ASCII punctuation, such as "--" or "&", does not.
bool HasWordCharacter(std::string_view word) {
    return std::any_of(word.begin(), word.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0x80) != 0 ||
               std::isalnum(static_cast<unsigned char>(c)) != 0;
    });
}

// The progress handler's budget: each call stands for kProgressInterval steps.
int SpendBudget(void* budget) {
    // A non-zero return makes SQLite stop the running statement with SQLITE_INTERRUPT. With
    // 20,000,000 steps the budget reaches 0 after 20,000 calls, and the 20,001st call stops the
    // statement.
    int64_t& left = *static_cast<int64_t*>(budget);
    left -= kProgressInterval;
    return left < 0 ? 1 : 0;
}

// Installs the budget for as long as it lives and removes the handler when destroyed, because the
// handler points at left_. Copying is deleted for the same reason. A second CostLimit on the same
// connection would replace the first one's handler.
class CostLimit {
  public:
    CostLimit(sqlite3* db, int64_t steps) : db_(db), left_(steps) {
        sqlite3_progress_handler(db_, kProgressInterval, SpendBudget, &left_);
    }
    ~CostLimit() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    CostLimit(const CostLimit&) = delete;
    CostLimit& operator=(const CostLimit&) = delete;

  private:
    sqlite3* db_;
    int64_t left_;
};

}  // namespace

bool MatchExpression(std::string_view query, std::string& expression, std::string& problem) {
    expression.clear();
    // The limit is on bytes of the raw query, checked before any splitting, so a multi-byte
    // character counts more than once.
    if (query.size() > kMaxQueryBytes) {
        problem =
            "The search is too long: at most " + std::to_string(kMaxQueryBytes) + " characters.";
        return false;
    }
    std::vector<std::string_view> words;
    size_t at = 0;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    // Splits on ASCII blanks and keeps only tokens that have a word character. For example "  --
    // cat dog " gives {"cat", "dog"}.
    while (at < query.size()) {
        while (at < query.size() && blank(query[at])) ++at;
        size_t end = at;
        while (end < query.size() && !blank(query[end])) ++end;
        if (end > at && HasWordCharacter(query.substr(at, end - at)))
            words.push_back(query.substr(at, end - at));
        at = end;
    }
    if (words.empty()) {
        problem = "Give a word to search for.";
        return false;
    }
    // Counted after punctuation-only tokens are dropped, so "a - b" is two words.
    if (words.size() > kMaxQueryWords) {
        problem = "At most " + std::to_string(kMaxQueryWords) + " words can be searched for.";
        return false;
    }
    // Each word is quoted, so no FTS5 operator or column filter typed by a user takes effect; the
    // terms are joined by blanks. For example foo "bar becomes "foo" """bar".
    for (std::string_view word : words) {
        if (!expression.empty()) expression += ' ';
        expression += '"';
        for (char c : word) {
            if (c == '"') expression += '"';  // a quote inside a term is written twice
            expression += c;
        }
        expression += '"';
    }
    return true;
}

bool ArchiveIndex::Open(const std::string& originalsDirectory, std::string& problem) {
    std::string path = originalsDirectory + "/" + kWebIndexFileName;
    // The file is created here first, so it gets FileCreateNewExact's mode and not the one SQLite
    // would give it. taken means another process made it between the check and the create, which
    // is no error.
    if (!FileExistsExact(path)) {
        // Made here, so it is the owner's alone like every file that holds mail.
        bool taken = false;
        FileHandle created = FileCreateNewExact(path, taken);
        if (!created && !taken) {
            problem = "the index " + path + " cannot be created (" + LastSystemErrorText() + ")";
            return false;
        }
    }
    if (!db_.Open(path, problem)) return false;
    // Without this, a reader or writer that meets a held lock would fail at once instead of
    // waiting.
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    // WAL lets readers go on while one connection writes. The schema then runs on every open.
    if (!db_.Execute("PRAGMA journal_mode=WAL") || !db_.Execute("PRAGMA synchronous=NORMAL") ||
        !db_.Execute(kSchema)) {
        problem = "the index " + path + " cannot be used (" + db_.Error() + ")";
        return false;
    }
    sqlite3* db = db_.get();
    std::string summary = std::string("SELECT ") + kSummaryColumns + " FROM messages ";
    hasId_ = Statement(db, "SELECT 1 FROM messages WHERE message_id = ? LIMIT 1");
    numbers_ = Statement(db, "SELECT number FROM messages WHERE month = ?");
    highest_ = Statement(db, "SELECT max(number) FROM messages WHERE month = ?");
    insert_ =
        Statement(db,
                  "INSERT OR IGNORE INTO messages(month, number, message_id, in_reply_to, refs, "
                  "subject, from_name, from_address, date, base_subject, thread_key) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insertText_ =
        Statement(db, "INSERT INTO texts(rowid, subject, sender, body) VALUES(?, ?, ?, ?)");
    threadById_ = Statement(db, "SELECT thread_key FROM messages WHERE message_id = ? LIMIT 1");
    threadBySubject_ = Statement(db,
                                 "SELECT thread_key FROM messages WHERE base_subject = ? AND "
                                 "date BETWEEN ? AND ? ORDER BY date LIMIT 1");
    orphans_ = Statement(db,
                         "SELECT DISTINCT thread_key FROM messages WHERE in_reply_to = ? AND "
                         "thread_key <> ?");
    rethread_ = Statement(db, "UPDATE messages SET thread_key = ? WHERE thread_key = ?");
    monthStamp_ = Statement(db, "SELECT stamp FROM months WHERE month = ?");
    setMonthStamp_ = Statement(db,
                               "INSERT INTO months(month, stamp) VALUES(?, ?) ON CONFLICT(month) "
                               "DO UPDATE SET stamp = excluded.stamp");
    months_ =
        Statement(db, "SELECT month, count(*) FROM messages GROUP BY month ORDER BY month DESC");
    byDate_ = Statement(db, summary + "WHERE month = ? ORDER BY date, number");
    rows_ = Statement(db, std::string("SELECT ") + kSummaryColumns +
                              ", in_reply_to, refs, thread_key FROM messages WHERE month = ?");
    summary_ = Statement(db, summary + "WHERE month = ? AND number = ?");
    summaryById_ = Statement(db, summary + "WHERE id = ?");
    latest_ = Statement(db, summary + "ORDER BY date DESC, id DESC LIMIT ?");
    // A statement that failed to prepare tests false, and db_.Error() reports the last failure.
    for (const Statement* s :
         {&hasId_, &numbers_, &highest_, &insert_, &insertText_, &threadById_, &threadBySubject_,
          &orphans_, &rethread_, &monthStamp_, &setMonthStamp_, &months_, &byDate_, &rows_,
          &summary_, &summaryById_, &latest_}) {
        if (!*s) {
            problem = "the index " + path + " cannot be used (" + db_.Error() + ")";
            return false;
        }
    }
    return true;
}

// IMMEDIATE takes the write lock at the start, so a batch waits for it (up to the busy timeout)
// before doing any work.
bool ArchiveIndex::Begin() {
    return db_.Execute("BEGIN IMMEDIATE");
}

bool ArchiveIndex::Commit() {
    return db_.Execute("COMMIT");
}

void ArchiveIndex::Rollback() {
    (void)db_.Execute("ROLLBACK");
}

bool ArchiveIndex::HasMessageId(std::string_view messageId) {
    // An empty ID never counts as kept, so messages without a Message-ID are never skipped as
    // duplicates.
    if (messageId.empty()) return false;
    bool found = hasId_.Reset().Bind(1, messageId).Step() == SQLITE_ROW;
    // Every query here is reset after stepping, so no statement keeps a read open between calls.
    hasId_.Reset();
    return found;
}

std::set<uint32_t> ArchiveIndex::NumbersOf(std::string_view month) {
    std::set<uint32_t> numbers;
    numbers_.Reset().Bind(1, month);
    while (numbers_.Step() == SQLITE_ROW) numbers.insert(static_cast<uint32_t>(numbers_.Int(0)));
    numbers_.Reset();
    return numbers;
}

uint32_t ArchiveIndex::HighestNumber(std::string_view month) {
    uint32_t highest = 0;
    // max() over a month with no rows gives one NULL row; the header gives 0 for that case.
    if (highest_.Reset().Bind(1, month).Step() == SQLITE_ROW)
        highest = static_cast<uint32_t>(highest_.Int(0));
    highest_.Reset();
    return highest;
}

std::string ArchiveIndex::ThreadKeyFor(std::string_view month, uint32_t number,
                                       const DecodedMessage& message, int64_t date,
                                       const std::string& baseSubject, bool replied) {
    // In-Reply-To is tried first, then References from last to first, so the nearest indexed
    // ancestor gives the key.
    std::vector<std::string> parents;
    if (!message.inReplyTo.empty()) parents.push_back(message.inReplyTo);
    parents.insert(parents.end(), message.references.rbegin(), message.references.rend());
    for (const std::string& id : parents) {
        // A message that lists its own ID is not joined to itself.
        if (id.empty() || id == message.messageId) continue;
        std::string key;
        if (threadById_.Reset().Bind(1, id).Step() == SQLITE_ROW) key = threadById_.Text(0);
        threadById_.Reset();
        if (!key.empty()) return key;
    }
    // The subject is tried only for a message that looks like a reply (a reply prefix, or parent
    // IDs none of which are indexed). It then takes the earliest message with that base subject
    // within 90 days either side. For example, a date of 1,700,000,000 searches from 1,692,224,000
    // to 1,707,776,000.
    if ((replied || !parents.empty()) && !baseSubject.empty()) {
        std::string key;
        threadBySubject_.Reset()
            .Bind(1, baseSubject)
            .Bind(2, date - kSubjectWindowSeconds)
            .Bind(3, date + kSubjectWindowSeconds);
        if (threadBySubject_.Step() == SQLITE_ROW) key = threadBySubject_.Text(0);
        threadBySubject_.Reset();
        if (!key.empty()) return key;
    }
    // No message ID contains a blank: a key made of the place cannot be taken by one.
    return message.messageId.empty() ? " " + std::string(month) + "/" + std::to_string(number)
                                     : message.messageId;
}

bool ArchiveIndex::Add(std::string_view month, uint32_t number, const DecodedMessage& message,
                       int64_t kept, std::string& problem) {
    // Without a Date header the time the original was kept stands in, both for sorting and for the
    // subject window.
    int64_t date = message.hasDate ? message.date : kept;
    bool replied = false;
    std::string baseSubject = BaseSubject(message.subject, &replied);
    std::string key = ThreadKeyFor(month, number, message, date, baseSubject, replied);
    // OR IGNORE turns a second add of the same month and number into no change; that case is
    // caught just below.
    bool ok = insert_.Reset()
                  .Bind(1, month)
                  .Bind(2, static_cast<int64_t>(number))
                  .Bind(3, message.messageId)
                  .Bind(4, message.inReplyTo)
                  .Bind(5, JoinIds(message.references))
                  .Bind(6, message.subject)
                  .Bind(7, message.fromName)
                  .Bind(8, message.fromAddress)
                  .Bind(9, date)
                  .Bind(10, baseSubject)
                  .Bind(11, key)
                  .Run();
    if (!ok) {
        problem = "the message " + std::string(month) + "/" + std::to_string(number) +
                  " cannot be indexed (" + db_.Error() + ")";
        return false;
    }
    // Indexed meanwhile by another writer (the web server's refresh beside an import).
    if (sqlite3_changes(db_.get()) == 0) return true;
    // The new row's id becomes the FTS rowid, which is how Search maps a match back to its
    // summary.
    int64_t id = sqlite3_last_insert_rowid(db_.get());
    std::string body;
    // The text parts are joined with newlines and the whole is kept to kMaxIndexedText. For
    // example, with 1,048,570 bytes kept, the newline makes 1,048,571 and only 5 bytes of the next
    // part fit.
    for (const std::string& part : message.textParts) {
        if (body.size() >= kMaxIndexedText) break;
        if (!body.empty()) body += '\n';
        body.append(part, 0, kMaxIndexedText - std::min(body.size(), kMaxIndexedText));
    }
    ok = insertText_.Reset()
             .Bind(1, id)
             .Bind(2, message.subject)
             .Bind(3, message.fromName + " " + message.fromAddress)
             .Bind(4, body)
             .Run();
    if (!ok) {
        problem = "the text of " + std::string(month) + "/" + std::to_string(number) +
                  " cannot be indexed (" + db_.Error() + ")";
        return false;
    }
    // Replies that came first started threads of their own: they join this one.
    if (!message.messageId.empty()) {
        // Finds threads holding a direct reply (by In-Reply-To only) to this message under another
        // key. A reply R that came first got key "<r>"; when its parent arrives with key "<p>",
        // every row keyed "<r>" becomes "<p>". The keys are all gathered and orphans_ reset before
        // any UPDATE runs.
        std::vector<std::string> strays;
        orphans_.Reset().Bind(1, message.messageId).Bind(2, key);
        while (orphans_.Step() == SQLITE_ROW) strays.push_back(orphans_.Text(0));
        orphans_.Reset();
        for (const std::string& stray : strays) {
            if (!rethread_.Reset().Bind(1, key).Bind(2, stray).Run()) {
                problem = "a thread cannot be joined (" + db_.Error() + ")";
                return false;
            }
        }
    }
    return true;
}

int64_t ArchiveIndex::MonthStamp(std::string_view month) {
    int64_t stamp = -1;
    if (monthStamp_.Reset().Bind(1, month).Step() == SQLITE_ROW) stamp = monthStamp_.Int(0);
    monthStamp_.Reset();
    return stamp;
}

bool ArchiveIndex::SetMonthStamp(std::string_view month, int64_t stamp) {
    return setMonthStamp_.Reset().Bind(1, month).Bind(2, stamp).Run();
}

std::vector<MonthCount> ArchiveIndex::Months() {
    // "YYYY-MM" sorts as text in date order, so the newest month comes first.
    std::vector<MonthCount> months;
    months_.Reset();
    while (months_.Step() == SQLITE_ROW)
        months.push_back(MonthCount{months_.Text(0), static_cast<uint32_t>(months_.Int(1))});
    months_.Reset();
    return months;
}

std::vector<ArchivedSummary> ArchiveIndex::MonthByDate(std::string_view month) {
    std::vector<ArchivedSummary> list;
    byDate_.Reset().Bind(1, month);
    while (byDate_.Step() == SQLITE_ROW) list.push_back(ReadSummary(byDate_));
    byDate_.Reset();
    return list;
}

std::vector<ThreadRow> ArchiveIndex::MonthRows(std::string_view month) {
    std::vector<ThreadRow> rows;
    rows_.Reset().Bind(1, month);
    while (rows_.Step() == SQLITE_ROW) {
        ThreadRow row;
        row.summary = ReadSummary(rows_);
        row.inReplyTo = rows_.Text(7);
        row.references = SplitIds(rows_.Text(8));
        row.threadKey = rows_.Text(9);
        rows.push_back(std::move(row));
    }
    rows_.Reset();
    return rows;
}

std::optional<ArchivedSummary> ArchiveIndex::Summary(std::string_view month, uint32_t number) {
    std::optional<ArchivedSummary> found;
    if (summary_.Reset().Bind(1, month).Bind(2, static_cast<int64_t>(number)).Step() == SQLITE_ROW)
        found = ReadSummary(summary_);
    summary_.Reset();
    return found;
}

std::optional<ArchivedSummary> ArchiveIndex::SummaryById(int64_t id) {
    std::optional<ArchivedSummary> found;
    if (summaryById_.Reset().Bind(1, id).Step() == SQLITE_ROW) found = ReadSummary(summaryById_);
    summaryById_.Reset();
    return found;
}

std::vector<ArchivedSummary> ArchiveIndex::Latest(size_t count) {
    std::vector<ArchivedSummary> list;
    // The count is kept within INT32_MAX before it is bound as the LIMIT.
    latest_.Reset().Bind(1, static_cast<int64_t>(std::min<size_t>(count, INT32_MAX)));
    while (latest_.Step() == SQLITE_ROW) list.push_back(ReadSummary(latest_));
    latest_.Reset();
    return list;
}

SearchHits ArchiveIndex::Search(std::string_view query, size_t offset, size_t limit,
                                int64_t costSteps) {
    // Two passes, each with its own budget. The first counts every match and keeps the wanted
    // window in the order the scan yields it. The second ranks by bm25 with subject weighted 4,
    // sender 2 and body 1, in ascending order.
    SearchHits result;
    std::string expression;
    if (!MatchExpression(query, expression, result.problem)) return result;
    // offset + limit never passes 10,000. Offset 9,990 with limit 50 gives limit 10. Offset 12,000
    // becomes 10,000 with limit 0, so only the total is counted.
    if (offset >= kMaxSearchWindow) offset = kMaxSearchWindow;
    limit = std::min(limit, kMaxSearchWindow - offset);
    std::vector<int64_t> firstFound;  // in the index's order, if ranking costs too much
    {
        CostLimit cost(db_.get(), costSteps);
        Statement count(db_.get(), "SELECT rowid FROM texts WHERE texts MATCH ?");
        count.Bind(1, expression);
        int step;
        while ((step = count.Step()) == SQLITE_ROW) {
            // Only rows offset through offset+limit-1 of the scan are kept, but every match is
            // counted.
            if (result.total >= offset && firstFound.size() < limit)
                firstFound.push_back(count.Int(0));
            ++result.total;
        }
        // An interrupted count leaves total as only the matches seen so far.
        if (step == SQLITE_INTERRUPT) {
            result.truncated = true;
        } else if (step != SQLITE_DONE) {
            result.problem = "The search failed.";
            return result;
        }
    }
    std::vector<int64_t> ids;
    // Ranking is skipped when the count alone ran out of budget, since ranking must visit every
    // match too, or when no hits are wanted.
    if (!result.truncated && limit > 0) {
        CostLimit cost(db_.get(), costSteps);
        Statement ranked(db_.get(),
                         "SELECT rowid FROM texts WHERE texts MATCH ? "
                         "ORDER BY bm25(texts, 4.0, 2.0, 1.0) LIMIT ? OFFSET ?");
        ranked.Bind(1, expression)
            .Bind(2, static_cast<int64_t>(limit))
            .Bind(3, static_cast<int64_t>(offset));
        int step;
        while ((step = ranked.Step()) == SQLITE_ROW) ids.push_back(ranked.Int(0));
        if (step == SQLITE_INTERRUPT) result.truncated = true;
    }
    // When either pass ran out, the unranked window from the count stands in for ranked results.
    if (result.truncated) ids = firstFound;
    // A rowid whose messages row cannot be read gives no hit, so there may be fewer hits than ids.
    for (int64_t id : ids)
        if (std::optional<ArchivedSummary> summary = SummaryById(id))
            result.hits.push_back(std::move(*summary));
    return result;
}

}  // namespace vorna
