// SMTP client: one transaction per batch through the configured server (remote mode).
#pragma once

#include <string_view>

#include "control/mail_store.h"

namespace vorna {

DeliveryResult SendViaSMTP(std::string_view sender, std::string_view messagePath,
                           bool receiversOnly, MemberSet& batch, int logDetail,
                           const LogIdentity& identity);

}  // namespace vorna
