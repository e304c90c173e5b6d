// Mail store access and the single exit for outgoing mail. In local mode a mailbox is an
// account directory of the companion mail server's store and outgoing mail becomes forward
// files; in remote mode mail is fetched with POP3 and sent with SMTP.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "lists/members.h"
#include "platform/log.h"

namespace vorna {

inline constexpr size_t kMailPathLimit = 256;
inline constexpr int kForwardRenameTries = 100;
inline constexpr size_t kForwardCopyPiece = 2048;

// Local mode: mailbox root = mail root (+ domain + "\"), forward directory = mail root +
// "forward\". The mail root is given with its trailing separator.
void SetLocalDelivery(std::string_view mailRoot, std::string_view domain);
void SetRemoteDelivery();
bool RemoteDelivery();
std::string ForwardDirectory();
std::string MailboxRoot();

class Mailbox {
  public:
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
    void Refill();

    std::string account_;
    std::string directory_;  // local mode: the account's directory, with a trailing "\"
    std::string loginName_;
    std::string password_;
    std::deque<std::string> pending_;
};

std::unique_ptr<Mailbox> OpenMailbox(std::string_view account);
void LoginMailbox(Mailbox& mailbox, std::string_view loginName, std::string_view password);
void CloseMailbox(std::unique_ptr<Mailbox>& mailbox);

struct DeliveryResult {
    size_t delivered = 0;  // recipients the message was handed over for
    size_t failures = 0;   // recipients of batches that could not be handed over
};

// Sends the message file to the set's members, batch by batch (BatchLimit each).
DeliveryResult DeliverToSet(std::string_view sender, std::string_view messagePath,
                            bool receiversOnly, MemberSet& members, int logDetail,
                            const LogIdentity& identity);
// One batch: a forward file (local) or one SMTP transaction (remote).
DeliveryResult SendBatch(std::string_view sender, std::string_view messagePath, bool receiversOnly,
                         MemberSet& batch, int logDetail, const LogIdentity& identity);

}  // namespace vorna
