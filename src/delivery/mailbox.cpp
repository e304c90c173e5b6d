// Mail store access; see mailbox.h.
#include "delivery/mailbox.h"

#include <mutex>

#include "platform/files.h"
#include "settings/global_settings.h"

namespace vorna {

// The setting is read again on each call, so a change to localMode takes effect at the next
// Refill.
bool RemoteDelivery() {
    return !CurrentSettings()->localMode;
}

// OpenMailbox appends the account name straight after this value, so the root is expected to end
// with its separator.
std::string MailboxRoot() {
    return CurrentSettings()->mailboxRoot;
}

namespace {

// Guards remoteFactory: InstallRemoteMailboxes replaces it while Refill may be calling it from
// another thread.
std::mutex factoryMutex;
RemoteMailboxFactory remoteFactory;

}  // namespace

void InstallRemoteMailboxes(RemoteMailboxFactory factory) {
    std::lock_guard<std::mutex> hold(factoryMutex);
    remoteFactory = std::move(factory);
}

// ---- mailboxes ----

Mailbox::~Mailbox() = default;

std::unique_ptr<Mailbox> OpenMailbox(std::string_view account) {
    auto mailbox = std::make_unique<Mailbox>();
    mailbox->account_ = std::string(account);
    // Root, account and a trailing backslash, cut to at most kMailPathLimit characters.
    mailbox->directory_ = (MailboxRoot() + std::string(account) + "\\").substr(0, kMailPathLimit);
    return mailbox;
}

void LoginMailbox(Mailbox& mailbox, std::string_view loginName, std::string_view password) {
    mailbox.loginName_ = std::string(loginName);
    mailbox.password_ = std::string(password);
    mailbox.remote_.reset();  // the next fetch logs in afresh
}

void CloseMailbox(std::unique_ptr<Mailbox>& mailbox) {
    mailbox.reset();
}

// In remote mode this adds nothing to pending_. It only makes the remote source once, from the
// installed factory, and leaves remote_ null when none is installed. NextMessage then fetches from
// that source. In local mode it lists every non-directory *.MSG entry.
void Mailbox::Refill(const LogIdentity& identity) {
    if (RemoteDelivery()) {
        if (!remote_) {
            std::lock_guard<std::mutex> hold(factoryMutex);
            if (remoteFactory) remote_ = remoteFactory(loginName_, password_);
        }
        return;
    }
    DirSearch search;
    for (bool more = search.First(directory_ + "*.MSG", false, false); more; more = search.Next()) {
        if (search.Entry().isDirectory) continue;
        // Refilled only when empty, so no path can already be pending.
        pending_.push_back(directory_ + search.Entry().name);
    }
    // A directory that cannot be read is no empty one: said once, and again when it is
    // mended or fails anew another way.
    std::string failure = search.ErrorText();
    // readFailure_ starts empty, so a readable directory logs nothing. For example, "" then
    // "access denied" logs "cannot be read". A second "access denied" stays silent. A later ""
    // logs "can be read again".
    if (failure != readFailure_) {
        LogLine(identity, failure.empty() ? "The mailbox directory " + PosixPath(directory_) +
                                                " can be read again"
                                          : "The mailbox directory " + PosixPath(directory_) +
                                                " cannot be read: " + failure + "; its mail waits");
        readFailure_ = failure;
    }
}

std::string Mailbox::NextMessage(const LogIdentity& identity) {
    if (pending_.empty()) Refill(identity);
    // Remote mail is asked for only when the local refill found nothing, and only one message per
    // call.
    if (pending_.empty() && remote_) {
        std::string fetched = remote_->FetchNext(identity);
        if (!fetched.empty()) pending_.push_back(fetched);
    }
    // The head stays in place until DeleteMessage, so repeated calls return the same path.
    return pending_.empty() ? std::string() : pending_.front();
}

void Mailbox::DeleteMessage(const LogIdentity& identity) {
    if (pending_.empty()) return;
    // The server copy is deleted first. A refusal is only logged: the local file is still removed
    // and the entry popped.
    if (remote_ && !remote_->DeleteFetched(identity))
        LogLine(identity, "The POP3 server kept a processed message; it comes again");
    FileDelete(pending_.front());
    pending_.pop_front();
}

}  // namespace vorna
