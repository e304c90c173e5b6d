// Mail store access; see mailbox.h.
#include "delivery/mailbox.h"

#include <mutex>

#include "delivery/hand_off.h"
#include "platform/files.h"

namespace vorna {

namespace {

struct DeliveryState {
    std::mutex mutex;
    bool remote = true;
    std::string mailboxRoot;
};

DeliveryState& State() {
    static DeliveryState* state = new DeliveryState;  // used by tasks up to the process end
    return *state;
}

std::string WithSeparator(std::string_view directory) {
    std::string out(directory);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    return out;
}

}  // namespace

void SetLocalDelivery(std::string_view mailRoot, std::string_view domain) {
    DeliveryState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.remote = false;
    std::string root = WithSeparator(mailRoot);
    s.mailboxRoot = domain.empty() ? root : root + std::string(domain) + "\\";
    SetLocalHandOff(root + "forward\\");
}

void SetRemoteDelivery() {
    DeliveryState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.remote = true;
    SetRemoteHandOff();
}

bool RemoteDelivery() {
    DeliveryState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.remote;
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
