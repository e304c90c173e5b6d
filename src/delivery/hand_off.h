// The single exit for outgoing mail. Recipients come as plain addresses; the message and
// its recipients first go into the delivery queue (delivery_queue.h), then are cut into
// batches of BatchLimit: in local mode each batch becomes a forward file for the companion
// mail server, in remote mode one transaction of the installed remote sender (SMTP).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_reader.h"
#include "platform/log.h"
#include "platform/named_event.h"
#include "settings/global_settings.h"

namespace vorna {

inline constexpr int kForwardRenameTries = 100;
inline constexpr size_t kForwardCopyPiece = 32768;

using AddressBatch = std::vector<std::string>;

struct DeliveryResult {
    size_t delivered = 0;  // recipients the message was handed over for
    size_t failures = 0;   // recipients given up: no plain address, or refused for good
    size_t waiting = 0;    // recipients in the delivery queue (DeliverToSet: all it took)
    // The message is safe in the queue (or needed none): the caller may delete its source.
    // False when the queue entry could not be written; then nothing was sent.
    bool taken = true;
};

// What became of each recipient of a batch. A temporary failure (no connection, a 4xx
// reply, a forward file that could not be written) leaves the recipient waiting.
enum class RecipientFate : uint8_t { kWaiting, kDelivered, kRefused };
struct BatchOutcome {
    std::vector<RecipientFate> fates;  // by position in the batch
    std::string problem;               // the last reason for a wait or refusal; for the queue
    // By position, when the sender has them: the server's reply that refused or deferred
    // that recipient (its own RCPT reply, or that of MAIL or DATA); empty when none did.
    std::vector<std::string> replies;
    size_t Count(RecipientFate fate) const;
};
BatchOutcome AllRecipients(size_t count, RecipientFate fate, std::string problem = {});

// What a send works with, handed down instead of read from globals: the settings snapshot
// that one delivery round of a message keeps throughout, its log identity and detail.
struct DeliveryContext {
    const GlobalSettings& settings;
    const LogIdentity& identity;
    int logDetail = 1;
};

// Sends one batch in remote mode. Implemented by the transport, installed at start.
class RemoteSender {
  public:
    virtual ~RemoteSender() = default;
    // leading: header bytes sent before the message file's (each field ending CR LF).
    virtual BatchOutcome SendBatch(const DeliveryContext& context, std::string_view sender,
                                   std::string_view messagePath, const AddressBatch& batch,
                                   std::string_view leading) = 0;
};
void InstallRemoteSender(std::shared_ptr<RemoteSender> sender);
// The FORWARDMAIL event as the daemon opened it at its start, kept for every pulse (else
// it is opened at the first pulse).
void UseForwardMailEvent(NamedEvent event);

// From the settings snapshot: the forward directory of local mode and the recipients per
// batch (BatchLimit; 0 sends one per batch).
std::string ForwardDirectory();
uint32_t BatchLimit();
uint32_t BatchLimitOf(const GlobalSettings& settings);

// The recipients in batches of at most limit (at least one each).
std::vector<AddressBatch> CutBatches(const std::vector<std::string>& recipients, uint32_t limit);

// Header fields that differ by recipient (a keyed link of each member's own): the same
// fields for every recipient, each one line without its end, in which kPersonalMark
// stands for the recipient's value (URL-safe characters only). They go before the
// message's own header, for each recipient alone, and a DKIM signature is made for each.
// A recipient with an empty value gets none of them.
inline constexpr std::string_view kPersonalMark = "{personal}";
inline constexpr size_t kPersonalFieldLimit = 1000;  // characters of one field
inline constexpr size_t kPersonalValueLimit = 512;   // characters of one value
struct PersonalFields {
    std::vector<std::string> fields;
    std::vector<std::string> values;  // by recipient
    bool Empty() const { return fields.empty(); }
};
// The fields with the value in, each ending CR LF; empty for an empty value.
std::string PersonalBlock(const std::vector<std::string>& fields, std::string_view value);
// Why the fields or a value cannot go into a header (empty when they can).
std::string PersonalFieldsProblem(const PersonalFields& personal, size_t recipients);

// Sends the message file to the recipients, batch by batch. An empty sender (or "<>") is
// sent as the null sender "<>".
// The message is copied into the delivery queue with its recipients, so a crash or a
// temporary failure loses nobody, and the call returns: the delivery workers send it, never
// the caller's task. A non-empty claimedSource (the mailbox file the message came from) is
// deleted as soon as the queue entry is safe on disk, so that after a crash the message is
// resumed, not taken again.
DeliveryResult DeliverToSet(std::string_view sender, std::string_view messagePath,
                            std::vector<std::string> recipients, int logDetail,
                            const LogIdentity& identity, std::string_view claimedSource = {});
// As DeliverToSet, where some recipients have an envelope sender of their own (a return
// path per recipient): senders by recipient, an empty entry (or none) for sender. Each
// envelope goes in transactions (forward files) of its own; the journal keeps them.
// With personal fields (values by recipient), each recipient goes in a transaction of its
// own (remote mode) or with its own block in the forward file (local mode).
DeliveryResult DeliverToEnvelopes(std::string_view sender, std::string_view messagePath,
                                  std::vector<std::string> recipients,
                                  const std::vector<std::string>& senders, int logDetail,
                                  const LogIdentity& identity, std::string_view claimedSource = {},
                                  PersonalFields personal = {});

// Several batches of one message, each with its envelope sender (by batch; empty: "<>").
// In local mode their forward files are written together (WriteForwardFiles); in remote
// mode each batch is one transaction.
// blocks (by batch, then recipient; empty: none): header bytes of each recipient's own, put
// before the message for that recipient alone. In remote mode a batch with blocks holds one
// recipient.
using RecipientBlocks = std::vector<std::vector<std::string>>;
std::vector<BatchOutcome> SendBatches(const DeliveryContext& context,
                                      const std::vector<std::string>& senders,
                                      std::string_view messagePath,
                                      const std::vector<AddressBatch>& batches,
                                      const RecipientBlocks& blocks = {});

// Writes a forward file for the batch into the directory: the header and the message's
// bytes into a ".tmp" file, every write and read checked, flushed to disk and closed, then
// renamed to a unique ".fwd" name, and the directory flushed. On any failure no ".fwd"
// appears, the ".tmp" file is removed and problem says why.
struct ForwardOutcome {
    bool handedOver = false;
    std::string problem;
};
ForwardOutcome WriteForwardFile(std::string_view directory, std::string_view envelope,
                                const AddressBatch& batch, ByteSource& message,
                                const std::vector<std::string>& blocks = {});
// As WriteForwardFile for each batch with its envelope (by batch), flushed together: every file
// written, one flush of the file system, then the renames and one flush of the directory. After the
// first file that cannot be written the rest are not tried and share its problem.
std::vector<ForwardOutcome> WriteForwardFiles(std::string_view directory,
                                              const std::vector<std::string>& envelopes,
                                              const std::vector<AddressBatch>& batches,
                                              std::string_view messagePath,
                                              const RecipientBlocks& blocks = {});

}  // namespace vorna
