// The SMTP client's entry for today's delivery code, which hands each batch as a member
// set. The only file of the transport that knows the member set and the delivery result.
#include "control/mail_store.h"
#include "lists/members.h"
#include "transport/smtp_client.h"

namespace vorna {

DeliveryResult SendViaSMTP(std::string_view sender, std::string_view messagePath,
                           bool receiversOnly, MemberSet& batch, int logDetail,
                           const LogIdentity& identity) {
    std::vector<std::string> recipients;
    std::string address;
    for (bool more = batch.FirstAddress(receiversOnly, address); more;
         more = batch.NextAddress(receiversOnly, address))
        recipients.push_back(address);
    SmtpClient client(CurrentSmtpClientSettings(logDetail, identity));
    size_t delivered = client.SendToServer(sender, messagePath, recipients);
    DeliveryResult result;
    result.delivered = delivered;
    result.failures = recipients.size() - delivered;
    return result;
}

}  // namespace vorna
