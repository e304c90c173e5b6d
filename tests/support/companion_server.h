// A stand-in for the companion mail server of local mode: it stores "*.MSG" files in
// account directories and posts RECEIVED, and it takes the ".fwd" forward files the
// daemon hands over, reads them and removes them. Tests only; not part of the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/named_event.h"

namespace vorna::test {

struct ForwardFile {
    std::string name;        // the file's name in the forward directory
    bool hasSender = false;  // byte 9 of the header
    std::string sender;
    std::vector<std::string> recipients;
    std::vector<std::string> blocks;  // a "V001" file: each recipient's own header fields
    std::string message;

    // What recipient i receives: its own block, then the message.
    std::string MessageFor(size_t i) const {
        return (i < blocks.size() ? blocks[i] : std::string()) + message;
    }
};

// Parses one forward file's bytes; false if the layout is broken.
bool ParseForwardFile(const std::string& bytes, ForwardFile& parsed);

class CompanionServer {
  public:
    // mailRoot: the directory that holds the account directories and "forward".
    explicit CompanionServer(std::string mailRoot, std::string domain = "");

    const std::string& MailRoot() const { return mailRoot_; }
    std::string AccountDirectory(const std::string& account) const;
    std::string ForwardDirectory() const { return mailRoot_ + "/forward"; }

    // Stores a message for the account (written under a temporary name, then renamed) and
    // posts RECEIVED unless told not to. Returns the file's path.
    std::string StoreMessage(const std::string& account, const std::string& content,
                             bool post = true);
    void PostReceived();

    // How often FORWARDMAIL was posted or pulsed so far.
    uint64_t ForwardPulses();
    // Takes every complete ".fwd" file (in name order), parses and removes it. ".tmp" files
    // are left alone, as the real server does.
    std::vector<ForwardFile> TakeForwardFiles();
    // Takes forward files until this call has taken at least count, or the time runs out.
    std::vector<ForwardFile> WaitForForwardFiles(size_t count, std::chrono::milliseconds limit);
    // Waiting messages (".MSG" files) of an account.
    std::vector<std::string> WaitingMessages(const std::string& account) const;
    // When the daemon's delivery queue runs in this process (unit tests): waits until what
    // it holds has been handed over or waits for a later try. ForwardPulses and
    // TakeForwardFiles do this first.
    static void SettleDelivery();

  private:
    std::string mailRoot_;
    std::string domain_;
    NamedEvent received_;
    NamedEvent forwardMail_;
    int stored_ = 0;
    std::vector<ForwardFile> taken_;
};

}  // namespace vorna::test
