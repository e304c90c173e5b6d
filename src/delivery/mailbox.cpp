// Mail store access; see mailbox.h.
#include "delivery/mailbox.h"

#include "platform/files.h"
#include "settings/global_settings.h"

namespace vorna {

bool RemoteDelivery() {
    return !CurrentSettings()->localMode;
}

std::string MailboxRoot() {
    return CurrentSettings()->mailboxRoot;
}

// ---- mailboxes ----

std::unique_ptr<Mailbox> OpenMailbox(std::string_view account) {
    auto mailbox = std::make_unique<Mailbox>();
    mailbox->account_ = std::string(account);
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
    if (pending_.empty()) return;
    FileDelete(pending_.front());
    pending_.pop_front();
}

}  // namespace vorna
