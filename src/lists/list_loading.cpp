// Loading lists from the configuration store: every key with its first-load and reload
// defaults, the owners, the members, and the "changed" handshake with the configuration tool.
#include <algorithm>

#include "archives/archives.h"
#include "config/config_store.h"
#include "lists/configuration_check.h"
#include "lists/list_module.h"
#include "lists/member_store.h"
#include "platform/files.h"
#include "settings/global_settings.h"
#include "text/address_check.h"

namespace vorna {

namespace {

constexpr const char* kSystemApplicationName = "$SYS";
constexpr size_t kNameWidth = 256;
constexpr size_t kShortWidth = 32;
constexpr size_t kCharsetWidth = 64;
constexpr uint32_t kDefaultConfirmationHours = 24;
constexpr uint32_t kDefaultArchiveInterval = 28;
constexpr size_t kRefusedEntryShown = 80;  // of a refused member entry, in the log

// Keys marked "reset" take their default again when missing at a reload; the others keep
// what they had (the creation value for a new list).
void ReadListKeys(const ConfigHandle& store, ListRecord& list, uint32_t& archiveInterval,
                  uint8_t& archiveUnit) {
    ConfigKeyReader keys(store, list.name);
    keys.Value("interval", list.interval);
    keys.Text("RFC2919ID", list.rfc2919Id, kNameWidth);
    keys.Value("Add2369Headers", list.add2369Headers);
    // FromRewrite wins; a store from before it keeps DMARCcompatible's all or nothing.
    bool dmarcCompatible = false;
    keys.Value("DMARCcompatible", dmarcCompatible);
    uint8_t fromRewrite = dmarcCompatible ? 2 : 0;  // reset
    keys.Value("FromRewrite", fromRewrite);
    list.fromRewrite = static_cast<FromRewrite>(std::min<uint8_t>(fromRewrite, 2));
    list.authorInCc = false;  // reset
    keys.Value("AuthorInCc", list.authorInCc);
    uint8_t replyTo = 0;  // reset
    keys.Value("ReplyToPolicy", replyTo);
    list.replyToPolicy = static_cast<ReplyToPolicy>(std::min<uint8_t>(replyTo, 2));
    list.replyToAddress.clear();  // reset
    keys.Text("ReplyToAddress", list.replyToAddress, kNameWidth);
    keys.Text("Abbreviation", list.abbreviation, kShortWidth);
    list.charset = kDefaultCharset;  // reset
    keys.Text("charset", list.charset, kCharsetWidth);
    keys.Value("ArcEnabled", list.archiving);
    archiveInterval = kDefaultArchiveInterval;  // reset
    keys.Value("ArcInterval", archiveInterval);
    archiveUnit = 0;  // reset
    keys.Value("ArcTimeUnit", archiveUnit);
    keys.Text("LoginName", list.loginName, kNameWidth);
    keys.Text("Password", list.password, kShortWidth);
    list.errorsAddress.clear();  // reset
    keys.Text("MailErrorsTo", list.errorsAddress, kNameWidth);
    // The list's own bounce address, never the null sender: RFC 5321 wants failures of a
    // list's mail to reach whoever runs it.
    if (list.errorsAddress.empty()) list.errorsAddress = ListAddress(BounceAccountOf(list.name));
    list.verpReturnPaths = false;  // reset
    keys.Value("VerpReturnPaths", list.verpReturnPaths);
    list.bounceSettings = BounceSettings{};  // reset
    keys.Value("BounceDisablePosts", list.bounceSettings.disablePosts);
    keys.Value("BounceHardDays", list.bounceSettings.hardDays);
    keys.Value("BounceSoftDays", list.bounceSettings.softDays);
    keys.Value("BounceForgetDays", list.bounceSettings.forgetDays);
    keys.Value("BounceProbeDays", list.bounceSettings.probeDays);
    keys.Value("BounceRemoveDays", list.bounceSettings.removeDays);
    keys.Value("BounceIncidentMembers", list.bounceSettings.incidentMembers);
    keys.Value("BounceSummaryDays", list.bounceSettings.summaryDays);
    list.bounceLoginName.clear();  // reset
    keys.Text("BounceLoginName", list.bounceLoginName, kNameWidth);
    list.bouncePassword.clear();  // reset
    keys.Text("BouncePassword", list.bouncePassword, kShortWidth);
    keys.Value("KillAttachments", list.killAttachments);
    keys.Value("IsModerated", list.moderated);
    keys.Value("SuppressFrom", list.suppressFrom);
    keys.Text("Leader", list.leader, kNameWidth);
    keys.Text("Trailer", list.trailer, kNameWidth);
    keys.Value("Nonsub", list.nonMemberPolicy);
    list.heldPostDays = kDefaultHeldPostDays;  // reset
    keys.Value("HeldPostDays", list.heldPostDays);
    keys.Text("FilterProg", list.filterProgram, kNameWidth);
    keys.Text("NotifyOwnerMessage", list.ownerNotice, kNameWidth);
    keys.Text("NotifyOwnerUnsubMessage", list.ownerUnsubNotice, kNameWidth);
    keys.Text("WelcomeMessage", list.welcomeMessage, kNameWidth);
    keys.Text("DepartureMessage", list.departureMessage, kNameWidth);
    list.confirmationRequest = kDefaultConfReqMessage;  // reset
    keys.Text("ConfReqMessage", list.confirmationRequest, kNameWidth);
    if (keys.Has("ControlledSubs")) {
        bool controlled = false;
        keys.Value("ControlledSubs", controlled);
        list.enableSubscribe = !controlled;
        list.enableLongSubscribe = !controlled;
        ConfigDeleteKey(store, list.name, "ControlledSubs");
    }
    keys.Value("EnableSubscribe", list.enableSubscribe);
    keys.Value("EnableLongSubscribe", list.enableLongSubscribe);
    keys.Value("EnableLongUnsubscribe", list.enableLongUnsubscribe);
    keys.Value("EnableWho", list.enableWho);
    keys.Value("RequireConfirmation", list.requireConfirmation);
    keys.Value("OwnersMayConfUnsub", list.ownersMayConfirmUnsub);
    {
        LockHolder hold(list.confirmationLock);
        list.confirmationHours = kDefaultConfirmationHours;  // reset
        keys.Value("ConfTime", list.confirmationHours);
    }
    keys.Value("SaveRejects", list.saveRejects);
    keys.Text("RejectDir", list.rejectDirectory, kNameWidth);
    keys.Text("language", list.languageCode, kShortWidth);
}

// FNV-1a over every key but "changed" (names, sizes and bytes), in the store's order.
uint64_t StoredKeysDigest(const ConfigHandle& store, const std::string& list) {
    uint64_t digest = 0xcbf29ce484222325ull;
    auto mix = [&digest](std::string_view bytes) {
        for (char c : bytes) {
            digest ^= static_cast<unsigned char>(c);
            digest *= 0x100000001b3ull;
        }
    };
    NameListCursor keys = NameListOpen(store, list, "");
    for (std::string key = NameListNext(keys, kNameWidth); !key.empty();
         key = NameListNext(keys, kNameWidth)) {
        if (key == "changed") continue;
        std::string value;
        if (!ConfigRead(store, list, key, value)) continue;
        mix(key);
        mix(std::to_string(value.size()));
        mix(std::string_view("\0", 1));
        mix(value);
    }
    NameListClose(keys);
    return digest;
}

// Every problem of the configuration is told at every load: the defaults that serve
// instead of a misspelt key or an impossible value would otherwise pass without a word.
void LogConfigurationProblems(const ConfigHandle& store) {
    LogIdentity identity = LogIdentityCreate(ProgramLogContext(), "INILoad ");
    for (const std::string& problem :
         CheckConfiguration(store, ListStoreIsText(), GetProgramDirectory()))
        LogLine(identity, "Configuration: " + problem);
    for (const std::string& advice : ConfigurationAdvice(store))
        LogLine(identity, "Configuration: " + advice);
}

}  // namespace

bool IsUsableListName(std::string_view name) {
    if (name.empty() || name.size() > kNameWidth || name.front() == '.') return false;
    for (char c : name) {
        bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

ListPtr CreateList(std::string_view name) {
    auto list = std::make_shared<ListRecord>();
    list->name = std::string(name.substr(0, kNameWidth));
    list->loginName = list->name;
    list->address = ListAddress(list->name);
    list->due = ListClockSeconds();
    list->mailbox = OpenMailbox(list->name);
    if (SettingsSnapshot settings = CurrentSettings(); settings->localMode) {
        // Made here, so that a list that never had a report has an empty mailbox, not a
        // missing one.
        (void)MakePrivateDirectory(settings->mailboxRoot + BounceAccountOf(list->name));
        list->bounceMailbox = OpenMailbox(BounceAccountOf(list->name));
    }
    return list;
}

void RefreshLists() {
    ListModule& m = Module();
    std::lock_guard<std::mutex> oneAtATime(m.refreshMutex);
    ConfigHandle store = ConfigOpen(ListStoreName(), ListStoreIsText());
    if (!store) return;
    LogConfigurationProblems(store);
    NameListCursor names = NameListOpen(store, "", "");
    for (std::string name = NameListNext(names); !name.empty(); name = NameListNext(names)) {
        if (name == kSystemApplicationName) continue;
        if (!IsUsableListName(name)) {
            // The name becomes a directory of the mail store: "..\\outside" would reach past it.
            LogLine(LogIdentityCreate(ProgramLogContext(), "INILoad "),
                    "List name \"" + name.substr(0, kRefusedEntryShown) +
                        "\" refused: use letters, digits, \"-\", \"_\" and \".\" (not first)");
            continue;
        }
        LoadList(store, name);
    }
    NameListClose(names);
    (void)ConfigClose(store);
    LockHolder hold(m.tableLock);
    for (const ListPtr& list : m.table) {
        if (!list->seen) list->toBeRemoved = true;
        list->seen = false;
    }
}

void LoadList(const ConfigHandle& store, std::string_view name) {
    ListModule& m = Module();
    ListPtr list = FindList(name);
    bool isNew = !list;
    if (isNew) {
        list = CreateList(name);
        {
            LockHolder hold(m.tableLock);
            m.table.push_front(list);
        }
        if (!MigrateMemberNames(store, list->name))
            LogLine(LogIdentityCreate(ProgramLogContext(), ListIdentityName(list->name)),
                    "The member names of list " + list->name +
                        " could not be carried over into its member list");
    }
    LockHolder hold(list->lock);
    bool wasArchiving = list->archiving;
    bool changed = true;
    bool flagged = false;
    if (!isNew) {
        uint8_t flag = 0;
        flagged = ConfigReadExact(store, list->name, "changed", flag) && flag != 0;
        changed = flagged || StoredKeysDigest(store, list->name) != list->storedKeys;
    }
    uint32_t archiveInterval = kDefaultArchiveInterval;
    uint8_t archiveUnit = 0;
    std::vector<Member> refused;
    bool intervalRaised = false;
    if (changed) {
        if (flagged) {
            if (!ConfigWriteVar(store, list->name, "changed", false))
                LogLine(list->identity, "The \"changed\" key of list " + list->name +
                                            " could not be reset; it is read again next time");
        }
        if (!isNew) {
            list->owners = std::make_unique<MemberSet>();
            list->members = std::make_unique<MemberSet>();
            list->accepted = std::make_unique<MemberSet>();
            list->memberCount = 0;
            list->digestMembers = 0;
        }
        LoadOwnerSet(store, list->name, *list->owners);
        (void)LoadMemberSet(store, list->name, "Members", *list->members);
        (void)LoadMemberSet(store, list->name, "Accept", *list->accepted);
        // An entry that is no single plain address never becomes a recipient: a line
        // "a@b,c@d" would otherwise add recipients to every forward file.
        refused = list->members->RemoveUnusable(IsAcceptableAddress);
        for (const Member& m : list->owners->RemoveUnusable(IsAcceptableAddress))
            refused.push_back(m);
        list->memberCount = 0;
        list->digestMembers = 0;
        for (const Member& m : list->members->Entries()) {
            ++list->memberCount;
            if (m.flags & kDigest) ++list->digestMembers;
        }
        const uint32_t intervalBefore = list->interval;
        ReadListKeys(store, *list, archiveInterval, archiveUnit);
        // 0 would check the mailbox again at once, for ever.
        intervalRaised = list->interval == 0;
        if (intervalRaised) list->interval = 1;
        // A shorter interval counts from now, not after the old one has run out.
        if (!isNew && list->interval < intervalBefore)
            ScheduleNoLaterThan(list, ListClockSeconds() + list->interval);
        LoginMailbox(*list->mailbox, list->loginName, list->password);
        if (!CurrentSettings()->localMode) {
            // Remote mode reads reports only from a POP3 account of their own.
            if (list->bounceLoginName.empty()) {
                CloseMailbox(list->bounceMailbox);
            } else {
                if (!list->bounceMailbox)
                    list->bounceMailbox = OpenMailbox(BounceAccountOf(list->name));
                LoginMailbox(*list->bounceMailbox, list->bounceLoginName, list->bouncePassword);
            }
        }
        LanguageHandle language = OpenLanguage(kLanguageStem, list->languageCode);
        list->language = std::move(language);
        list->storedKeys = StoredKeysDigest(store, list->name);  // after our own writes
    }
    list->seen = true;
    if (isNew) {
        list->identity =
            LogIdentityCreate(ProgramLogContext(), ListIdentityName(list->abbreviation));
        LogLine(list->identity, AdminText("ListChecker.addinglist", list->name));
    } else if (changed) {
        LogLine(list->identity, AdminText("ListChecker.refreshinglist", list->name));
    }
    if (intervalRaised)
        LogLine(list->identity, "The interval of list " + list->name +
                                    " is under one second; the list is checked once a second");
    for (const Member& m : refused)
        LogLine(list->identity, "An entry of list " + list->name +
                                    " is no plain address and gets no mail: \"" +
                                    m.address.substr(0, kRefusedEntryShown) +
                                    (m.address.size() > kRefusedEntryShown ? "..." : "") + "\"");
    if (wasArchiving && !list->archiving) {
        CloseArchive(list->archive);
    } else if (wasArchiving && list->archiving) {
        SetArchivePeriod(list->archive, archiveInterval, archiveUnit);
    } else if (!wasArchiving && list->archiving) {
        std::weak_ptr<ListRecord> weak = list;
        list->archive = OpenArchive(
            list->name, archiveInterval, archiveUnit,
            [weak](const std::string& archiveFile, const std::string& owedRecord) {
                if (ListPtr rolled = weak.lock()) DigestDue(rolled, archiveFile, owedRecord);
            },
            list->identity);
    }
    if (isNew) Schedule(list, list->due);
}

}  // namespace vorna
