// SMTP client: batches through a pool of sessions, and the settings of the snapshot.
#include "transport/smtp_client.h"

#include <algorithm>
#include <utility>

#include "transport/transport_settings.h"

namespace vorna {

namespace {

// Pool options for a client that owns its pool: with the reaper off, nothing closes idle sessions
// in the background, so every public send below ends with CloseIdle.
SmtpPoolOptions ClientPoolOptions() {
    SmtpPoolOptions options;
    options.reaper = false;  // the client closes its session itself
    return options;
}

}  // namespace

SmtpClient::SmtpClient(SmtpClientSettings settings)
    : settings_(std::move(settings)),
      pool_(std::make_unique<SmtpSessionPool>(ClientPoolOptions())) {}

SmtpClient::~SmtpClient() = default;

BatchResult SmtpClient::SendViaSMTP(std::string_view sender, std::string_view messagePath,
                                    const std::vector<std::string>& recipients, size_t batchLimit) {
    BatchResult result;
    // A batchLimit of 0 means one batch of everything. With 5 recipients and a limit of 2, the
    // batches are [0,2), [2,4) and [4,5). An empty list runs no batch and returns zeros, though
    // CloseIdle still runs.
    size_t step = batchLimit == 0 ? recipients.size() : batchLimit;
    std::vector<std::string> batch;
    for (size_t first = 0; first < recipients.size(); first += step) {
        size_t end = std::min(recipients.size(), first + step);
        batch.assign(recipients.begin() + static_cast<std::ptrdiff_t>(first),
                     recipients.begin() + static_cast<std::ptrdiff_t>(end));
        // Only delivered recipients count as delivered. Refused and waiting ones both land in
        // failures, so delivered plus failures always equals the number of recipients sent.
        size_t delivered =
            pool_->Deliver(settings_, sender, messagePath, batch).Count(RecipientFate::kDelivered);
        result.delivered += delivered;
        result.failures += batch.size() - delivered;
    }
    // Closed once after the loop, not per batch, so that later batches can reuse the session the
    // first one opened.
    pool_->CloseIdle();
    return result;
}

size_t SmtpClient::SendToServer(std::string_view sender, std::string_view messagePath,
                                const std::vector<std::string>& batch) {
    // The fates are reduced to a count of delivered recipients. Whether the rest were refused or
    // are waiting is lost here.
    return DeliverBatch(sender, messagePath, batch).Count(RecipientFate::kDelivered);
}

BatchOutcome SmtpClient::DeliverBatch(std::string_view sender, std::string_view messagePath,
                                      const std::vector<std::string>& batch) {
    BatchOutcome outcome = pool_->Deliver(settings_, sender, messagePath, batch);
    pool_->CloseIdle();
    return outcome;
}

size_t SmtpClient::SendToAddresses(std::string_view sender, std::string_view messagePath,
                                   const std::vector<std::string>& batch,
                                   const std::vector<IpAddress>& addresses) {
    return DeliverBatchTo(sender, messagePath, batch, addresses).Count(RecipientFate::kDelivered);
}

BatchOutcome SmtpClient::DeliverBatchTo(std::string_view sender, std::string_view messagePath,
                                        const std::vector<std::string>& batch,
                                        const std::vector<IpAddress>& addresses) {
    // The relay names the configured server and port, while the connection goes to the given
    // addresses instead of resolving that name.
    RelayEntry relay{settings_.server, settings_.port};
    BatchOutcome outcome =
        pool_->DeliverTo(settings_, relay, addresses, sender, messagePath, batch);
    pool_->CloseIdle();
    return outcome;
}

SmtpClientSettings CurrentSmtpClientSettings(int logDetail, const LogIdentity& identity) {
    // Dereferences the current snapshot, so one must have been loaded before the first call.
    return SmtpClientSettingsOf(*CurrentSettings(), logDetail, identity);
}

SmtpClientSettings SmtpClientSettingsOf(const GlobalSettings& global, int logDetail,
                                        const LogIdentity& identity) {
    // Copied field by field. Any SmtpClientSettings field not assigned here keeps its default
    // value, whatever the snapshot holds.
    SmtpSettings current = SmtpSettingsOf(global);
    SmtpClientSettings settings;
    settings.domain = current.domain;
    settings.server = current.server;
    settings.port = current.port;
    settings.language = current.language;
    settings.useSmtpAuth = current.useSmtpAuth;
    settings.usePopBeforeSmtp = current.usePopBeforeSmtp;
    settings.popBeforeSmtpAddress = current.popBeforeSmtpAddress;
    settings.popBeforeSmtpPort = current.popBeforeSmtpPort;
    settings.userName = current.userName;
    settings.password = current.password;
    settings.tls = current.tls;
    settings.connections = current.connections;
    settings.resolver = ResolverOptionsOf(global);
    settings.logDetail = logDetail;
    settings.identity = identity;
    return settings;
}

SmtpRemoteSender::SmtpRemoteSender(SmtpPoolOptions options) : pool_(options) {}

BatchOutcome SmtpRemoteSender::SendBatch(const DeliveryContext& context, std::string_view sender,
                                         std::string_view messagePath, const AddressBatch& batch,
                                         std::string_view leading) {
    // Settings are rebuilt from the round's snapshot for every batch. There is no CloseIdle here,
    // so the pool's sessions outlive the call.
    return pool_.Deliver(
        SmtpClientSettingsOf(context.settings, context.logDetail, context.identity), sender,
        messagePath, batch, leading);
}

}  // namespace vorna
