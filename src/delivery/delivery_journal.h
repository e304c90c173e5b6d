// One message in the delivery queue: its copy ("<stem>.msg") and its journal ("<stem>.jnl")
// side by side in the queue directory. The journal's head names the envelope sender and
// the recipients as they were when the message was taken; below it, one line appended and
// flushed per step, stand the recipients done (handed over, or refused for good), each
// failed try with the time of the next, and whether the source file was deleted. Only
// whole lines count, so a crash in the middle of an append loses nothing but that line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace vorna {

inline constexpr std::string_view kJournalExtension = ".jnl";
inline constexpr std::string_view kQueuedMessageExtension = ".msg";
inline constexpr std::string_view kJournalDraftExtension = ".new";  // before it is complete
inline constexpr std::string_view kJournalBadExtension = ".bad";    // kept for the operator
inline constexpr size_t kJournalLineLimit = 1024;
inline constexpr size_t kJournalRecipientLimit = 10000000;
inline constexpr size_t kJournalPersonalFieldLimit = 16;

struct JournalTry {
    int64_t at = 0;    // seconds since the epoch
    int64_t next = 0;  // when the next try is due
    std::string problem;
};

struct JournalHead {
    std::string sender;  // the envelope; empty for "<>"
    std::string logName;
    int logDetail = 1;
    int64_t created = 0;
    std::string source;  // deleted once the entry is safe; empty: none
    std::vector<std::string> recipients;
    // The envelope sender of each recipient where it is not sender ("<>": the null one);
    // empty, or an empty entry: sender. Stored beside the recipient ("<address> <sender>").
    std::vector<std::string> senders;
    // Header fields of each recipient's own (hand_off.h, PersonalFields): the fields, and
    // each recipient's value by position. Stored after the recipients ("personal N", the
    // fields, then a value a line); a journal from before them has none.
    std::vector<std::string> personalFields;
    std::vector<std::string> personalValues;

    // The envelope sender of the recipient at this position; empty for the null sender.
    std::string_view SenderOf(size_t recipient) const;
};

struct JournalState {
    JournalHead head;
    std::vector<bool> done;  // by recipient
    bool sourceClaimed = false;
    std::vector<JournalTry> tries;

    size_t Waiting() const;
    std::vector<size_t> WaitingIndices() const;
};

// Reads a journal's text. Lines after the last line end are ignored (an append cut short);
// *wholeLength receives the length of the part that counts. Nullopt when the head is not
// complete and well formed; problem says why.
std::optional<JournalState> ParseJournal(std::string_view text, size_t* wholeLength,
                                         std::string* problem);
// The head as the journal's first lines.
std::string JournalHeadText(const JournalHead& head);
// "done 0-49,52" for the given recipient positions (in any order).
std::string DoneLine(std::vector<size_t> indices);
std::string TryLine(const JournalTry& attempt);

class DeliveryJournal {
  public:
    // Copies the message into directory under a new unique stem, after the header fields of
    // leadingFields (the hand-off's completion and signatures), and writes the journal;
    // both are flushed to disk and their names made durable before it returns. The stem
    // is known to beforeVisible before the journal appears under its final name.
    static std::optional<DeliveryJournal> Create(
        std::string_view directory, std::string_view messagePath, JournalHead head,
        const std::function<void(const std::string&)>& beforeVisible, std::string& problem,
        std::string_view leadingFields = {});
    // Opens an existing entry for resuming; a cut-off last line is dropped from the file.
    // *damaged tells a journal that can never be resumed (its head is broken or its copy is
    // gone) from one that cannot be opened or read just now.
    static std::optional<DeliveryJournal> Open(std::string_view directory, std::string_view stem,
                                               std::string& problem, bool* damaged = nullptr);

    const std::string& Stem() const { return stem_; }
    const JournalState& State() const { return state_; }
    std::string MessagePath() const;
    std::string JournalPath() const;

    // Each appends one line and flushes it; false when that failed.
    [[nodiscard]] bool RecordDone(const std::vector<size_t>& indices);
    [[nodiscard]] bool RecordTry(const JournalTry& attempt);
    [[nodiscard]] bool RecordSourceClaimed();
    // The journal first, then the copy: a copy without a journal is a finished entry.
    void Remove();

  private:
    DeliveryJournal() = default;
    bool Append(const std::string& line);

    std::string directory_;  // with its trailing separator
    std::string stem_;
    JournalState state_;
    FileHandle file_;  // the journal, open for appending
};

// The seconds until the try after the given number of failed ones: 1, 2, 5, 10 and 30
// minutes, then every hour (the longest step).
inline constexpr int64_t kLongestRetryDelaySeconds = 3600;
int64_t RetryDelaySeconds(size_t failedTries);

}  // namespace vorna
