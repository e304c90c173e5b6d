// Mail store access: an account's incoming mail. In local mode a mailbox is an account
// directory of the companion mail server's store; in remote mode mail is fetched with POP3
// into the account's intake spool and taken from there. Either way a message the account
// took within the last days (the same Message-ID, or header block) is not handed out again:
// it is deleted and logged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "intake/intake_spool.h"
#include "intake/taken_record.h"
#include "platform/log.h"

namespace vorna {

inline constexpr size_t kMailPathLimit = 256;

// From the settings snapshot: remote mode, and the local mailbox root (mail root + domain).
bool RemoteDelivery();
std::string MailboxRoot();

// Remote mode: an account's mail on the POP3 server. Implemented by the transport and
// installed at start.
class RemoteMailboxSource {
  public:
    virtual ~RemoteMailboxSource() = default;
    // Moves up to limit waiting messages into the spool: each is deleted on the server
    // only once its spool file is durable, and the session ends with QUIT at once so that
    // the server commits the deletions. How many were spooled.
    virtual size_t FetchInto(IntakeSpool& spool, size_t limit, const LogIdentity& identity) = 0;
};
using RemoteMailboxFactory = std::function<std::unique_ptr<RemoteMailboxSource>(
    std::string_view loginName, std::string_view password)>;
void InstallRemoteMailboxes(RemoteMailboxFactory factory);

class Mailbox {
  public:
    ~Mailbox();
    // The account's waiting message: the head of the pending list, refilled when empty
    // (remote mode: from the spool, and from the server when the spool is empty). Empty
    // when none waits. Gives the same path again until DeleteMessage. The message is in
    // the record of taken ones when it is handed out.
    std::string NextMessage(const LogIdentity& identity);
    // Removes the head of the pending list and deletes its file.
    void DeleteMessage(const LogIdentity& identity);
    const std::string& Directory() const { return directory_; }
    const std::string& Account() const { return account_; }

  private:
    friend std::unique_ptr<Mailbox> OpenMailbox(std::string_view account);
    friend void LoginMailbox(Mailbox& mailbox, std::string_view loginName,
                             std::string_view password);
    void Refill(const LogIdentity& identity);
    void RefillFromSpool(const LogIdentity& identity);
    // Looks the head up in the record of taken messages and records it when new. One
    // taken before from another file is deleted and logged (kDropped); kStuck: it could
    // not be deleted.
    enum class HeadCheck { kTake, kDropped, kStuck };
    HeadCheck CheckHead(const LogIdentity& identity);
    void RemoveHead(const LogIdentity& identity);
    void SayReadFailure(const LogIdentity& identity, const std::string& failure,
                        const std::string& directory);

    std::string account_;
    std::string directory_;  // local mode: the account's directory, with a trailing "\"
    std::string loginName_;
    std::string password_;
    std::deque<std::string> pending_;
    std::string readFailure_;  // why the directory could not be read; logged when it changes
    std::unique_ptr<RemoteMailboxSource> remote_;  // remote mode: made at the first fetch
    std::unique_ptr<IntakeSpool> spool_;           // remote mode: made at the first refill
    std::unique_ptr<TakenRecord> taken_;           // read at the first message
    std::string checked_;                          // the head, once looked up in the record
};

std::unique_ptr<Mailbox> OpenMailbox(std::string_view account);
void LoginMailbox(Mailbox& mailbox, std::string_view loginName, std::string_view password);
void CloseMailbox(std::unique_ptr<Mailbox>& mailbox);

}  // namespace vorna
