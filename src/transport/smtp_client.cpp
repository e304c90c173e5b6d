// SMTP client. Until the client exists nothing can be sent in remote mode: every
// recipient of the batch counts as failed, so callers log the loss instead of success.
#include "transport/smtp_client.h"

namespace vorna {

DeliveryResult SendViaSMTP(std::string_view sender, std::string_view messagePath,
                           const AddressBatch& batch, int logDetail, const LogIdentity& identity) {
    DeliveryResult result;
    result.failures = batch.size();
    LogLine(identity, "SMTP sending is not available in this build");
    return result;
}

}  // namespace vorna
