// The command module's entry for the main loop; see commands.h.
#include "commands/commands.h"

#include <mutex>

#include "commands/command_processor.h"
#include "commands/confirmation_code.h"
#include "delivery/hand_off.h"
#include "lists/list_table.h"
#include "settings/global_settings.h"

namespace vorna {

namespace {

// The subscription module with the confirmation key, from the start to the end.
struct CommandModule {
    std::mutex mutex;
    std::shared_ptr<Subscriptions> subscriptions;
};

CommandModule& Module() {
    static CommandModule* module = new CommandModule;  // used by the main loop to the end
    return *module;
}

bool DeliverReply(std::string_view sender, std::string_view messagePath, std::string_view recipient,
                  const LogIdentity& identity) {
    DeliveryResult result = DeliverToSet(sender, messagePath, {std::string(recipient)},
                                         CurrentSettings()->logDetail, identity);
    return result.taken;  // a waiting reply goes out later; a refusal is logged there
}

std::shared_ptr<Subscriptions> SubscriptionModule() {
    CommandModule& m = Module();
    std::lock_guard<std::mutex> hold(m.mutex);
    // Without a start (tests of other modules) no code can be made.
    if (!m.subscriptions) m.subscriptions = std::make_shared<Subscriptions>(SubscriptionSettings{});
    return m.subscriptions;
}

}  // namespace

bool StartCommandProcessing(KeyedDigest digest, std::string& problem) {
    SubscriptionSettings s;
    std::optional<ConfirmationKey> key =
        ConfirmationKey::LoadOrCreate("", std::move(digest), problem);
    if (key) {
        s.code = [key = *key](std::string_view timestamp, std::string_view listName,
                              std::string_view address) {
            return key.Code(timestamp, listName, address);
        };
    }
    CommandModule& m = Module();
    std::lock_guard<std::mutex> hold(m.mutex);
    m.subscriptions = std::make_shared<Subscriptions>(std::move(s));
    return key.has_value();
}

CommandSettings CurrentCommandSettings() {
    SettingsSnapshot settings = CurrentSettings();
    CommandSettings s;
    s.adminAddress = settings->adminAddress;
    s.adminLanguage = settings->adminLanguageHandle;
    s.defaultLanguage = settings->defaultLanguageHandle;
    s.logDetail = settings->logDetail;
    s.replyToErrors = settings->replyToErrors;
    s.helpFile = settings->helpFile;
    s.plainTextFile = settings->plainTextFile;
    s.version = VORNA_VERSION;
    s.adminList = CreateList(settings->adminName);
    s.adminList->identity = LogIdentityCreate(ProgramLogContext(), ListIdentityName(""));
    s.deliver = DeliverReply;
    s.subscriptions = SubscriptionModule();
    // A reply is never larger than the mail this installation takes (and the MTA, whose
    // usual limit is the default, passes it on); without a limit there, the default.
    s.replyLimit =
        settings->maxMessageSize != 0 ? settings->maxMessageSize : kDefaultMaxMessageSize;
    return s;
}

ReplyOutcome HandleCommandMessage(std::string_view messagePath, const LogIdentity& identity) {
    CommandProcessor processor(CurrentCommandSettings());
    return processor.HandleCommandMessage(messagePath, identity);
}

}  // namespace vorna
