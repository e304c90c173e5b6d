// Loading lists from the configuration store: every key with its first-load and reload
// defaults, the owners, the members, and the "changed" handshake with the configuration tool.
#include <algorithm>

#include "archives/archives.h"
#include "config/config_store.h"
#include "config/key_reader.h"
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
constexpr size_t kRefusedEntryShown = 80;  // of a refused member entry, in the log

// Keys marked "reset" take the table's default again when missing at a reload; the others
// keep what they had (the creation value for a new list). A number outside its range is
// refused (the check logs it at every load). True when the interval had to be raised.
bool ReadListKeys(const ConfigHandle& store, ListRecord& list) {
    TableKeyReader keys(store, list.name, ListKeys());
    // 0 would check the mailbox again at once, for ever: raised to 1.
    bool intervalRaised =
        keys.KeepNumber("interval", list.interval, OutOfRange::kClamped) == KeyRead::kAdjusted;
    keys.KeepText("RFC2919ID", list.rfc2919Id);
    keys.KeepFlag("Add2369Headers", list.add2369Headers);
    // FromRewrite wins; a store from before it keeps DMARCcompatible's all or nothing.
    bool dmarcCompatible = false;
    keys.Flag("DMARCcompatible", dmarcCompatible);
    uint8_t fromRewrite = dmarcCompatible ? 2 : 0;  // reset
    keys.Number("FromRewrite", fromRewrite, OutOfRange::kClamped);
    list.fromRewrite = static_cast<FromRewrite>(fromRewrite);
    keys.Flag("AuthorInCc", list.authorInCc);  // reset
    uint8_t replyTo = 0;
    keys.Number("ReplyToPolicy", replyTo, OutOfRange::kClamped);  // reset
    list.replyToPolicy = static_cast<ReplyToPolicy>(replyTo);
    keys.Text("ReplyToAddress", list.replyToAddress);  // reset
    keys.KeepText("Abbreviation", list.abbreviation);
    keys.Text("charset", list.charset);  // reset
    keys.KeepFlag("ArcEnabled", list.archiving);
    keys.Number("ArcInterval", list.archiveInterval);  // reset
    keys.Number("ArcTimeUnit", list.archiveTimeUnit);  // reset
    keys.KeepText("LoginName", list.loginName);
    keys.KeepText("Password", list.password);
    keys.Text("MailErrorsTo", list.errorsAddress);  // reset
    // The list's own bounce address, never the null sender: RFC 5321 wants failures of a
    // list's mail to reach whoever runs it.
    if (list.errorsAddress.empty()) list.errorsAddress = ListAddress(BounceAccountOf(list.name));
    keys.Flag("VerpReturnPaths", list.verpReturnPaths);  // reset
    // Reset, with the values no key holds.
    list.bounceSettings = BounceSettings{};
    keys.Number("BounceDisablePosts", list.bounceSettings.disablePosts);
    keys.Number("BounceHardDays", list.bounceSettings.hardDays);
    keys.Number("BounceSoftDays", list.bounceSettings.softDays);
    keys.Number("BounceForgetDays", list.bounceSettings.forgetDays);
    keys.Number("BounceProbeDays", list.bounceSettings.probeDays);
    keys.Number("BounceRemoveDays", list.bounceSettings.removeDays);
    keys.Number("BounceIncidentMembers", list.bounceSettings.incidentMembers);
    keys.Number("BounceSummaryDays", list.bounceSettings.summaryDays);
    keys.Text("BounceLoginName", list.bounceLoginName);  // reset
    keys.Text("BouncePassword", list.bouncePassword);    // reset
    keys.KeepFlag("KillAttachments", list.killAttachments);
    keys.KeepFlag("IsModerated", list.moderated);
    keys.KeepFlag("SuppressFrom", list.suppressFrom);
    keys.KeepText("Leader", list.leader);
    keys.KeepText("Trailer", list.trailer);
    keys.KeepNumber("Nonsub", list.nonMemberPolicy);
    keys.Number("HeldPostDays", list.heldPostDays);  // reset
    keys.KeepText("FilterProg", list.filterProgram);
    keys.KeepText("NotifyOwnerMessage", list.ownerNotice);
    keys.KeepText("NotifyOwnerUnsubMessage", list.ownerUnsubNotice);
    keys.KeepText("WelcomeMessage", list.welcomeMessage);
    keys.KeepText("DepartureMessage", list.departureMessage);
    keys.Text("ConfReqMessage", list.confirmationRequest);  // reset
    if (keys.Has("ControlledSubs")) {
        bool controlled = false;
        keys.KeepFlag("ControlledSubs", controlled);
        list.enableSubscribe = !controlled;
        list.enableLongSubscribe = !controlled;
        ConfigDeleteKey(store, list.name, "ControlledSubs");
    }
    keys.KeepFlag("EnableSubscribe", list.enableSubscribe);
    keys.KeepFlag("EnableLongSubscribe", list.enableLongSubscribe);
    keys.KeepFlag("EnableLongUnsubscribe", list.enableLongUnsubscribe);
    keys.KeepFlag("EnableWho", list.enableWho);
    keys.KeepFlag("RequireConfirmation", list.requireConfirmation);
    keys.KeepFlag("OwnersMayConfUnsub", list.ownersMayConfirmUnsub);
    {
        LockHolder hold(list.confirmationLock);
        keys.Number("ConfTime", list.confirmationHours);  // reset
    }
    keys.KeepFlag("SaveRejects", list.saveRejects);
    keys.KeepText("RejectDir", list.rejectDirectory);
    keys.KeepText("language", list.languageCode);
    return intervalRaised;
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
        intervalRaised = ReadListKeys(store, *list);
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
        SetArchivePeriod(list->archive, list->archiveInterval, list->archiveTimeUnit);
    } else if (!wasArchiving && list->archiving) {
        std::weak_ptr<ListRecord> weak = list;
        list->archive = OpenArchive(
            list->name, list->archiveInterval, list->archiveTimeUnit,
            [weak](const std::string& archiveFile, const std::string& owedRecord) {
                if (ListPtr rolled = weak.lock()) DigestDue(rolled, archiveFile, owedRecord);
            },
            list->identity);
    }
    if (isNew) Schedule(list, list->due);
}

}  // namespace vorna
