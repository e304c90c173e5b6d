// The hand-off; see hand_off.h. A forward file becomes visible under its ".fwd" name only
// when it is complete and on disk, so the mail server never sends a truncated message.
#include "delivery/hand_off.h"

#include <algorithm>
#include <mutex>

#include "delivery/delivery_queue.h"
#include "delivery/unique_names.h"
#include "platform/files.h"
#include "platform/named_event.h"
#include "text/address_check.h"

namespace vorna {

namespace {

constexpr size_t kShownAddress = 80;  // of a refused address, in the log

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
    if (!s.forwardMail.IsOpen()) (void)s.forwardMail.OpenOrCreate(kEventForwardMail);
    s.forwardMail.Pulse();
}

std::shared_ptr<RemoteSender> InstalledSender() {
    HandOffState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.remoteSender;
}

std::string ForwardHeader(std::string_view envelope, const AddressBatch& batch) {
    std::string header("V000\0\0\0\0\0", 9);
    header += envelope == "<>" ? '\0' : '\1';
    header += envelope;
    header += '(';
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) header += ',';
        header += batch[i];
    }
    header += ')';
    return header;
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

uint32_t BatchLimit() {
    return std::min(CurrentSettings()->batchLimit, kMaxBatchLimit);
}

std::vector<AddressBatch> CutBatches(const std::vector<std::string>& recipients, uint32_t limit) {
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
    outcome.fates.assign(count, fate);
    outcome.problem = std::move(problem);
    return outcome;
}

DeliveryResult DeliverToSet(std::string_view sender, std::string_view messagePath,
                            const std::vector<std::string>& recipients, int logDetail,
                            const LogIdentity& identity, std::string_view claimedSource) {
    PinnedSettings settings;  // every batch of one message goes the same way
    // Nothing that is not one plain address reaches a forward file or an SMTP command; the
    // null sender, as envelope sender only, is "<>" or empty.
    std::string envelope(sender == "<>" ? std::string_view() : sender);
    if (!envelope.empty() && !IsAcceptableAddress(envelope)) {
        LogLine(identity, "The envelope sender \"" + envelope.substr(0, kShownAddress) +
                              "\" is no plain address; the message goes out without one");
        envelope.clear();
    }
    size_t unusable = 0;
    std::vector<std::string> usable;
    usable.reserve(recipients.size());
    for (const std::string& recipient : recipients) {
        if (IsAcceptableAddress(recipient)) {
            usable.push_back(recipient);
            continue;
        }
        LogLine(identity, "The recipient \"" + recipient.substr(0, kShownAddress) +
                              "\" is no plain address and is left out");
        ++unusable;
    }
    DeliveryResult total;
    if (!usable.empty())
        total = DeliverThroughQueue(*settings, envelope, messagePath, usable, logDetail, identity,
                                    claimedSource);
    total.failures += unusable;
    return total;
}

ForwardOutcome WriteForwardFile(std::string_view directory, std::string_view envelope,
                                const AddressBatch& batch, ByteSource& message) {
    ForwardOutcome outcome;
    // The layout has no escaping: one unchecked address could add recipients.
    bool plain = envelope == "<>" || IsAcceptableAddress(envelope);
    for (const std::string& recipient : batch) plain = plain && IsAcceptableAddress(recipient);
    if (!plain) {
        outcome.problem = "A forward file was refused: an address in it is no plain address";
        return outcome;
    }
    std::string tmpPath;
    FileHandle out = CreateUniqueFile(directory, ".tmp", tmpPath);
    if (!out) {
        outcome.problem = "No forward file could be created in " + PosixPath(directory) + ": " +
                          LastSystemErrorText();
        return outcome;
    }
    // The message waits in the delivery queue; a part-written file would only fill the
    // disk further at every retry.
    auto fail = [&](std::string what) {
        outcome.problem =
            "Forward file " + PosixPath(tmpPath) + " could not be completed (" + what + ")";
        out.Close();
        FileDelete(tmpPath);
        return outcome;
    };
    if (!out.WriteString(ForwardHeader(envelope, batch)))
        return fail("write failed: " + out.LastErrorText());
    std::string readError;
    CopyFault fault = CopyToFile(message, out, kForwardCopyPiece, readError);
    if (fault == CopyFault::kWrite) return fail("write failed: " + out.LastErrorText());
    if (fault == CopyFault::kRead) return fail("the message could not be read: " + readError);
    if (!out.Sync()) return fail("flush to disk failed: " + out.LastErrorText());
    if (!out.CloseChecked()) return fail("close failed: " + out.LastErrorText());
    std::string finalPath;
    for (int i = 0; i < kForwardRenameTries && !outcome.handedOver; ++i) {
        finalPath = UniqueFileName(directory, ".fwd");
        outcome.handedOver = FileMove(tmpPath, finalPath);
    }
    if (!outcome.handedOver) return fail("no free name");
    // The journal records the batch as handed over next: the new name must survive a crash.
    // When it may not, the file is taken back and the batch waits; a file the mail server
    // has taken already is handed over.
    if (!SyncDirectory(directory)) {
        std::string why = LastSystemErrorText();
        if (FileMove(finalPath, tmpPath)) {
            outcome.handedOver = false;
            return fail("the directory could not be flushed: " + why);
        }
    }
    return outcome;
}

BatchOutcome SendBatch(const GlobalSettings& settings, std::string_view sender,
                       std::string_view messagePath, const AddressBatch& batch, int logDetail,
                       const LogIdentity& identity) {
    std::string envelope = sender.empty() ? "<>" : std::string(sender);
    if (!settings.localMode) {
        std::shared_ptr<RemoteSender> remote = InstalledSender();
        if (remote) return remote->SendBatch(envelope, messagePath, batch, logDetail, identity);
        std::string problem = "no remote sender is installed";
        LogLine(identity, "No remote sender is installed; " + std::to_string(batch.size()) +
                              " recipient(s) wait");
        return AllRecipients(batch.size(), RecipientFate::kWaiting, problem);
    }

    ForwardOutcome outcome;
    FileHandle file = FileOpenExisting(messagePath, false);
    if (!file) {
        outcome.problem = "The message " + std::string(messagePath) + " cannot be read";
    } else {
        FdSource source(file.Descriptor());
        outcome = WriteForwardFile(settings.forwardDirectory, envelope, batch, source);
    }
    PulseForwardMail();
    if (outcome.handedOver) return AllRecipients(batch.size(), RecipientFate::kDelivered);
    // A forward file that cannot be written now (a full disk, a missing directory) may be
    // written later: the recipients wait.
    LogLine(identity, outcome.problem);
    return AllRecipients(batch.size(), RecipientFate::kWaiting, outcome.problem);
}

}  // namespace vorna
