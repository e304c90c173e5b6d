// POP3 mailboxes; see remote_mailboxes.h.
#include "transport/remote_mailboxes.h"

#include <memory>
#include <string>

#include "delivery/unique_names.h"
#include "settings/global_settings.h"
#include "transport/pop3_client.h"
#include "transport/transport_settings.h"

namespace vorna {

namespace {

class Pop3Source : public RemoteMailboxSource {
  public:
    Pop3Source(std::string loginName, std::string password)
        : loginName_(std::move(loginName)), password_(std::move(password)) {}

    std::string FetchNext(const LogIdentity& identity) override {
        if (!mailbox_) {
            POPClientSettings settings;
            settings.server = CurrentPOPServer();
            settings.tls = CurrentPopTls();
            settings.identity = identity;
            settings.logDetail = CurrentSettings()->logDetail;
            settings.makeWorkFile = [](std::string_view directory, std::string_view extension,
                                       std::string& path) {
                return CreateUniqueFile(directory, extension, path);
            };
            mailbox_ = std::make_unique<POPMailbox>(std::move(settings));
            mailbox_->SetLogin(loginName_, password_);
        }
        return mailbox_->FetchNext();
    }

    bool DeleteFetched(const LogIdentity&) override {
        return mailbox_ && mailbox_->DeleteFetched();
    }

  private:
    std::string loginName_;
    std::string password_;
    std::unique_ptr<POPMailbox> mailbox_;
};

}  // namespace

RemoteMailboxFactory Pop3Mailboxes() {
    return [](std::string_view loginName, std::string_view password) {
        return std::make_unique<Pop3Source>(std::string(loginName), std::string(password));
    };
}

}  // namespace vorna
