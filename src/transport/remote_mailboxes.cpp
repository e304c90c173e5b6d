// POP3 mailboxes; see remote_mailboxes.h.
#include "transport/remote_mailboxes.h"

#include <memory>
#include <string>

#include "settings/global_settings.h"
#include "transport/pop3_client.h"
#include "transport/transport_settings.h"

namespace vorna {

namespace {

class Pop3Source : public RemoteMailboxSource {
  public:
    Pop3Source(std::string loginName, std::string password)
        : loginName_(std::move(loginName)), password_(std::move(password)) {}

    // One short session: every message is spooled, then deleted, and the QUIT follows the
    // last one at once, whatever the list does with them afterwards. A server that drops
    // idle sessions cannot lose the deletions this way.
    size_t FetchInto(IntakeSpool& spool, size_t limit, const LogIdentity& identity) override {
        POPClientSettings settings;
        settings.server = CurrentPOPServer();
        settings.tls = CurrentPopTls();
        settings.identity = identity;
        settings.logDetail = CurrentSettings()->logDetail;
        settings.directory = spool.Directory();
        settings.makeWorkFile = [&spool](std::string_view, std::string_view, std::string& path) {
            return spool.CreatePart(path);
        };
        POPMailbox mailbox(std::move(settings));
        mailbox.SetLogin(loginName_, password_);
        size_t spooled = 0;
        while (spooled < limit) {
            std::string part = mailbox.FetchNext();
            if (part.empty()) break;
            std::string problem;
            if (!spool.Commit(part, problem)) {
                LogLine(identity, "A fetched message cannot be put into the intake spool: " +
                                      problem + "; it stays on the POP3 server");
                break;
            }
            ++spooled;
            if (!mailbox.DeleteFetched()) {
                LogLine(identity,
                        "The POP3 server kept a spooled message; fetched again, it is "
                        "recognised as taken");
                break;
            }
            if (!mailbox.Connected()) break;  // that was the last one: QUIT has been sent
        }
        if (!mailbox.EndSession() && spooled > 0)
            LogLine(identity,
                    "The POP3 server did not confirm the end of the session; it may hand over "
                    "the " +
                        std::to_string(spooled) +
                        " spooled message(s) again, which are then recognised as taken");
        return spooled;
    }

  private:
    std::string loginName_;
    std::string password_;
};

}  // namespace

RemoteMailboxFactory Pop3Mailboxes() {
    return [](std::string_view loginName, std::string_view password) {
        return std::make_unique<Pop3Source>(std::string(loginName), std::string(password));
    };
}

}  // namespace vorna
