// A private Postfix instance for the test beside Postfix: its own configuration, queue and
// log in a temporary directory, SMTP on a free port of 127.0.0.1, a pipe transport for the
// list addresses and a relay host for everything else. Postfix's master needs root and
// the "postfix" user; where that is missing, Start says why and the test is skipped.
// With a mail host, the instance also delivers a domain of its own and writes real
// delivery reports for what it cannot deliver there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorna::test {

// A domain delivered by virtual(8) into mailbox files in the instance's directory. Any
// user is accepted by SMTP: one without a mailbox is bounced at delivery (5.1.1), a full
// user's mailbox is at its size limit (5.2.2), and a refused user is relayed to a second
// listener of the instance whose recipient access map refuses it (554 5.7.1).
struct PostfixMailHost {
    std::string domain;                     // empty: no mail host
    std::vector<std::string> users;         // local parts with a mailbox
    std::vector<std::string> fullUsers;     // local parts whose mailbox is full
    std::vector<std::string> refusedUsers;  // local parts the second listener refuses
    // All mail to these addresses (with any +TAG) is also delivered to the maildir of the
    // user copiesTo: the test keeps what the pipe's command consumed.
    std::vector<std::string> copiedAddresses;
    std::string copiesTo;
};

struct PostfixOptions {
    std::string domain = "lists.example.org";  // relayed to the pipe transport
    std::vector<std::string> pipeAddresses;    // addresses of that domain sent to the pipe
    std::string pipeUser = "nobody";
    std::string pipeArgv;                      // the command: ${user} or ${mailbox}, ${sender}
    std::vector<std::string> pipeEnvironment;  // "NAME=value" passed to the command
    uint16_t relayPort = 0;                    // all other mail goes to [127.0.0.1]:relayPort
    // Tagged addresses: "+" is the recipient delimiter, so LIST-bounces+TAG reaches the pipe
    // of LIST-bounces with ${mailbox} the whole local part, and a report's null sender
    // reaches the command as an empty argument.
    bool taggedAddresses = false;
    // A table as "vornactl postfix-maps" prints it: made into a hash map by postmap and used
    // as a transport map and as relay_recipient_maps, so that Postfix refuses at RCPT every
    // address of the domain that the table does not list.
    std::string addressTable;
    PostfixMailHost mailHost;
};

class PostfixServer {
  public:
    PostfixServer() = default;
    ~PostfixServer();
    PostfixServer(const PostfixServer&) = delete;
    PostfixServer& operator=(const PostfixServer&) = delete;

    // Empty when this machine can run a private Postfix, else the reason.
    static std::string WhyNotAvailable();
    // Starts the instance; false with the reason in Problem().
    bool Start(const PostfixOptions& options);
    void Stop();
    uint16_t Port() const { return port_; }
    std::string Problem() const { return problem_; }
    std::string Log() const;
    // The mailbox file of a user of the mail host ("" when nothing was delivered).
    std::string Mailbox(const std::string& user) const;
    // The messages in the maildir of copiesTo, each as it was sent (without the lines
    // virtual(8) writes above it).
    std::vector<std::string> Copies() const;

  private:
    TempDir dir_;
    uint16_t port_ = 0;
    PostfixOptions options_;
    bool running_ = false;
    std::string problem_;
};

// Hands the tree to the pipe's user (the transport runs its command without root), or
// back; false when a file could not be handed over.
bool GiveTreeTo(const std::string& path, const std::string& user);

}  // namespace vorna::test
