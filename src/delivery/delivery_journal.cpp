// The delivery journal; see delivery_journal.h.
#include "delivery/delivery_journal.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "delivery/unique_names.h"
#include "platform/line_reader.h"

namespace vorna {

namespace {

// Must be the exact first line. ParseJournal refuses any other text.
constexpr std::string_view kJournalTitle = "Vorna delivery journal 1";
constexpr size_t kCopyPiece = 65536;
// The delay after the n-th failed try. Example: RetryDelaySeconds(3) is 300, and from the sixth
// failure on it is kRetryHourly.
constexpr std::array<int64_t, 5> kRetrySteps{60, 120, 300, 600, 1800};
constexpr int64_t kRetryHourly = kLongestRetryDelaySeconds;

// Control bytes would end or split a journal line.
std::string OneLine(std::string_view text) {
    // The value is cut to kJournalLineLimit, and control bytes become '?', so a value can never
    // add or split journal lines.
    std::string out(text.substr(0, kJournalLineLimit));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

bool ParseNumber(std::string_view text, int64_t& value) {
    if (text.empty()) return false;
    // The whole text must parse. Blanks, a '+' or trailing characters fail, and so does a value
    // outside int64_t.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool ParseIndex(std::string_view text, size_t& value) {
    int64_t number = 0;
    if (!ParseNumber(text, number) || number < 0) return false;
    value = static_cast<size_t>(number);
    return true;
}

// "key value": the value after the key and one blank, or nullopt for another key.
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view key) {
    // Example: "created 5" with key "created" gives "5". "createdX" gives nullopt. A bare
    // "created" gives an empty view, which ParseNumber then refuses.
    if (line.size() < key.size() || line.substr(0, key.size()) != key) return std::nullopt;
    if (line.size() == key.size()) return std::string_view();
    if (line[key.size()] != ' ') return std::nullopt;
    return line.substr(key.size() + 1);
}

// Example: "0-2,5" marks 0, 1, 2 and 5. A malformed or out-of-range entry is skipped, and the
// entries after it still apply.
void MarkDone(std::string_view ranges, std::vector<bool>& done) {
    while (!ranges.empty()) {
        size_t comma = ranges.find(',');
        std::string_view range = ranges.substr(0, comma);
        ranges = comma == std::string_view::npos ? std::string_view() : ranges.substr(comma + 1);
        size_t dash = range.find('-');
        size_t first = 0;
        size_t last = 0;
        if (!ParseIndex(range.substr(0, dash), first)) continue;
        last = first;
        if (dash != std::string_view::npos && !ParseIndex(range.substr(dash + 1), last)) continue;
        // A position outside the recipients is a damaged line: it marks nobody.
        if (last < first || last >= done.size()) continue;
        for (size_t i = first; i <= last; ++i) done[i] = true;
    }
}

// The form is "at next problem". The problem is optional and may hold blanks: "100 160 no route"
// gives at 100, next 160, problem "no route".
std::optional<JournalTry> ParseTry(std::string_view rest) {
    JournalTry attempt;
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos || !ParseNumber(rest.substr(0, blank), attempt.at))
        return std::nullopt;
    rest = rest.substr(blank + 1);
    blank = rest.find(' ');
    if (!ParseNumber(rest.substr(0, blank), attempt.next)) return std::nullopt;
    if (blank != std::string_view::npos) attempt.problem = std::string(rest.substr(blank + 1));
    return attempt;
}

// Appends a backslash unless the path already ends in either separator. An empty directory stays
// empty.
std::string WithSeparator(std::string_view directory) {
    std::string out(directory);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    return out;
}

}  // namespace

size_t JournalState::Waiting() const {
    return static_cast<size_t>(std::count(done.begin(), done.end(), false));
}

std::vector<size_t> JournalState::WaitingIndices() const {
    std::vector<size_t> waiting;
    for (size_t i = 0; i < done.size(); ++i) {
        if (!done[i]) waiting.push_back(i);
    }
    return waiting;
}

// Zero failed tries means no delay.
int64_t RetryDelaySeconds(size_t failedTries) {
    if (failedTries == 0) return 0;
    return failedTries <= kRetrySteps.size() ? kRetrySteps[failedTries - 1] : kRetryHourly;
}

// A recipient's own sender overrides the head's. "<>" stands for the null reverse path and gives
// an empty view, and a missing or empty entry falls back to sender.
std::string_view JournalHead::SenderOf(size_t recipient) const {
    if (recipient >= senders.size() || senders[recipient].empty()) return sender;
    return senders[recipient] == "<>" ? std::string_view() : std::string_view(senders[recipient]);
}

namespace {

constexpr size_t kHeadPiece = 65536;

// The head in pieces of about kHeadPiece bytes, each given to take (false stops it): a
// list of 100,000 recipients is never held twice.
bool EmitJournalHead(const JournalHead& head, const std::function<bool(std::string&)>& take) {
    std::string text(kJournalTitle);
    text += "\ncreated " + std::to_string(head.created);
    text += "\nsender " + OneLine(head.sender);
    text += "\nlog " + OneLine(head.logName);
    text += "\ndetail " + std::to_string(head.logDetail);
    if (!head.source.empty()) text += "\nsource " + head.source;
    text += "\nrecipients " + std::to_string(head.recipients.size()) + "\n";
    for (size_t i = 0; i < head.recipients.size(); ++i) {
        text += head.recipients[i];
        if (i < head.senders.size() && !head.senders[i].empty()) {
            text += ' ';
            text += OneLine(head.senders[i]);
        }
        text += '\n';
        if (text.size() >= kHeadPiece) {
            if (!take(text)) return false;
            text.clear();
        }
    }
    if (!head.personalFields.empty()) {
        text += "personal " + std::to_string(head.personalFields.size()) + "\n";
        for (const std::string& field : head.personalFields) text += OneLine(field) + "\n";
        // Writes one value line per recipient, empty where personalValues is shorter, so the
        // parser can rely on the count.
        for (size_t i = 0; i < head.recipients.size(); ++i) {
            if (i < head.personalValues.size()) text += OneLine(head.personalValues[i]);
            text += '\n';
            if (text.size() >= kHeadPiece) {
                if (!take(text)) return false;
                text.clear();
            }
        }
    }
    text += "begin\n";
    return take(text);
}

}  // namespace

// The taker always accepts, so the ignored result is always true.
std::string JournalHeadText(const JournalHead& head) {
    std::string whole;
    (void)EmitJournalHead(head, [&whole](std::string& piece) {
        whole += piece;
        return true;
    });
    return whole;
}

// Example: {5, 1, 2, 3, 3} gives "done 1-3,5\n". Duplicates join a run because of the <= test. An
// empty set would give "done \n", which MarkDone reads as marking nobody.
std::string DoneLine(std::vector<size_t> indices) {
    std::sort(indices.begin(), indices.end());
    std::string line = "done ";
    for (size_t i = 0; i < indices.size();) {
        size_t j = i;
        while (j + 1 < indices.size() && indices[j + 1] <= indices[j] + 1) ++j;
        if (i > 0) line += ',';
        line += std::to_string(indices[i]);
        if (indices[j] != indices[i]) line += "-" + std::to_string(indices[j]);
        i = j + 1;
    }
    return line + "\n";
}

// Always ends the numbers with a blank. With an empty problem, ParseTry reads back an empty
// problem.
std::string TryLine(const JournalTry& attempt) {
    return "try " + std::to_string(attempt.at) + " " + std::to_string(attempt.next) + " " +
           OneLine(attempt.problem) + "\n";
}

std::optional<JournalState> ParseJournal(std::string_view text, size_t* wholeLength,
                                         std::string* problem) {
    // Everything after the last LF is ignored as a line cut off mid-write. wholeLength lets Open
    // truncate the file back to that point.
    size_t whole = text.rfind('\n');
    whole = whole == std::string_view::npos ? 0 : whole + 1;
    if (wholeLength != nullptr) *wholeLength = whole;
    text = text.substr(0, whole);
    auto fail = [&](std::string why) -> std::optional<JournalState> {
        if (problem != nullptr) *problem = std::move(why);
        return std::nullopt;
    };
    size_t at = 0;
    // text now ends in LF, so find never returns npos while at is inside it.
    auto nextLine = [&](std::string_view& line) {
        if (at >= text.size()) return false;
        size_t end = text.find('\n', at);
        line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };

    JournalState state;
    JournalHead& head = state.head;
    std::string_view line;
    if (!nextLine(line) || line != kJournalTitle) return fail("not a delivery journal");
    int64_t number = 0;
    std::optional<std::string_view> value;
    if (!nextLine(line) || !(value = ValueOf(line, "created")) || !ParseNumber(*value, number))
        return fail("no creation time");
    head.created = number;
    if (!nextLine(line) || !(value = ValueOf(line, "sender"))) return fail("no sender line");
    head.sender = std::string(*value);
    if (!nextLine(line) || !(value = ValueOf(line, "log"))) return fail("no log line");
    head.logName = std::string(*value);
    if (!nextLine(line) || !(value = ValueOf(line, "detail")) || !ParseNumber(*value, number))
        return fail("no log detail");
    // Out-of-range detail levels are clamped to 0..3 instead of refused.
    head.logDetail = static_cast<int>(std::clamp<int64_t>(number, 0, 3));
    if (!nextLine(line)) return fail("no recipients line");
    // A source line is optional and is accepted only right after detail.
    if ((value = ValueOf(line, "source"))) {
        head.source = std::string(*value);
        if (!nextLine(line)) return fail("no recipients line");
    }
    size_t count = 0;
    if (!(value = ValueOf(line, "recipients")) || !ParseIndex(*value, count) ||
        count > kJournalRecipientLimit)
        return fail("no recipient count");
    // Each recipient takes a line: a damaged count must not reserve more than the text holds.
    head.recipients.reserve(std::min(count, text.size() / 2));
    for (size_t i = 0; i < count; ++i) {
        if (!nextLine(line)) return fail("fewer recipients than announced");
        // An address holds no blank: what follows one is the recipient's own sender.
        size_t blank = line.find(' ');
        head.recipients.emplace_back(line.substr(0, blank));
        if (blank == std::string_view::npos) continue;
        head.senders.resize(count);
        head.senders[i] = std::string(line.substr(blank + 1));
    }
    if (!nextLine(line)) return fail("the head does not end");
    // The personal block is optional. Its field count must be 1 to kJournalPersonalFieldLimit, and
    // it must have exactly one value line per recipient.
    if ((value = ValueOf(line, "personal"))) {
        size_t fields = 0;
        if (!ParseIndex(*value, fields) || fields == 0 || fields > kJournalPersonalFieldLimit)
            return fail("no count of personal fields");
        for (size_t i = 0; i < fields; ++i) {
            if (!nextLine(line)) return fail("fewer personal fields than announced");
            head.personalFields.emplace_back(line);
        }
        head.personalValues.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            if (!nextLine(line)) return fail("fewer personal values than recipients");
            head.personalValues.emplace_back(line);
        }
        if (!nextLine(line)) return fail("the head does not end");
    }
    if (line != "begin") return fail("the head does not end");
    state.done.assign(count, false);
    // Progress lines are applied in order. Repeating a done or claimed line changes nothing, and
    // an unparsable try line is dropped.
    while (nextLine(line)) {
        if ((value = ValueOf(line, "done"))) {
            MarkDone(*value, state.done);
        } else if ((value = ValueOf(line, "try"))) {
            if (auto attempt = ParseTry(*value)) state.tries.push_back(std::move(*attempt));
        } else if (line == "claimed") {
            state.sourceClaimed = true;
        }
        // Anything else is a damaged line; what it would have said is done again.
    }
    return state;
}

// ---- the entry on disk ----

std::string DeliveryJournal::MessagePath() const {
    return directory_ + stem_ + std::string(kQueuedMessageExtension);
}

std::string DeliveryJournal::JournalPath() const {
    return directory_ + stem_ + std::string(kJournalExtension);
}

// Copies the message, with leadingFields first, to a uniquely named file and syncs it. Then it
// writes the head as a draft, syncs that, calls beforeVisible with the stem, renames the draft to
// the journal name and syncs the directory. The journal name therefore appears only after its
// message copy is on disk.
std::optional<DeliveryJournal> DeliveryJournal::Create(
    std::string_view directory, std::string_view messagePath, JournalHead head,
    const std::function<void(const std::string&)>& beforeVisible, std::string& problem,
    std::string_view leadingFields) {
    DeliveryJournal journal;
    journal.directory_ = WithSeparator(directory);
    // A failed MakeDirectory is still accepted if the directory exists by the time of the recheck.
    if (!DirectoryExists(journal.directory_) && !MakeDirectory(journal.directory_) &&
        !DirectoryExists(journal.directory_)) {
        problem = "The delivery queue " + journal.directory_ + " cannot be created";
        return std::nullopt;
    }
    std::string copyPath;
    FileHandle copy = CreateUniqueFile(journal.directory_, kQueuedMessageExtension, copyPath);
    if (!copy) {
        problem = "No file can be created in the delivery queue " + PosixPath(journal.directory_) +
                  ": " + LastSystemErrorText();
        return std::nullopt;
    }
    // The stem is the unique file name without its extension. It names both the copy and the
    // journal.
    journal.stem_ = std::string(BaseName(copyPath));
    journal.stem_.resize(journal.stem_.size() - kQueuedMessageExtension.size());
    // Every failure after the copy exists removes the draft and the copy.
    auto fail = [&](std::string why) -> std::optional<DeliveryJournal> {
        copy.Close();
        FileDelete(journal.directory_ + journal.stem_ + std::string(kJournalDraftExtension));
        FileDelete(copyPath);
        problem = "The message could not be put into the delivery queue (" + why + ")";
        return std::nullopt;
    };
    {
        FileHandle source = FileOpenExisting(messagePath, false);
        if (!source) return fail(std::string(messagePath) + " cannot be read");
        if (!leadingFields.empty() && !copy.WriteString(leadingFields))
            return fail("write failed: " + copy.LastErrorText());
        FdSource bytes(source.Descriptor());
        std::string readError;
        CopyFault fault = CopyToFile(bytes, copy, kCopyPiece, readError);
        if (fault == CopyFault::kWrite) return fail("write failed: " + copy.LastErrorText());
        if (fault == CopyFault::kRead) return fail("read failed: " + readError);
    }
    if (!copy.Sync() || !copy.CloseChecked())
        return fail("flush to disk failed: " + copy.LastErrorText());

    // The source is written without OneLine. A value that OneLine would change, by length or
    // control bytes, is dropped instead.
    if (!head.source.empty() && OneLine(head.source) != head.source) head.source.clear();
    std::string draft = journal.directory_ + journal.stem_ + std::string(kJournalDraftExtension);
    {
        bool taken = false;
        FileHandle out = FileCreateNewChecked(draft, taken);
        if (!out) return fail("the journal cannot be created: " + LastSystemErrorText());
        bool written =
            EmitJournalHead(head, [&out](std::string& piece) { return out.WriteString(piece); });
        if (!written || !out.Sync() || !out.CloseChecked())
            return fail("the journal cannot be written: " + out.LastErrorText());
    }
    if (beforeVisible) beforeVisible(journal.stem_);
    if (!FileMove(draft, journal.JournalPath())) return fail("the journal cannot be renamed");
    // If the directory cannot be synced, the journal just renamed is deleted, and fail then
    // deletes the copy.
    if (!SyncDirectory(journal.directory_)) {
        FileDelete(journal.JournalPath());
        return fail("the queue directory cannot be flushed");
    }
    journal.file_ = FileOpenExisting(journal.JournalPath(), true);
    if (!journal.file_ || !journal.file_.SeekToEnd()) {
        FileDelete(journal.JournalPath());
        return fail("the journal cannot be reopened");
    }
    journal.state_.head = std::move(head);
    journal.state_.done.assign(journal.state_.head.recipients.size(), false);
    return journal;
}

// damaged is set when the entry itself is broken: the journal does not parse, the copy is missing,
// or the journal or copy is not a plain file. It stays false when a file merely cannot be opened
// or read.
std::optional<DeliveryJournal> DeliveryJournal::Open(std::string_view directory,
                                                     std::string_view stem, std::string& problem,
                                                     bool* damaged) {
    if (damaged != nullptr) *damaged = false;
    DeliveryJournal journal;
    journal.directory_ = WithSeparator(directory);
    journal.stem_ = std::string(stem);
    // Only regular files: a FIFO planted in the queue would hang every reader.
    journal.file_ = FileOpenRegular(journal.JournalPath(), true);
    if (!journal.file_) {
        problem = "The journal " + journal.JournalPath() + " cannot be opened";
        if (damaged != nullptr)
            *damaged = FileExists(journal.JournalPath()) && !IsPlainFile(journal.JournalPath());
        return std::nullopt;
    }
    std::string text;
    if (!ReadWholeRegularFile(journal.JournalPath(), text)) {
        problem = "The journal " + journal.JournalPath() + " cannot be read";
        return std::nullopt;
    }
    size_t whole = 0;
    std::string why;
    std::optional<JournalState> state = ParseJournal(text, &whole, &why);
    if (!state) {
        problem = "The journal " + journal.JournalPath() + " is damaged: " + why;
        if (damaged != nullptr) *damaged = true;
        return std::nullopt;
    }
    if (!FileExists(journal.MessagePath())) {
        problem = "The journal " + journal.JournalPath() + " has lost its message copy";
        if (damaged != nullptr) *damaged = true;
        return std::nullopt;
    }
    if (!FileOpenRegular(journal.MessagePath(), false)) {
        problem = "The message copy " + journal.MessagePath() + " is no regular file";
        if (damaged != nullptr) *damaged = !IsPlainFile(journal.MessagePath());
        return std::nullopt;
    }
    // A cut-off last line would glue itself to the next one appended.
    if (whole != text.size() && !journal.file_.Truncate(whole)) {
        problem = "The journal " + journal.JournalPath() + " cannot be repaired";
        return std::nullopt;
    }
    if (!journal.file_.SeekToEnd()) {
        problem = "The journal " + journal.JournalPath() + " cannot be appended to";
        return std::nullopt;
    }
    journal.state_ = std::move(*state);
    return journal;
}

// Each record is synced before this returns true. A missing file_ makes every record fail.
bool DeliveryJournal::Append(const std::string& line) {
    return file_ && file_.WriteString(line) && file_.Sync();
}

// Memory is updated even when the append fails. Out-of-range indices are still written but mark
// nobody in memory or on reload.
bool DeliveryJournal::RecordDone(const std::vector<size_t>& indices) {
    if (indices.empty()) return true;
    bool ok = Append(DoneLine(indices));
    for (size_t i : indices) {
        if (i < state_.done.size()) state_.done[i] = true;
    }
    return ok;
}

bool DeliveryJournal::RecordTry(const JournalTry& attempt) {
    state_.tries.push_back(attempt);
    return Append(TryLine(attempt));
}

bool DeliveryJournal::RecordSourceClaimed() {
    state_.sourceClaimed = true;
    return Append("claimed\n");
}

// The journal is deleted before the copy, so a stop in between leaves a copy without a journal,
// never a journal whose copy is gone.
void DeliveryJournal::Remove() {
    file_.Close();
    FileDelete(JournalPath());
    FileDelete(MessagePath());
}

}  // namespace vorna
