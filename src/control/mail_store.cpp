// Mail store access and hand-off; see mail_store.h. A forward file is written as ".tmp"
// and becomes visible under its ".fwd" name only when complete.
#include "control/mail_store.h"

#include <mutex>

#include "control/unique_names.h"
#include "platform/files.h"
#include "platform/named_event.h"
#include "transport/smtp_client.h"

namespace vorna {

namespace {

// The mode and both paths are guarded by mutex; the named event has its own eventMutex, so pulsing
// never holds the lock the mode getters take. A process that never calls SetLocalDelivery stays in
// remote mode, with empty paths.
struct DeliveryState {
    std::mutex mutex;
    bool remote = true;
    std::string mailboxRoot;
    std::string forwardDirectory;
    std::mutex eventMutex;
    NamedEvent forwardMail;
};

DeliveryState& State() {
    static DeliveryState* state = new DeliveryState;  // used by tasks up to the process end
    return *state;
}

// The event is opened or created on the first pulse and kept open afterwards; a failed open is
// ignored here and tried again on the next pulse.
void PulseForwardMail() {
    DeliveryState& s = State();
    std::lock_guard<std::mutex> hold(s.eventMutex);
    if (!s.forwardMail.IsOpen()) (void)s.forwardMail.OpenOrCreate(kEventForwardMail);
    s.forwardMail.Pulse();
}

// A backslash is appended unless the text is empty or already ends in either separator: "D:\mail"
// becomes "D:\mail\", "D:\mail/" is kept, and "" stays "".
std::string WithSeparator(std::string_view directory) {
    std::string out(directory);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    return out;
}

}  // namespace

// With mailRoot "D:\mail" and domain "ex.org" the mailboxes lie under "D:\mail\ex.org\" while
// forward files go to "D:\mail\forward\". The forward directory never includes the domain.
void SetLocalDelivery(std::string_view mailRoot, std::string_view domain) {
    DeliveryState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.remote = false;
    std::string root = WithSeparator(mailRoot);
    s.mailboxRoot = domain.empty() ? root : root + std::string(domain) + "\\";
    s.forwardDirectory = root + "forward\\";
}

// Only the forward directory is cleared; the mailbox root keeps whatever local mode last set.
void SetRemoteDelivery() {
    DeliveryState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.remote = true;
    s.forwardDirectory.clear();
}

bool RemoteDelivery() {
    DeliveryState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.remote;
}

std::string ForwardDirectory() {
    DeliveryState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.forwardDirectory;
}

std::string MailboxRoot() {
    DeliveryState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.mailboxRoot;
}

// ---- mailboxes ----

std::unique_ptr<Mailbox> OpenMailbox(std::string_view account) {
    auto mailbox = std::make_unique<Mailbox>();
    mailbox->account_ = std::string(account);
    // The directory is cut to kMailPathLimit characters, so a longer path also loses its trailing
    // separator and the "*.MSG" pattern built from it.
    mailbox->directory_ = (MailboxRoot() + std::string(account) + "\\").substr(0, kMailPathLimit);
    return mailbox;
}

void LoginMailbox(Mailbox& mailbox, std::string_view loginName, std::string_view password) {
    mailbox.loginName_ = std::string(loginName);
    mailbox.password_ = std::string(password);
}

void CloseMailbox(std::unique_ptr<Mailbox>& mailbox) {
    mailbox.reset();
}

// Every non-directory entry matching "*.MSG" is queued in the order the directory search returns
// it. In remote mode nothing is queued.
void Mailbox::Refill() {
    if (RemoteDelivery()) return;  // the POP3 client fetches in remote mode
    DirSearch search;
    for (bool more = search.First(directory_ + "*.MSG", false, false); more; more = search.Next()) {
        if (search.Entry().isDirectory) continue;
        // Refilled only when empty, so no path can already be pending.
        pending_.push_back(directory_ + search.Entry().name);
    }
}

std::string Mailbox::NextMessage(const LogIdentity& identity) {
    (void)identity;
    if (pending_.empty()) Refill();
    return pending_.empty() ? std::string() : pending_.front();
}

void Mailbox::DeleteMessage(const LogIdentity& identity) {
    (void)identity;
    // With nothing pending this does nothing; it never refills, so it acts only on a path
    // NextMessage has already returned.
    if (pending_.empty()) return;
    FileDelete(pending_.front());
    pending_.pop_front();
}

// ---- hand-off ----

DeliveryResult DeliverToSet(std::string_view sender, std::string_view messagePath,
                            bool receiversOnly, MemberSet& members, int logDetail,
                            const LogIdentity& identity) {
    // Batches are sent until the set hands back an empty one. A failed batch only adds to
    // failures; later batches are still sent.
    DeliveryResult total;
    for (auto batch = members.FirstBatch(receiversOnly); !batch->IsEmpty();
         batch = members.NextBatch(receiversOnly)) {
        DeliveryResult one =
            SendBatch(sender, messagePath, receiversOnly, *batch, logDetail, identity);
        total.delivered += one.delivered;
        total.failures += one.failures;
    }
    return total;
}

DeliveryResult SendBatch(std::string_view sender, std::string_view messagePath, bool receiversOnly,
                         MemberSet& batch, int logDetail, const LogIdentity& identity) {
    // An empty sender becomes the null reverse path "<>".
    std::string envelope = sender.empty() ? "<>" : std::string(sender);
    if (RemoteDelivery())
        return SendViaSMTP(envelope, messagePath, receiversOnly, batch, logDetail, identity);

    DeliveryResult result;
    std::string directory = ForwardDirectory();
    std::string tmpPath;
    FileHandle out = CreateUniqueFile(directory, ".tmp", tmpPath);
    // The header is "V000" and five zero bytes, then a flag byte (0 for "<>", else 1), the
    // envelope sender, and the recipients in parentheses, separated by commas. For sender a@x with
    // recipients b and c this gives "V000", five zeros, 1, "a@x(b,c)". The message bytes follow
    // unchanged.
    std::string header("V000\0\0\0\0\0", 9);
    header += envelope == "<>" ? '\0' : '\1';
    header += envelope;
    header += '(';
    size_t count = 0;
    std::string address;
    for (bool more = batch.FirstAddress(receiversOnly, address); more;
         more = batch.NextAddress(receiversOnly, address)) {
        if (count > 0) header += ',';
        header += address;
        ++count;
    }
    header += ')';
    bool written = out && out.WriteString(header);
    FileHandle message = FileOpenExisting(messagePath, false);
    if (!message) written = false;
    char piece[kForwardCopyPiece];
    // The copy runs in kForwardCopyPiece-byte pieces until a read returns 0 or a write fails.
    for (size_t n; written && (n = message.ReadBlock(piece, sizeof piece)) > 0;)
        written = out.WriteBlock(piece, n);
    // The file is closed before it is moved, so the ".fwd" name only ever shows a finished file.
    out.Close();

    bool renamed = false;
    if (written) {
        // Each try asks for a fresh unique ".fwd" name, up to kForwardRenameTries times, so a name
        // taken in between only costs one more try.
        for (int i = 0; i < kForwardRenameTries && !renamed; ++i)
            renamed = FileMove(tmpPath, UniqueFileName(directory, ".fwd"));
    }
    // The batch counts as a whole: every recipient is either delivered or failed.
    if (renamed) {
        result.delivered = count;
    } else {
        result.failures = count;
        // The ".tmp" file stays for the operator: the mail server ignores it.
        if (!tmpPath.empty() && FileExists(tmpPath)) {
            LogLine(identity, "Forward file " + tmpPath + " could not be completed; kept as it is");
        } else {
            LogLine(identity, "No forward file could be created in " + directory);
        }
    }
    // The mail server is signalled after failures as well.
    PulseForwardMail();
    return result;
}

}  // namespace vorna
