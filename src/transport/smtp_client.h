// SMTP client: one transaction per batch through the configured server (remote mode).
#pragma once

#include <string_view>

#include "delivery/hand_off.h"

namespace vorna {

DeliveryResult SendViaSMTP(std::string_view sender, std::string_view messagePath,
                           const AddressBatch& batch, int logDetail, const LogIdentity& identity);

// The remote sender the hand-off uses in remote mode.
class SmtpRemoteSender : public RemoteSender {
  public:
    DeliveryResult SendBatch(std::string_view sender, std::string_view messagePath,
                             const AddressBatch& batch, int logDetail,
                             const LogIdentity& identity) override {
        return SendViaSMTP(sender, messagePath, batch, logDetail, identity);
    }
};

}  // namespace vorna
