// The hand-off; see hand_off.h. A forward file becomes visible under its ".fwd" name only
// when it is complete and on disk, so the mail server never sends a truncated message.
#include "delivery/hand_off.h"

#include <algorithm>
#include <mutex>

#include "delivery/delivery_queue.h"
#include "delivery/forward_file.h"
#include "delivery/unique_names.h"
#include "platform/files.h"
#include "platform/named_event.h"
#include "text/address_check.h"

namespace vorna {

namespace {

// Takes outgoing mail from callers into the delivery queue and sends the queued batches either as
// forward files for the companion mail server or through the installed remote sender.
// DeliverToEnvelopes checks the envelope, recipients and personal fields, drops what is unusable
// and hands the rest to DeliverThroughQueue. SendBatches picks local or remote mode from the
// settings it is given. A forward file is drafted under a ".tmp" name, flushed, renamed to ".fwd"
// and the directory flushed, then the FORWARDMAIL event is pulsed. The remote sender and the event
// are process-wide, each under its own mutex.
constexpr size_t kShownAddress = 80;  // of a refused address, in the log

// Two mutexes, so reading or installing the remote sender never waits on opening or pulsing the
// event.
struct HandOffState {
    std::mutex mutex;
    std::shared_ptr<RemoteSender> remoteSender;
    std::mutex eventMutex;
    NamedEvent forwardMail;
};

HandOffState& State() {
    static HandOffState* state = new HandOffState;  // used by tasks up to the process end
    return *state;
}

void PulseForwardMail() {
    HandOffState& s = State();
    std::lock_guard<std::mutex> hold(s.eventMutex);
    // Without UseForwardMailEvent the event is opened or created on the first pulse and kept for
    // later ones; the open's result is discarded.
    if (!s.forwardMail.IsOpen()) (void)s.forwardMail.OpenOrCreate(kEventForwardMail);
    s.forwardMail.Pulse();
}

std::shared_ptr<RemoteSender> InstalledSender() {
    HandOffState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    // The pointer is copied under the lock, so a sender replaced meanwhile stays alive until the
    // caller's send ends.
    return s.remoteSender;
}

}  // namespace

void UseForwardMailEvent(NamedEvent event) {
    HandOffState& s = State();
    std::lock_guard<std::mutex> hold(s.eventMutex);
    s.forwardMail = std::move(event);
}

void InstallRemoteSender(std::shared_ptr<RemoteSender> sender) {
    HandOffState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.remoteSender = std::move(sender);
}

std::string ForwardDirectory() {
    return CurrentSettings()->forwardDirectory;
}

uint32_t BatchLimitOf(const GlobalSettings& settings) {
    // Settings may ask for more than kMaxBatchLimit; the smaller value wins.
    return std::min(settings.batchLimit, kMaxBatchLimit);
}

uint32_t BatchLimit() {
    return BatchLimitOf(*CurrentSettings());
}

std::vector<AddressBatch> CutBatches(const std::vector<std::string>& recipients, uint32_t limit) {
    // A limit of 0 is taken as 1. Five recipients with limit 2 give batches of 2, 2 and 1; no
    // recipients give no batch.
    size_t size = std::max<uint32_t>(limit, 1);
    std::vector<AddressBatch> batches;
    for (size_t i = 0; i < recipients.size(); i += size) {
        size_t end = std::min(recipients.size(), i + size);
        batches.emplace_back(recipients.begin() + i, recipients.begin() + end);
    }
    return batches;
}

size_t BatchOutcome::Count(RecipientFate fate) const {
    return static_cast<size_t>(std::count(fates.begin(), fates.end(), fate));
}

BatchOutcome AllRecipients(size_t count, RecipientFate fate, std::string problem) {
    BatchOutcome outcome;
    // One fate per recipient; replies stays empty.
    outcome.fates.assign(count, fate);
    outcome.problem = std::move(problem);
    return outcome;
}

namespace {

// Nothing that is not one plain address reaches a forward file or an SMTP command; the
// null sender, as envelope sender only, is "<>" or empty. What is refused goes out with the
// null sender.
std::string CheckedEnvelope(std::string_view sender, const LogIdentity& identity) {
    // The null sender comes back empty; SendBatches writes an empty envelope as "<>".
    std::string envelope(sender == "<>" ? std::string_view() : sender);
    if (!envelope.empty() && !IsAcceptableAddress(envelope)) {
        // Only the first 80 characters of the refused address are logged.
        LogLine(identity, "The envelope sender \"" + envelope.substr(0, kShownAddress) +
                              "\" is no plain address; the message goes out without one");
        envelope.clear();
    }
    return envelope;
}

}  // namespace

std::string PersonalBlock(const std::vector<std::string>& fields, std::string_view value) {
    // An empty value means no personal fields for that recipient. Only the first mark in a field
    // is replaced: fields {"X-Key: {personal}"} with value "ab" give "X-Key: ab\r\n".
    if (value.empty()) return {};
    std::string block;
    for (const std::string& field : fields) {
        size_t mark = field.find(kPersonalMark);
        if (mark == std::string::npos) {
            block += field;
        } else {
            block.append(field, 0, mark);
            block += value;
            block.append(field, mark + kPersonalMark.size());
        }
        block += "\r\n";
    }
    return block;
}

std::string PersonalFieldsProblem(const PersonalFields& personal, size_t recipients) {
    // Without fields, any values are ignored.
    if (personal.Empty()) return {};
    // Values pair with recipients by position; DeliverToEnvelopes relies on this count to move
    // values along with their recipients.
    if (personal.values.size() != recipients) return "not one value for each recipient";
    for (const std::string& field : personal.fields) {
        size_t colon = field.find(':');
        // A colon at 0 would leave the field without a name.
        if (field.size() > kPersonalFieldLimit || colon == std::string::npos || colon == 0)
            return "a field is no header field";
        // One journal line each: no control character, not even a tab.
        for (unsigned char c : field)
            if (c < 0x20 || c == 0x7F) return "a field holds a control character";
        for (unsigned char c : field.substr(0, colon))
            if (c <= 0x20 || c >= 0x7F) return "a field's name holds a character no name may";
    }
    for (const std::string& value : personal.values) {
        if (value.size() > kPersonalValueLimit) return "a value is too long";
        // Empty values pass; PersonalBlock turns them into no fields.
        for (char c : value)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.' || c == '~'))
                return "a value holds a character a link may not";
    }
    return {};
}

DeliveryResult DeliverToSet(std::string_view sender, std::string_view messagePath,
                            std::vector<std::string> recipients, int logDetail,
                            const LogIdentity& identity, std::string_view claimedSource) {
    // The same path, with no senders of their own and no personal fields.
    return DeliverToEnvelopes(sender, messagePath, std::move(recipients), {}, logDetail, identity,
                              claimedSource);
}

DeliveryResult DeliverToEnvelopes(std::string_view sender, std::string_view messagePath,
                                  std::vector<std::string> recipients,
                                  const std::vector<std::string>& senders, int logDetail,
                                  const LogIdentity& identity, std::string_view claimedSource,
                                  PersonalFields personal) {
    SettingsSnapshot settings = CurrentSettings();  // every batch of one message goes one way
    std::string envelope = CheckedEnvelope(sender, identity);
    // Faulty personal fields are dropped as a whole; the message still goes out without them.
    if (std::string why = PersonalFieldsProblem(personal, recipients.size()); !why.empty()) {
        LogLine(identity, "The header fields of each recipient's own are left out (" + why + ")");
        personal = {};
    }
    // The usable ones are kept in place: a list of 100,000 is not copied.
    size_t kept = 0;
    std::vector<std::string> keptSenders;
    bool ownSenders = false;
    // Recipients, values and senders are compacted in one pass, keeping positions aligned;
    // keptSenders gets one entry per kept recipient whenever senders is not empty. Recipients {a,
    // bad, c} with senders {"", x, y} keep {a, c} with keptSenders {"", y}.
    for (size_t i = 0; i < recipients.size(); ++i) {
        if (!IsAcceptableAddress(recipients[i])) {
            LogLine(identity, "The recipient \"" + recipients[i].substr(0, kShownAddress) +
                                  "\" is no plain address and is left out");
            continue;
        }
        if (kept != i) {
            recipients[kept] = std::move(recipients[i]);
            if (!personal.Empty()) personal.values[kept] = std::move(personal.values[i]);
        }
        ++kept;
        if (senders.empty()) continue;
        std::string own;
        if (i < senders.size() && !senders[i].empty()) {
            own = CheckedEnvelope(senders[i], identity);
            // A null or refused sender of its own becomes "<>", since an empty entry would mean
            // the common envelope.
            if (own.empty()) own = "<>";
            // A sender equal to the common envelope needs no transaction of its own.
            if (own == envelope) own.clear();
        }
        ownSenders = ownSenders || !own.empty();
        keptSenders.push_back(std::move(own));
    }
    size_t unusable = recipients.size() - kept;
    recipients.resize(kept);
    if (!personal.Empty()) personal.values.resize(kept);
    // With no kept recipient having a sender of its own, the list is dropped and all go with the
    // common envelope.
    if (!ownSenders) keptSenders.clear();
    DeliveryResult total;
    // With no usable recipient nothing is queued and the default result stands: taken, nothing
    // delivered.
    if (!recipients.empty())
        total = DeliverThroughQueue(settings, envelope, messagePath, std::move(recipients),
                                    std::move(keptSenders), logDetail, identity, claimedSource,
                                    std::move(personal));
    // Refused addresses are added as failures to whatever the queue reports.
    total.failures += unusable;
    return total;
}

namespace {

// A forward file written under a ".tmp" name, not yet visible to the mail server.
struct ForwardDraft {
    std::string tmpPath;  // empty when nothing is left on disk
    std::string problem;
};

// Every check comes before the file is created, so a refused batch leaves nothing on disk. On
// success the draft holds the closed ".tmp" path and no problem. flush syncs this one file;
// WriteForwardFiles passes false and flushes the file system once for all drafts.
ForwardDraft DraftForwardFile(std::string_view directory, std::string_view envelope,
                              const AddressBatch& batch, ByteSource& message, bool flush,
                              const std::vector<std::string>& blocks) {
    ForwardDraft draft;
    // The layout has no escaping: one unchecked address could add recipients.
    bool plain = envelope == "<>" || IsAcceptableAddress(envelope);
    for (const std::string& recipient : batch) plain = plain && IsAcceptableAddress(recipient);
    if (!plain) {
        draft.problem = "A forward file was refused: an address in it is no plain address";
        return draft;
    }
    // Blocks go one per recipient and within the bounds ParseForwardHeader enforces, so the
    // companion can read what is written here.
    bool blocksFit = blocks.empty() ||
                     (blocks.size() == batch.size() && batch.size() <= kForwardBlockRecipientCount);
    for (const std::string& block : blocks)
        blocksFit = blocksFit && block.size() <= kForwardBlockLimit && IsHeaderBlock(block);
    if (!blocksFit) {
        draft.problem = "A forward file was refused: a recipient's own header fields do not fit";
        return draft;
    }
    std::string tmpPath;
    // CreateUniqueFile puts the chosen name into tmpPath.
    FileHandle out = CreateUniqueFile(directory, ".tmp", tmpPath);
    if (!out) {
        draft.problem = "No forward file could be created in " + PosixPath(directory) + ": " +
                        LastSystemErrorText();
        return draft;
    }
    // The message waits in the delivery queue; a part-written file would only fill the
    // disk further at every retry.
    auto fail = [&](std::string what) {
        // The lambda returns a copy of draft with the problem set and tmpPath still empty.
        draft.problem =
            "Forward file " + PosixPath(tmpPath) + " could not be completed (" + what + ")";
        out.Close();
        FileDelete(tmpPath);
        return draft;
    };
    if (!out.WriteString(ForwardHeaderBytes(envelope, batch, blocks)))
        return fail("write failed: " + out.LastErrorText());
    std::string readError;
    // Read and write faults are told apart so the problem names the right side.
    CopyFault fault = CopyToFile(message, out, kForwardCopyPiece, readError);
    if (fault == CopyFault::kWrite) return fail("write failed: " + out.LastErrorText());
    if (fault == CopyFault::kRead) return fail("the message could not be read: " + readError);
    if (flush && !out.Sync()) return fail("flush to disk failed: " + out.LastErrorText());
    if (!out.CloseChecked()) return fail("close failed: " + out.LastErrorText());
    // tmpPath is set only here, once the file is complete and closed.
    draft.tmpPath = std::move(tmpPath);
    return draft;
}

// Renames the flushed drafts to ".fwd" names and flushes the directory once. The journal
// records the batches as handed over next: the new names must survive a crash. When they
// may not, the files are taken back and the batches wait; a file the mail server has
// taken already is handed over.
std::vector<ForwardOutcome> PublishForwardFiles(std::string_view directory,
                                                std::vector<ForwardDraft>& drafts) {
    std::vector<ForwardOutcome> outcomes(drafts.size());
    // Holds the last name tried for each draft; the rollback below moves files back from it.
    std::vector<std::string> published(drafts.size());
    for (size_t i = 0; i < drafts.size(); ++i) {
        ForwardDraft& draft = drafts[i];
        // A failed draft keeps its own problem and is skipped.
        outcomes[i].problem = draft.problem;
        if (draft.tmpPath.empty()) continue;
        // A fresh unique name on each try, up to kForwardRenameTries; the loop ends at the first
        // rename that succeeds.
        for (int n = 0; n < kForwardRenameTries && !outcomes[i].handedOver; ++n) {
            published[i] = UniqueFileName(directory, ".fwd");
            outcomes[i].handedOver = FileMoveExact(draft.tmpPath, published[i]);
        }
        if (!outcomes[i].handedOver) {
            outcomes[i].problem = "Forward file " + PosixPath(draft.tmpPath) +
                                  " could not be completed (no free name)";
            // No ".tmp" file is left behind for a draft that found no free name.
            FileDelete(draft.tmpPath);
        }
    }
    bool any = std::any_of(outcomes.begin(), outcomes.end(),
                           [](const ForwardOutcome& o) { return o.handedOver; });
    // With no file renamed there is nothing to flush; after a successful directory flush every
    // rename stands.
    if (!any || SyncDirectory(directory)) return outcomes;
    std::string why = LastSystemErrorText();
    for (size_t i = 0; i < drafts.size(); ++i) {
        // Files moved back to their ".tmp" names are deleted and their batches wait.
        if (!outcomes[i].handedOver || !FileMoveExact(published[i], drafts[i].tmpPath)) continue;
        outcomes[i].handedOver = false;
        outcomes[i].problem =
            "Forward file " + PosixPath(drafts[i].tmpPath) +
            " could not be completed (the directory could not be flushed: " + why + ")";
        FileDelete(drafts[i].tmpPath);
    }
    return outcomes;
}

}  // namespace

ForwardOutcome WriteForwardFile(std::string_view directory, std::string_view envelope,
                                const AddressBatch& batch, ByteSource& message,
                                const std::vector<std::string>& blocks) {
    // Flushed per file here, since no common flush follows.
    std::vector<ForwardDraft> drafts{
        DraftForwardFile(directory, envelope, batch, message, true, blocks)};
    // One draft in, so the first outcome is its own.
    return PublishForwardFiles(directory, drafts).front();
}

std::vector<ForwardOutcome> WriteForwardFiles(std::string_view directory,
                                              const std::vector<std::string>& envelopes,
                                              const std::vector<AddressBatch>& batches,
                                              std::string_view messagePath,
                                              const RecipientBlocks& blocks) {
    // A batch past the end of blocks gets this empty list, so its file stays "V000".
    static const std::vector<std::string> kNoBlocks;
    std::vector<ForwardDraft> drafts;
    drafts.reserve(batches.size());
    // Opened once; each file copies it from its start.
    FileHandle file = FileOpenExisting(messagePath, false);
    for (size_t b = 0; b < batches.size(); ++b) {
        // One handle for every batch, rewound so each file gets the whole message; if it cannot be
        // opened or rewound, this batch fails and the loop stops.
        if (!file || !file.Rewind()) {
            drafts.push_back({{}, "The message " + std::string(messagePath) + " cannot be read"});
            break;
        }
        // A batch past the envelopes goes with the null sender.
        std::string_view envelope = b < envelopes.size() ? envelopes[b] : std::string_view("<>");
        FdSource source(file.Descriptor());
        drafts.push_back(DraftForwardFile(directory, envelope, batches[b], source, false,
                                          b < blocks.size() ? blocks[b] : kNoBlocks));
        // A full disk or a missing directory fails the rest alike.
        if (drafts.back().tmpPath.empty()) break;
    }
    std::string lastProblem = drafts.empty() ? std::string() : drafts.back().problem;
    // Pads the drafts to one per batch; after a complete loop nothing is added. With four batches
    // and the second failing, the third and fourth get the second's problem.
    drafts.resize(batches.size(), ForwardDraft{{}, lastProblem});
    // One flush for all of them.
    bool written = std::any_of(drafts.begin(), drafts.end(),
                               [](const ForwardDraft& d) { return !d.tmpPath.empty(); });
    // After a failed flush any file may be missing from disk, so every draft is deleted and its
    // batch waits.
    if (written && !SyncFileSystemOf(directory)) {
        std::string why = LastSystemErrorText();
        for (ForwardDraft& draft : drafts) {
            if (draft.tmpPath.empty()) continue;
            draft.problem = "Forward file " + PosixPath(draft.tmpPath) +
                            " could not be completed (flush to disk failed: " + why + ")";
            FileDelete(draft.tmpPath);
            draft.tmpPath.clear();
        }
    }
    return PublishForwardFiles(directory, drafts);
}

namespace {

// One transaction of the installed remote sender.
BatchOutcome SendRemoteBatch(const DeliveryContext& context, std::string_view envelope,
                             std::string_view messagePath, const AddressBatch& batch,
                             std::string_view leading) {
    std::shared_ptr<RemoteSender> remote = InstalledSender();
    if (remote) return remote->SendBatch(context, envelope, messagePath, batch, leading);
    LogLine(context.identity, "No remote sender is installed; " + std::to_string(batch.size()) +
                                  " recipient(s) wait");
    // Every recipient of the batch waits, with no reply.
    return AllRecipients(batch.size(), RecipientFate::kWaiting, "no remote sender is installed");
}

}  // namespace

std::vector<BatchOutcome> SendBatches(const DeliveryContext& context,
                                      const std::vector<std::string>& senders,
                                      std::string_view messagePath,
                                      const std::vector<AddressBatch>& batches,
                                      const RecipientBlocks& blocks) {
    const GlobalSettings& settings = context.settings;
    const LogIdentity& identity = context.identity;
    std::vector<BatchOutcome> outcomes;
    outcomes.reserve(batches.size());
    std::vector<std::string> envelopes;
    for (size_t b = 0; b < batches.size(); ++b) {
        // A batch past senders, or with an empty sender, goes with "<>".
        std::string_view sender = b < senders.size() ? std::string_view(senders[b]) : "";
        envelopes.push_back(sender.empty() ? "<>" : std::string(sender));
    }
    // Remote mode: one transaction per batch, or one per recipient where the batch has blocks.
    if (!settings.localMode) {
        for (size_t b = 0; b < batches.size(); ++b) {
            // A recipient's own header needs a transaction of its own.
            bool own = b < blocks.size() && !blocks[b].empty();
            if (!own) {
                outcomes.push_back(
                    SendRemoteBatch(context, envelopes[b], messagePath, batches[b], {}));
                continue;
            }
            BatchOutcome joined;
            // Each recipient goes alone with its block as leading bytes, none when past its block
            // list. The first fate and reply are taken, or waiting with no reply when the sender
            // gave none.
            for (size_t k = 0; k < batches[b].size(); ++k) {
                BatchOutcome one =
                    SendRemoteBatch(context, envelopes[b], messagePath, {batches[b][k]},
                                    k < blocks[b].size() ? std::string_view(blocks[b][k]) : "");
                joined.fates.push_back(one.fates.empty() ? RecipientFate::kWaiting
                                                         : one.fates.front());
                joined.replies.push_back(one.replies.empty() ? std::string() : one.replies.front());
                // problem keeps the reason of the last recipient not delivered.
                if (joined.fates.back() == RecipientFate::kDelivered) continue;
                joined.problem = one.problem;
                // No reply of the server's own for it (no connection, a refused sender): the
                // rest would fare alike and wait for the next try.
                if (joined.fates.back() == RecipientFate::kWaiting && joined.replies.back().empty())
                    break;
            }
            // Recipients not tried after a break wait with no reply: three recipients where the
            // second waits without a reply give delivered, waiting, waiting.
            joined.fates.resize(batches[b].size(), RecipientFate::kWaiting);
            joined.replies.resize(batches[b].size());
            outcomes.push_back(std::move(joined));
        }
        return outcomes;
    }
    // Local mode: all forward files of the call are written and published together.
    std::vector<ForwardOutcome> written =
        WriteForwardFiles(settings.forwardDirectory, envelopes, batches, messagePath, blocks);
    // One pulse per call, whether or not any file was handed over.
    PulseForwardMail();
    bool logged = false;
    for (size_t i = 0; i < batches.size(); ++i) {
        if (written[i].handedOver) {
            // A published file counts as delivered for every recipient in it.
            outcomes.push_back(AllRecipients(batches[i].size(), RecipientFate::kDelivered));
            continue;
        }
        // A forward file that cannot be written now (a full disk, a missing directory) may
        // be written later: the recipients wait. One reason is logged for them all.
        if (!logged) LogLine(identity, written[i].problem);
        logged = true;
        outcomes.push_back(
            AllRecipients(batches[i].size(), RecipientFate::kWaiting, written[i].problem));
    }
    return outcomes;
}

}  // namespace vorna
