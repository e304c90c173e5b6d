// SMTP client of remote mode: every batch of recipients goes in one mail transaction
// through the configured relays (smtp_session_pool.h). SmtpClient serves one caller that
// sends a few batches and is done: its batches share a session, closed when it returns.
// SmtpRemoteSender serves the delivery queue's workers: its sessions stay open between
// batches and are shared by every thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/hand_off.h"
#include "platform/log.h"
#include "transport/smtp_session.h"
#include "transport/smtp_session_pool.h"

namespace vorna {

struct BatchResult {
    size_t delivered = 0;  // recipients the server accepted the message for
    size_t failures = 0;   // recipients it was not delivered to
};

class SmtpClient {
  public:
    explicit SmtpClient(SmtpClientSettings settings);
    ~SmtpClient();

    // The recipients in batches of at most batchLimit (0: all in one), one transaction each,
    // one after the other on the same session.
    [[nodiscard]] BatchResult SendViaSMTP(std::string_view sender, std::string_view messagePath,
                                          const std::vector<std::string>& recipients,
                                          size_t batchLimit);
    // One batch: the server name is resolved (MX first) and its addresses are tried in
    // order until one accepts a recipient. The recipients accepted; 0 when none was.
    [[nodiscard]] size_t SendToServer(std::string_view sender, std::string_view messagePath,
                                      const std::vector<std::string>& batch);
    // The same over given addresses (a none entry ends the list).
    [[nodiscard]] size_t SendToAddresses(std::string_view sender, std::string_view messagePath,
                                         const std::vector<std::string>& batch,
                                         const std::vector<IpAddress>& addresses);
    // As SendToServer and SendToAddresses, with each recipient's fate: delivered, refused
    // for good (a 5xx reply), or waiting (no connection, a 4xx reply, a lost connection).
    [[nodiscard]] BatchOutcome DeliverBatch(std::string_view sender, std::string_view messagePath,
                                            const std::vector<std::string>& batch);
    [[nodiscard]] BatchOutcome DeliverBatchTo(std::string_view sender, std::string_view messagePath,
                                              const std::vector<std::string>& batch,
                                              const std::vector<IpAddress>& addresses);

    const SmtpClientSettings& Settings() const { return settings_; }

  private:
    SmtpClientSettings settings_;
    std::unique_ptr<SmtpSessionPool> pool_;
};

// The settings pushed by the global settings load (transport_settings.h) as a client's
// settings, for the given log detail and identity.
SmtpClientSettings CurrentSmtpClientSettings(int logDetail, const LogIdentity& identity);
// The same from a given snapshot (a delivery round's).
SmtpClientSettings SmtpClientSettingsOf(const GlobalSettings& settings, int logDetail,
                                        const LogIdentity& identity);

// The remote sender the hand-off uses in remote mode: each batch in one transaction on a
// session of its pool, with the settings of the delivery round's snapshot. Several threads
// may send at once.
class SmtpRemoteSender : public RemoteSender {
  public:
    explicit SmtpRemoteSender(SmtpPoolOptions options = {});
    BatchOutcome SendBatch(const DeliveryContext& context, std::string_view sender,
                           std::string_view messagePath, const AddressBatch& batch,
                           std::string_view leading) override;
    SmtpSessionPool& Pool() { return pool_; }

  private:
    SmtpSessionPool pool_;
};

}  // namespace vorna
