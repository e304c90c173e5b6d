// The sending side of the companion: every ".fwd" file of the forward directory is sent
// through the relay (SMTP) to its recipients with its envelope sender, on the sessions of
// the transport's pool (reused from file to file, each recipient's fate from the relay's
// own replies). A file goes when every recipient was accepted or refused for good; on a
// temporary failure it is rewritten with the recipients still to do and tried again later,
// on the delivery queue's schedule; a broken file is moved aside.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/log.h"
#include "transport/smtp_client.h"
#include "transport/smtp_session_pool.h"

namespace vorna {

inline constexpr int kForwardScanSeconds = 30;  // a look even without a pulse
inline constexpr const char* kBrokenFolder = "broken";

// The waits of the delivery queue (RetryDelaySeconds), the longest last.
std::vector<std::chrono::milliseconds> QueueRetryDelays();

struct ForwardSenderSettings {
    std::string directory;    // the forward directory, POSIX path
    SmtpClientSettings smtp;  // server and port: the relay
    uint32_t connections = 4;  // files sent at once, and sessions to the relay at most
    // Waits after the first, second, ... temporary failure; the last one repeats. Empty:
    // those of the delivery queue.
    std::vector<std::chrono::milliseconds> retryDelays;
    std::chrono::seconds giveUpAge = std::chrono::hours(24 * 5);  // MaxQueueDays
    LogIdentity identity;
    // Told of each recipient refused for good (with the relay's reply) or given up, with
    // the file's envelope sender; may be empty. Called on the sending workers' threads.
    std::function<void(const std::string& sender, const std::string& recipient,
                       const std::string& reply, bool givenUp)>
        onFailure;
};

enum class ForwardOutcomeKind { kSent, kRetry, kBroken };

struct ForwardFileOutcome {
    ForwardOutcomeKind kind = ForwardOutcomeKind::kRetry;
    size_t accepted = 0;
    size_t refused = 0;    // refused for good (5xx) or given up
    size_t remaining = 0;  // kept for a retry
};

class ForwardSender {
  public:
    explicit ForwardSender(ForwardSenderSettings settings);
    ~ForwardSender();

    // Sends one forward file (its name within the directory) and removes, rewrites or moves
    // it aside.
    ForwardFileOutcome SendFile(const std::string& name);

    // Works until stop is requested: at the start, on every pulse of FORWARDMAIL, when a
    // retry falls due and every kForwardScanSeconds. Up to `connections` files at a time.
    void Run(std::stop_token stop);

  private:
    ForwardSenderSettings settings_;
    std::unique_ptr<SmtpSessionPool> pool_;  // shared by the workers, sessions reused
};

}  // namespace vorna
