// The hand-off; see hand_off.h. A forward file becomes visible under its ".fwd" name only
// when it is complete and on disk, so the mail server never sends a truncated message.
#include "delivery/hand_off.h"

#include <algorithm>
#include <mutex>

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

DeliveryResult DeliverToSet(std::string_view sender, std::string_view messagePath,
                            const std::vector<std::string>& recipients, int logDetail,
                            const LogIdentity& identity) {
    PinnedSettings settings;  // every batch of one message goes the same way
    DeliveryResult total;
    // Nothing that is not one plain address reaches a forward file or an SMTP command.
    std::string envelope(sender);
    if (!envelope.empty() && !IsAcceptableAddress(envelope)) {
        LogLine(identity, "The envelope sender \"" + envelope.substr(0, kShownAddress) +
                              "\" is no plain address; the message goes out without one");
        envelope.clear();
    }
    std::vector<std::string> usable;
    usable.reserve(recipients.size());
    for (const std::string& recipient : recipients) {
        if (IsAcceptableAddress(recipient)) {
            usable.push_back(recipient);
            continue;
        }
        LogLine(identity, "The recipient \"" + recipient.substr(0, kShownAddress) +
                              "\" is no plain address and is left out");
        ++total.failures;
    }
    for (const AddressBatch& batch :
         CutBatches(usable, std::min(settings->batchLimit, kMaxBatchLimit))) {
        DeliveryResult one =
            SendBatch(*settings, envelope, messagePath, batch, logDetail, identity);
        total.delivered += one.delivered;
        total.failures += one.failures;
    }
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
        outcome.problem = "No forward file could be created in " + std::string(directory);
        return outcome;
    }
    auto fail = [&](std::string what) {
        outcome.problem =
            "Forward file " + tmpPath + " could not be completed (" + what + "); kept as it is";
        return outcome;
    };
    if (!out.WriteString(ForwardHeader(envelope, batch))) return fail("write failed");
    LineReader reader(message, kForwardCopyPiece);
    bool written = true;
    bool read = reader.CopyRest([&](std::string_view block) {
        written = out.WriteString(block);
        return written;
    });
    if (!written) return fail("write failed");
    if (!read) return fail("the message could not be read: " + reader.ErrorReason());
    if (!out.Sync()) return fail("flush to disk failed");
    if (!out.CloseChecked()) return fail("close failed");
    for (int i = 0; i < kForwardRenameTries && !outcome.handedOver; ++i)
        outcome.handedOver = FileMove(tmpPath, UniqueFileName(directory, ".fwd"));
    if (!outcome.handedOver) return fail("no free name");
    return outcome;
}

DeliveryResult SendBatch(const GlobalSettings& settings, std::string_view sender,
                         std::string_view messagePath, const AddressBatch& batch, int logDetail,
                         const LogIdentity& identity) {
    std::string envelope = sender.empty() ? "<>" : std::string(sender);
    DeliveryResult result;
    if (!settings.localMode) {
        std::shared_ptr<RemoteSender> remote = InstalledSender();
        if (remote) return remote->SendBatch(envelope, messagePath, batch, logDetail, identity);
        LogLine(identity, "No remote sender is installed; " + std::to_string(batch.size()) +
                              " recipient(s) not reached");
        result.failures = batch.size();
        return result;
    }

    ForwardOutcome outcome;
    FileHandle file = FileOpenExisting(messagePath, false);
    if (!file) {
        outcome.problem = "The message " + std::string(messagePath) + " cannot be read";
    } else {
        FdSource source(file.Descriptor());
        outcome = WriteForwardFile(settings.forwardDirectory, envelope, batch, source);
    }
    if (outcome.handedOver) {
        result.delivered = batch.size();
    } else {
        result.failures = batch.size();
        LogLine(identity, outcome.problem);
    }
    PulseForwardMail();
    return result;
}

}  // namespace vorna
