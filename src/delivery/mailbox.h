// Mail store access: an account's incoming mail. In local mode a mailbox is an account
// directory of the companion mail server's store; in remote mode mail is fetched with POP3.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace vorna {

inline constexpr size_t kMailPathLimit = 256;

// From the settings snapshot: remote mode, and the local mailbox root (mail root + domain).
bool RemoteDelivery();
std::string MailboxRoot();

// Remote mode: an account's mail on the POP3 server, fetched one message at a time into a
// local file. Implemented by the transport and installed at start.
class RemoteMailboxSource {
  public:
    virtual ~RemoteMailboxSource() = default;
    // The next waiting message, complete in a local file; empty when none waits (or it
    // could not be fetched whole: it then stays on the server).
    virtual std::string FetchNext(const LogIdentity& identity) = 0;
    // Deletes the fetched message on the server; false when the server refused.
    virtual bool DeleteFetched(const LogIdentity& identity) = 0;
};
using RemoteMailboxFactory = std::function<std::unique_ptr<RemoteMailboxSource>(
    std::string_view loginName, std::string_view password)>;
void InstallRemoteMailboxes(RemoteMailboxFactory factory);

class Mailbox {
  public:
    ~Mailbox();
    // The account's waiting message: the head of the pending list, refilled when empty.
    // Empty when none waits. Gives the same path again until DeleteMessage.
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

    std::string account_;
    std::string directory_;  // local mode: the account's directory, with a trailing "\"
    std::string loginName_;
    std::string password_;
    std::deque<std::string> pending_;
    std::string readFailure_;  // why the directory could not be read; logged when it changes
    std::unique_ptr<RemoteMailboxSource> remote_;  // remote mode: made at the first fetch
};

std::unique_ptr<Mailbox> OpenMailbox(std::string_view account);
void LoginMailbox(Mailbox& mailbox, std::string_view loginName, std::string_view password);
void CloseMailbox(std::unique_ptr<Mailbox>& mailbox);

}  // namespace vorna
