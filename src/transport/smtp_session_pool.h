// The sessions of remote mode, shared by every thread that sends: per relay of SMTPServer
// up to SMTPConnections sessions, each reused for transaction after transaction and closed
// with QUIT once idle for a few seconds. A relay that cannot be reached sends the batch to
// the next one and is avoided for a while. Sessions made with other settings (server, port,
// TLS, login) are never reused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/hand_off.h"
#include "platform/tasks.h"
#include "settings/relay_list.h"
#include "transport/smtp_session.h"

namespace vorna {

inline constexpr std::chrono::seconds kSmtpIdleTime{5};
inline constexpr std::chrono::seconds kSmtpAvoidTime{60};     // a relay or address that failed
inline constexpr std::chrono::seconds kSmtpSessionWait{300};  // for a free session
// A relay's addresses are looked up again after this, not for every batch.
inline constexpr std::chrono::seconds kSmtpAddressesKept{60};

struct SmtpPoolOptions {
    std::chrono::milliseconds idleTime = kSmtpIdleTime;
    std::chrono::milliseconds avoidTime = kSmtpAvoidTime;
    std::chrono::milliseconds sessionWait = kSmtpSessionWait;
    std::chrono::milliseconds addressesKept = kSmtpAddressesKept;
    // A task closes idle sessions when their time is up; without it the owner calls
    // CloseIdle (a client that sends a few batches and is done).
    bool reaper = true;
};

class SmtpSessionPool {
  public:
    explicit SmtpSessionPool(SmtpPoolOptions options = {});
    ~SmtpSessionPool();  // every idle session gets QUIT
    SmtpSessionPool(const SmtpSessionPool&) = delete;
    SmtpSessionPool& operator=(const SmtpSessionPool&) = delete;

    // One batch in one transaction to the relays of settings.server (each resolved, MX
    // first), each recipient's fate exact. Safe to call from several threads at once.
    // leading: header bytes sent before the message file's (a recipient's own fields).
    [[nodiscard]] BatchOutcome Deliver(const SmtpClientSettings& settings, std::string_view sender,
                                       std::string_view messagePath,
                                       const std::vector<std::string>& batch,
                                       std::string_view leading = {});
    // The same to the given addresses of one server (its name for TLS and the log).
    [[nodiscard]] BatchOutcome DeliverTo(const SmtpClientSettings& settings,
                                         const RelayEntry& relay,
                                         const std::vector<IpAddress>& addresses,
                                         std::string_view sender, std::string_view messagePath,
                                         const std::vector<std::string>& batch);

    // Closes every idle session now (QUIT).
    void CloseIdle();
    // Sessions open now, busy or idle.
    size_t OpenSessions() const;

  private:
    struct IdleSession {
        std::unique_ptr<SmtpSession> session;
        std::chrono::steady_clock::time_point since;
    };
    struct Relay {
        size_t open = 0;  // busy and idle sessions, against the limit
        std::vector<IdleSession> idle;
    };
    // A session taken for a batch: an idle one, or the right to open one.
    struct Lease {
        std::unique_ptr<SmtpSession> session;
        bool granted = false;
    };
    struct RelayOutcome {
        BatchOutcome fates;
        bool reached = false;  // some address greeted us
        bool localFailure = false;
    };

    RelayOutcome DeliverThroughRelay(const SmtpClientSettings& settings, const RelayEntry& relay,
                                     const std::string& relayKey, std::vector<IpAddress> addresses,
                                     std::string_view sender, std::string_view messagePath,
                                     const std::vector<std::string>& batch,
                                     std::string_view leading = {});
    Lease Acquire(const std::string& relayKey, const IpAddress& address, uint32_t limit,
                  bool reuse);
    void Release(const std::string& relayKey, std::unique_ptr<SmtpSession> session);
    void Drop(const std::string& relayKey, std::unique_ptr<SmtpSession> session);
    // Under the lock: the sessions of other settings and those idle too long, taken out.
    void TakeStale(const std::string& currentKey, std::chrono::steady_clock::time_point now,
                   std::vector<std::unique_ptr<SmtpSession>>& stale);
    // The relay's addresses, MX first; a found answer is kept for a while.
    ResolveResult Resolve(const SmtpClientSettings& settings, const RelayEntry& relay,
                          std::vector<IpAddress>& addresses, std::string& reason);
    bool Avoided(const std::string& what, std::chrono::steady_clock::time_point now);
    void Avoid(const std::string& what);
    void Reap(std::stop_token stop);

    SmtpPoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;  // a session came free, or one went idle
    std::map<std::string, Relay> relays_;  // by settings key and relay
    std::map<std::string, std::chrono::steady_clock::time_point> avoided_;
    struct KnownAddresses {
        std::vector<IpAddress> addresses;
        std::chrono::steady_clock::time_point until;
    };
    std::map<std::string, KnownAddresses> known_;  // by name server and relay host
    std::string currentKey_;  // of the newest settings seen
    uint64_t idleAdded_ = 0;  // counts sessions gone idle, for the reaper's wait
    Task reaper_;
};

}  // namespace vorna
