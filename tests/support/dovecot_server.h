// A private Dovecot for remote tests: started on a free port of 127.0.0.1 from a
// configuration of its own in a temporary directory (passwd-file users, maildirs under
// the same directory, TLS when asked for), and stopped at the end. Messages are placed by writing
// maildir files directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorna::test {

class DovecotServer {
  public:
    DovecotServer();
    ~DovecotServer();  // stops the server
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    // Whether the dovecot program is installed (scripts/setup.sh installs it).
    static bool Installed();

    // Starts the server for the protocol ("pop3"; others may be given with their service
    // block in extraConfig) and waits until it accepts connections. error says why not.
    bool Start(std::string* error, const std::string& protocol = "pop3",
               const std::string& extraConfig = "");
    void Stop();
    // Before Start: TLS with this certificate and key; STLS (and STARTTLS) offered, or
    // implicit TLS on the port (POP3S style).
    void UseTls(const std::string& certFile, const std::string& keyFile, bool implicit);
    uint16_t Port() const { return port_; }

    // Adds (or replaces) a user with a plain password and an empty maildir. Before Start:
    // the server reads its user file at most once a second.
    bool AddUser(const std::string& name, const std::string& password);
    // Writes a message into the user's maildir "new" folder; messages are numbered in the
    // order they were placed.
    bool PlaceMessage(const std::string& user, const std::string& content);
    // Messages in the user's maildir (new and cur).
    size_t MessageCount(const std::string& user) const;
    std::string Maildir(const std::string& user) const;
    std::string LogText() const;
    const std::string& Directory() const { return dir_.Path(); }

  private:
    void GiveToMailUser(const std::string& path) const;

    TempDir dir_;
    ChildProcess process_;
    uint16_t port_ = 0;
    std::vector<std::pair<std::string, std::string>> users_;
    unsigned placed_ = 0;
    unsigned mailUid_ = 0;
    unsigned mailGid_ = 0;
    std::string certFile_;  // empty: no TLS
    std::string keyFile_;
    bool implicitTls_ = false;
};

}  // namespace vorna::test
