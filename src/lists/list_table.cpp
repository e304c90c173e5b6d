// List table, loading from the store, the check queue and the "list checker" task.
// Lock order: a list's lock before the check-queue lock or a member set's lock; the table
// lock is never held together with a list's lock (look-ups copy the table first).
#include "lists/list_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>

#include "archives/archives.h"
#include "lists/distribution.h"
#include "lists/member_store.h"
#include "platform/screen.h"
#include "platform/tasks.h"
#include "text/conversions.h"

namespace vorna {

namespace {

constexpr int kListCheckerUrgency = 3;
constexpr int kDigestUrgency = 3;
constexpr const char* kSystemApplicationName = "$SYS";
constexpr size_t kNameWidth = 256;
constexpr size_t kShortWidth = 32;
constexpr size_t kCharsetWidth = 64;
constexpr uint32_t kDefaultConfirmationHours = 24;
constexpr uint32_t kDefaultArchiveInterval = 28;

struct ListModule {
    LogContextPtr logContext;
    std::mutex settingsMutex;  // the settings below
    std::string storeName = "VORNA.INI";
    bool storeIsText = false;
    std::string mailDomain;
    int logDetail = 1;
    std::string adminAddress;
    LanguageHandle adminLanguage;
    LanguageHandle defaultLanguage;
    std::string notSubscribedFile;

    Lock tableLock;
    std::list<ListPtr> table;  // new lists at the front

    Lock queueLock;
    std::list<ListPtr> queue;  // ascending by due time
    Semaphore checkerWakeup{0};
    Semaphore checkerStopped{0};
    std::atomic<bool> stopping{false};
    bool checkerRunning = false;
};

ListModule& Module() {
    static ListModule* module = new ListModule;  // outlives every task that uses it
    return *module;
}

std::string AdminText(std::string_view key, std::string_view a = {}) {
    return TextToBufferA(ListAdminLanguage(), key, a);
}

// The digest task of a list. Digests join with the archives; until then it waits for its
// list to go and ends cleanly.
void DigestTask(ListPtr list) {
    for (;;) {
        list->wakeup.Wait();
        LockHolder hold(list->lock);
        if (!list->digestThreadRunning) break;
    }
    list->digestEnded.Signal();
}

// Keys marked "reset" take their default again when missing at a reload; the others keep
// what they had (the creation value for a new list).
void ReadListKeys(const ConfigHandle& store, ListRecord& list, uint32_t& archiveInterval,
                  uint8_t& archiveUnit) {
    ConfigKeyReader keys(store, list.name);
    keys.Value("interval", list.interval);
    keys.Text("RFC2919ID", list.rfc2919Id, kNameWidth);
    keys.Value("Add2369Headers", list.add2369Headers);
    list.dmarcCompatible = false;  // reset
    keys.Value("DMARCcompatible", list.dmarcCompatible);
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
    keys.Text("MailErrorsTo", list.errorsAddress, kNameWidth);
    keys.Value("KillAttachments", list.killAttachments);
    keys.Value("IsModerated", list.moderated);
    keys.Value("SuppressFrom", list.suppressFrom);
    keys.Text("Leader", list.leader, kNameWidth);
    keys.Text("Trailer", list.trailer, kNameWidth);
    keys.Value("Nonsub", list.nonMemberPolicy);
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

void LoadOwners(const ConfigHandle& store, ListRecord& list) {
    size_t size = 0;
    if (ConfigItemSize(store, list.name, "Owners", size)) {
        LoadMemberSet(store, list.name, "Owners", *list.owners);
        return;
    }
    std::string single;
    if (!ConfigReadString(store, list.name, "ListOwner", single, kNameWidth))
        (void)ConfigReadString(store, list.name, "Moderator", single, kNameWidth);
    if (!single.empty()) list.owners->AddMember(single, kOrdinaryMember);
}

void RemoveList(const ListPtr& list) {
    ListModule& m = Module();
    LogLine(list->identity, AdminText("ListChecker.removing", list->name));
    {
        LockHolder hold(m.tableLock);
        m.table.remove(list);
    }
    LockHolder hold(list->lock);
    list->owners = std::make_unique<MemberSet>();
    list->members = std::make_unique<MemberSet>();
    if (list->archiving) CloseArchive(list->archive);
    list->archiving = false;
    CloseMailbox(list->mailbox);
    {
        LockHolder holdConfirmations(list->confirmationLock);
        list->pendingConfirmations.clear();
    }
    CloseLanguage(list->language);
}

// Ends a list's digest task and waits for it; the list is locked on entry and unlocked
// on return.
void StopDigestTask(ListRecord& list) {
    bool running = list.digestThreadRunning;
    list.digestThreadRunning = false;
    if (running) list.wakeup.Signal();
    list.lock.Release();
    if (running) list.digestEnded.Wait();
}

void CheckList(const ListPtr& list, int64_t now) {
    list->lock.Acquire();
    if (ListLogDetail() >= 3) LogLine(list->identity, AdminText("ListChecker.checkingnew"));
    if (list->toBeRemoved) {
        StopDigestTask(*list);
        RemoveList(list);
        return;
    }
    ProcessListMailbox(*list);
    Schedule(list, now + list->interval);
    list->lock.Release();
}

void ListChecker() {
    ListModule& m = Module();
    int64_t waitMs = kIdleCheckerWaitMs;
    for (;;) {
        (void)m.checkerWakeup.WaitWithTimeout(waitMs);
        if (m.stopping) break;
        m.queueLock.Acquire();
        int64_t now = ListClockSeconds();
        while (!m.queue.empty() && m.queue.front()->due <= now) {
            ListPtr list = m.queue.front();
            m.queue.pop_front();
            m.queueLock.Release();
            CheckList(list, now);
            m.queueLock.Acquire();
            if (m.stopping) break;
            now = ListClockSeconds();
        }
        waitMs = m.queue.empty() ? kIdleCheckerWaitMs
                                 : (m.queue.front()->due - ListClockSeconds()) * 1000;
        m.queueLock.Release();
        if (m.stopping) break;
    }
    m.checkerStopped.Signal();
}

// One module setting, read under the settings lock.
template <typename T>
T Setting(T ListModule::*field) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.settingsMutex);
    return m.*field;
}

}  // namespace

// ---- module life ----

void InitListProcessing() {
    ListModule& m = Module();
    if (!m.logContext) m.logContext = LogContextCreate();
    m.stopping = false;
    if (ScreenPresent()) {
        ScreenClear();
        SetScrollRegion(2, 30);
    }
    if (!m.checkerRunning)
        m.checkerRunning = StartTask(ListChecker, kListCheckerUrgency, "list checker");
}

void StopListProcessing() {
    ListModule& m = Module();
    m.stopping = true;
    for (const ListPtr& list : AllLists()) {
        list->lock.Acquire();
        StopDigestTask(*list);
    }
    if (m.checkerRunning) {
        m.checkerWakeup.Signal();
        m.checkerStopped.Wait();
        m.checkerRunning = false;
    }
    {
        LockHolder holdQueue(m.queueLock);
        m.queue.clear();
    }
    {
        LockHolder holdTable(m.tableLock);
        m.table.clear();
    }
    LogContextClose(m.logContext);
}

LogContext* ProgramLogContext() {
    return Module().logContext.get();
}

// ---- settings ----

void SetListStore(std::string_view name, bool useText) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.settingsMutex);
    m.storeName = std::string(name);
    m.storeIsText = useText;
}

std::string ListStoreName() {
    return Setting(&ListModule::storeName);
}

bool ListStoreIsText() {
    return Setting(&ListModule::storeIsText);
}

void SetListDomainAndDetail(std::string_view mailDomain, int logDetail) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.settingsMutex);
    m.mailDomain = std::string(mailDomain);
    m.logDetail = logDetail;
}

int ListLogDetail() {
    return Setting(&ListModule::logDetail);
}

std::string ListMailDomain() {
    return Setting(&ListModule::mailDomain);
}

std::string ListAddress(std::string_view listName) {
    std::string domain = ListMailDomain();
    return domain.empty() ? std::string(listName) : std::string(listName) + "@" + domain;
}

void SetAdminAddress(std::string_view address, LanguageHandle adminLanguage,
                     LanguageHandle defaultLanguage) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.settingsMutex);
    m.adminAddress = std::string(address);
    m.adminLanguage = std::move(adminLanguage);
    m.defaultLanguage = std::move(defaultLanguage);
}

std::string AdminAddress() {
    return Setting(&ListModule::adminAddress);
}

LanguageHandle ListAdminLanguage() {
    return Setting(&ListModule::adminLanguage);
}

LanguageHandle ListDefaultLanguage() {
    return Setting(&ListModule::defaultLanguage);
}

std::string NotSubscribedFile() {
    return Setting(&ListModule::notSubscribedFile);
}

int64_t ListClockSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ListIdentityName(std::string_view abbreviation) {
    std::string name(abbreviation.substr(0, 8));
    name.resize(8, ' ');
    return name;
}

// ---- loading ----

ListPtr CreateList(std::string_view name) {
    auto list = std::make_shared<ListRecord>();
    list->name = std::string(name.substr(0, kNameWidth));
    list->loginName = list->name;
    list->address = ListAddress(list->name);
    list->due = ListClockSeconds();
    list->mailbox = OpenMailbox(list->name);
    return list;
}

void RefreshLists() {
    ListModule& m = Module();
    ConfigHandle store = ConfigOpen(ListStoreName(), ListStoreIsText());
    if (!store) return;
    {
        std::string notSubscribed = kDefaultNotSubscribedFile;
        (void)ConfigReadString(store, kSystemApplicationName, "NotSubscribed", notSubscribed,
                               kNameWidth);
        std::lock_guard<std::mutex> hold(m.settingsMutex);
        m.notSubscribedFile = notSubscribed;
    }
    NameListCursor names = NameListOpen(store, "", "");
    for (std::string name = NameListNext(names); !name.empty(); name = NameListNext(names)) {
        if (name != kSystemApplicationName) LoadList(store, name);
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
        (void)MigrateMemberNames(store, list->name);
    }
    LockHolder hold(list->lock);
    bool wasArchiving = list->archiving;
    bool changed = true;
    if (!isNew) {
        uint8_t flag = 0;
        changed = ConfigReadExact(store, list->name, "changed", flag) && flag != 0;
    }
    uint32_t archiveInterval = kDefaultArchiveInterval;
    uint8_t archiveUnit = 0;
    if (changed) {
        if (!isNew) {
            (void)ConfigWriteVar(store, list->name, "changed", false);
            list->owners = std::make_unique<MemberSet>();
            list->members = std::make_unique<MemberSet>();
            list->memberCount = 0;
            list->digestMembers = 0;
        }
        LoadOwners(store, *list);
        LoadedMembers loaded = LoadMemberSet(store, list->name, "Members", *list->members);
        list->memberCount = static_cast<uint32_t>(loaded.count);
        list->digestMembers = static_cast<uint32_t>(loaded.digests);
        ReadListKeys(store, *list, archiveInterval, archiveUnit);
        LoginMailbox(*list->mailbox, list->loginName, list->password);
        LanguageHandle language = OpenLanguage(kLanguageStem, list->languageCode);
        list->language = std::move(language);
    }
    list->seen = true;
    if (isNew) {
        list->identity =
            LogIdentityCreate(ProgramLogContext(), ListIdentityName(list->abbreviation));
        LogLine(list->identity, AdminText("ListChecker.addinglist", list->name));
    } else if (changed) {
        LogLine(list->identity, AdminText("ListChecker.refreshinglist", list->name));
    }
    if (wasArchiving && !list->archiving) {
        CloseArchive(list->archive);
    } else if (!wasArchiving && list->archiving) {
        list->archive =
            OpenArchive(list->name, archiveInterval, archiveUnit, list->wakeup, list->identity);
    }
    if (isNew) {
        Schedule(list, list->due);
        list->digestThreadRunning =
            StartTask([list] { DigestTask(list); }, kDigestUrgency, "digest");
    }
}

// ---- the check queue ----

void Schedule(const ListPtr& list, int64_t due) {
    ListModule& m = Module();
    {
        LockHolder hold(m.queueLock);
        list->due = due;
        m.queue.remove(list);
        auto place = std::find_if(m.queue.begin(), m.queue.end(),
                                  [due](const ListPtr& l) { return l->due > due; });
        m.queue.insert(place, list);
    }
    m.checkerWakeup.Signal();
}

void CheckAllListsNow() {
    ListModule& m = Module();
    {
        LockHolder hold(m.queueLock);
        int64_t now = ListClockSeconds();
        for (const ListPtr& list : m.queue) list->due = now;
    }
    m.checkerWakeup.Signal();
}

// ---- questions about lists ----

ListPtr FindList(std::string_view name) {
    ListModule& m = Module();
    LockHolder hold(m.tableLock);
    for (const ListPtr& list : m.table) {
        if (SameAddress(list->name, name)) return list;
    }
    return nullptr;
}

std::vector<ListPtr> AllLists() {
    ListModule& m = Module();
    LockHolder hold(m.tableLock);
    return std::vector<ListPtr>(m.table.begin(), m.table.end());
}

bool IsOwner(std::string_view address, ListRecord& list) {
    LockHolder hold(list.lock);
    return list.owners->IsMember(address);
}

bool IsListMember(std::string_view address, ListRecord& list) {
    LockHolder hold(list.lock);
    return list.members->IsMember(address);
}

LanguageHandle LanguageOf(ListRecord& list) {
    LockHolder hold(list.lock);
    return list.language;
}

bool RequiresConfirmation(ListRecord& list) {
    LockHolder hold(list.lock);
    return list.requireConfirmation;
}

bool MayListMembers(std::string_view address, ListRecord& list) {
    LockHolder hold(list.lock);
    return list.enableWho || list.owners->IsMember(address);
}

LanguageHandle LanguageForAddress(std::string_view address, bool& found) {
    struct Tally {
        LanguageHandle language;
        int count;
    };
    std::vector<Tally> tally;
    for (const ListPtr& list : AllLists()) {
        LanguageHandle language;
        {
            LockHolder hold(list->lock);
            if (!list->members->IsMember(address)) continue;
            language = list->language;
        }
        auto it = std::find_if(tally.begin(), tally.end(),
                               [&](const Tally& t) { return t.language == language; });
        if (it == tally.end()) {
            tally.push_back({language, 1});
            continue;
        }
        ++it->count;
        // Move ahead of every entry whose count is now strictly smaller.
        while (it != tally.begin() && std::prev(it)->count < it->count) {
            std::iter_swap(it, std::prev(it));
            --it;
        }
    }
    found = !tally.empty();
    return found ? tally.front().language : ListDefaultLanguage();
}

void ListArchiveIndex(FileHandle& file, const LanguageHandle& language, ListRecord& list) {
    WriteArchiveIndex(file, language, list.name);
}

}  // namespace vorna
