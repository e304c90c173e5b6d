// The command module's settings and its entry for the main loop; see commands.h.
#include "commands/commands.h"

#include <mutex>

#include "commands/command_processor.h"
#include "commands/confirmation_code.h"
#include "lists/list_table.h"

namespace vorna {

namespace {

struct CommandModule {
    std::mutex mutex;  // the fields below
    CommandSettings settings;
    std::string keyProblem;  // why no confirmation code can be made; logged once
};

CommandModule& Module() {
    static CommandModule* module = new CommandModule;  // used by the main loop to the end
    return *module;
}

bool DeliverReply(std::string_view sender, std::string_view messagePath, std::string_view recipient,
                  const LogIdentity& identity) {
    MemberSet one;
    one.AddMember(recipient, kReceivesMail);
    DeliveryResult result =
        DeliverToSet(sender, messagePath, false, one, ListLogDetail(), identity);
    return result.delivered > 0 && result.failures == 0;
}

std::shared_ptr<Subscriptions> MakeSubscriptions(std::string& problem) {
    SubscriptionSettings s;
    std::optional<ConfirmationKey> key = ConfirmationKey::LoadOrCreate("", problem);
    if (key) {
        s.code = [key = *key](std::string_view timestamp, std::string_view address) {
            return key.Code(timestamp, address);
        };
    }
    return std::make_shared<Subscriptions>(std::move(s));
}

}  // namespace

std::unique_ptr<Mailbox> SetCommandOptions(std::string_view accountName,
                                           LanguageHandle adminLanguage,
                                           LanguageHandle defaultLanguage, int logDetail,
                                           bool replyToErrors) {
    std::string address = ListAddress(accountName);
    SetAdminAddress(address, adminLanguage, defaultLanguage);
    ListPtr adminList = CreateList(accountName);
    adminList->identity = LogIdentityCreate(ProgramLogContext(), ListIdentityName(""));
    CommandModule& m = Module();
    {
        std::lock_guard<std::mutex> hold(m.mutex);
        CommandSettings& s = m.settings;
        if (!s.subscriptions) s.subscriptions = MakeSubscriptions(m.keyProblem);
        s.adminAddress = address;
        s.adminLanguage = std::move(adminLanguage);
        s.defaultLanguage = std::move(defaultLanguage);
        s.logDetail = logDetail;
        s.replyToErrors = replyToErrors;
        s.adminList = std::move(adminList);
        s.deliver = DeliverReply;
        s.version = VORNA_VERSION;
    }
    return OpenMailbox(accountName);
}

void SetCommandFiles(std::string_view helpFile, std::string_view plainTextFile) {
    CommandModule& m = Module();
    std::lock_guard<std::mutex> hold(m.mutex);
    m.settings.helpFile = std::string(helpFile);
    m.settings.plainTextFile = std::string(plainTextFile);
}

CommandSettings CurrentCommandSettings() {
    CommandModule& m = Module();
    std::lock_guard<std::mutex> hold(m.mutex);
    return m.settings;
}

bool HandleCommandMessage(std::string_view messagePath, const LogIdentity& identity) {
    std::string problem;
    {
        CommandModule& m = Module();
        std::lock_guard<std::mutex> hold(m.mutex);
        problem.swap(m.keyProblem);
    }
    if (!problem.empty()) LogLine(identity, "Confirmation requests cannot be made: " + problem);
    CommandProcessor processor(CurrentCommandSettings());
    return processor.HandleCommandMessage(messagePath, identity);
}

}  // namespace vorna
