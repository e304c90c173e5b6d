// Mail store access; see mailbox.h.
#include "intake/mailbox.h"

#include <ctime>
#include <mutex>

#include "platform/files.h"
#include "settings/global_settings.h"

namespace vorna {

bool RemoteDelivery() {
    return !CurrentSettings()->localMode;
}

std::string MailboxRoot() {
    return CurrentSettings()->mailboxRoot;
}

namespace {

std::mutex factoryMutex;
RemoteMailboxFactory remoteFactory;

constexpr size_t kLoggedIdLimit = 200;

// A Message-ID as the log shows it: outside input, so no control character and no
// endless line.
std::string LoggedMessageId(const MessageKey& key) {
    if (key.messageId.empty())
        return "a message without Message-ID (header digest " + key.digest.substr(0, 16) + ")";
    std::string shown = key.messageId.substr(0, kLoggedIdLimit);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return shown;
}

std::string TakenDate(int64_t seconds) {
    char text[32];
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return std::to_string(seconds);
    return text;
}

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

// A folder that cannot be read is no empty one: said once, and again when it is mended or
// fails anew another way.
void Mailbox::SayReadFailure(const LogIdentity& identity, const std::string& failure,
                             const std::string& directory) {
    if (failure == readFailure_) return;
    LogLine(identity, failure.empty()
                          ? "The mailbox directory " + PosixPath(directory) + " can be read again"
                          : "The mailbox directory " + PosixPath(directory) +
                                " cannot be read: " + failure + "; its mail waits");
    readFailure_ = failure;
}

void Mailbox::Refill(const LogIdentity& identity) {
    if (RemoteDelivery()) {
        RefillFromSpool(identity);
        return;
    }
    DirSearch search;
    for (bool more = search.First(directory_ + "*.MSG", false, false); more; more = search.Next()) {
        if (search.Entry().isDirectory) continue;
        // Refilled only when empty, so no path can already be pending.
        pending_.push_back(directory_ + search.Entry().name);
    }
    SayReadFailure(identity, search.ErrorText(), directory_);
}

// Spooled messages first, and the server only when none is left: a message is fetched
// once and then taken from the disk, whatever happens to the session or the daemon.
void Mailbox::RefillFromSpool(const LogIdentity& identity) {
    if (!spool_) {
        std::string directory = IntakeDirectory(account_);
        if (directory.empty()) {
            SayReadFailure(identity, "the account name cannot be a folder of the intake spool",
                           std::string(kIntakeRoot) + "?");
            return;
        }
        spool_ = std::make_unique<IntakeSpool>(directory);
        std::string problem;
        if (spool_->Prepare(problem)) (void)spool_->RemoveParts();
    }
    std::string problem;
    if (!spool_->Prepare(problem)) {
        SayReadFailure(identity, problem, spool_->Directory());
        return;
    }
    std::string failure;
    std::vector<std::string> waiting = spool_->Waiting(failure);
    if (waiting.empty() && failure.empty()) {
        if (!remote_) {
            std::lock_guard<std::mutex> hold(factoryMutex);
            if (remoteFactory) remote_ = remoteFactory(loginName_, password_);
        }
        if (remote_ && remote_->FetchInto(*spool_, kSpoolFetchLimit, identity) > 0)
            waiting = spool_->Waiting(failure);
    }
    SayReadFailure(identity, failure, spool_->Directory());
    pending_.assign(waiting.begin(), waiting.end());
}

Mailbox::HeadCheck Mailbox::CheckHead(const LogIdentity& identity) {
    const std::string& path = pending_.front();
    if (!taken_) {
        std::string directory = IntakeDirectory(account_);
        if (directory.empty()) return HeadCheck::kTake;  // said at the spool in remote mode
        std::string problem;
        if (!IntakeSpool(directory).Prepare(problem))
            LogLine(identity, "The record of taken messages cannot be kept: " + problem);
        taken_ = std::make_unique<TakenRecord>(directory + kTakenRecordName);
        taken_->Load(static_cast<int64_t>(std::time(nullptr)), problem);
        if (!problem.empty()) LogLine(identity, problem);
    }
    MessageKey key = ReadMessageKey(path);
    if (key.digest.empty()) return HeadCheck::kTake;  // unreadable: the list says so itself
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    const TakenEntry* entry = taken_->Find(key.digest, now);
    if (entry == nullptr) {
        std::string problem;
        if (!taken_->Add(key.digest, path, now, problem))
            LogLine(identity, "The record of taken messages " + taken_->Path() +
                                  " cannot be written: " + problem +
                                  "; a second copy of this message would not be recognised");
        return HeadCheck::kTake;
    }
    // Met again in its own file: taken once, then stopped (a crash, a queue that could not
    // take it) before the file was deleted. It goes on as the first time.
    if (entry->source == TakenRecord::RecordedName(path)) return HeadCheck::kTake;
    LogLine(identity, "Duplicate of a message taken on " + TakenDate(entry->taken) + ": " +
                          LoggedMessageId(key) + " not distributed or answered again");
    RemoveHead(identity);
    if (FileExists(path)) {
        LogLine(identity, "The duplicate " + path + " cannot be deleted; the mailbox waits");
        return HeadCheck::kStuck;
    }
    pending_.pop_front();
    return HeadCheck::kDropped;
}

std::string Mailbox::NextMessage(const LogIdentity& identity) {
    // One refill per call: a server that hands over nothing but duplicates ends the call.
    bool refilled = false;
    for (;;) {
        if (pending_.empty()) {
            if (refilled) return std::string();
            Refill(identity);
            refilled = true;
        }
        if (pending_.empty()) return std::string();
        if (pending_.front() == checked_) return checked_;
        switch (CheckHead(identity)) {
            case HeadCheck::kTake:
                checked_ = pending_.front();
                return checked_;
            case HeadCheck::kStuck:
                return std::string();
            case HeadCheck::kDropped:
                break;
        }
    }
}

// The deletion is flushed: a message that came back after a crash would be taken again
// from its own file.
void Mailbox::RemoveHead(const LogIdentity& identity) {
    const std::string& path = pending_.front();
    if (!FileExists(path)) return;  // the delivery queue took it over
    FileDelete(path);
    if (!FileExists(path) && !SyncDirectory(spool_ ? spool_->Directory() : directory_))
        LogLine(identity, "The directory of " + path +
                              " could not be flushed after a deletion: " + LastSystemErrorText());
}

void Mailbox::DeleteMessage(const LogIdentity& identity) {
    if (pending_.empty()) return;
    RemoveHead(identity);
    pending_.pop_front();
    checked_.clear();
}

}  // namespace vorna
