// The store is chosen as the daemon would find it in the current directory: VORNA.TNI
// when it exists (the daemon's option "T"), else VORNA.INI; "--config FILE" names one.
#include "control/list_admin.h"

#include <algorithm>
#include <optional>

#include "config/config_store.h"
#include "config/key_catalogue.h"
#include "config/key_reader.h"
#include "control/bounce_admin.h"
#include "control/dkim_admin.h"
#include "control/held_admin.h"
#include "lists/configuration_check.h"
#include "lists/header_rewrite.h"
#include "lists/list_table.h"
#include "lists/member_import.h"
#include "lists/member_store.h"
#include "lists/members.h"
#include "platform/conversions.h"
#include "platform/daemon_lock.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/named_event.h"
#include "settings/global_settings.h"
#include "text/address_check.h"
#include "transport/transport_settings.h"

namespace vorna {

namespace {

// This is the application that holds the global settings. It is left out of every list walk and
// refused as a list name.
constexpr const char* kSystem = "$SYS";
// Commit sets this flag inside a changed list so the daemon knows which list to re-read. NewList
// leaves it out of the defaults it writes.
constexpr const char* kChangedKey = "changed";
// Commands that change the store wait up to this long for the store's lock, through
// SetConfigLockWait, before failing.
constexpr std::chrono::seconds kChangeLockWait{60};

// Holds the configuration file's name and whether it is the text format. The format follows the
// name's ".TNI" ending, in any case.
struct StoreChoice {
    std::string name;
    bool text = false;
};

// The size test comes first, so the substr offset cannot go below zero. For example,
// "conf/vorna.tni" against ".TNI" gives true.
bool EndsWithNoCase(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           EqualsNoCase(std::string_view(text).substr(text.size() - tail.size()), tail);
}

// A password is not for the screen (nor a terminal's scrollback): only whether it is set.
bool IsSecretKey(const KeyInfo& key) {
    // The test is case-blind on the key's name. Show and Set use it to replace such a value with a
    // note.
    return EndsWithNoCase(key.name, "Password");
}

// A given path always wins, and its format comes from its suffix. Without one, VORNA.INI is
// returned even when it does not exist; Session::Open then decides whether to create it.
StoreChoice ChooseStore(const std::optional<std::string>& given) {
    if (given) return {*given, EndsWithNoCase(*given, ".TNI")};
    if (FileExists("VORNA.TNI")) return {"VORNA.TNI", true};
    return {"VORNA.INI", false};
}

// A path given by another program: empty for the store in the current directory.
StoreChoice ChooseConfig(const std::string& configPath) {
    return ChooseStore(configPath.empty() ? std::nullopt : std::optional<std::string>(configPath));
}

// Every application but "$SYS": the lists, in the store's order.
std::vector<std::string> ListNames(const ConfigHandle& store) {
    // The walk ends at the first empty name the cursor returns. The store is walked afresh on
    // every call.
    std::vector<std::string> names;
    NameListCursor cursor = NameListOpen(store, "", "");
    for (std::string name = NameListNext(cursor); !name.empty(); name = NameListNext(cursor))
        if (name != kSystem) names.push_back(name);
    NameListClose(cursor);
    return names;
}

// The list's name as stored, found by the address case rule.
std::optional<std::string> FindStoredList(const ConfigHandle& store, std::string_view name) {
    // The first stored name that SameAddress accepts is returned. Later commands therefore write
    // under the stored spelling, not the typed one.
    for (const std::string& stored : ListNames(store))
        if (SameAddress(stored, name)) return stored;
    return std::nullopt;
}

// The store's directory, the daemon's data directory, with its "/" (empty: here).
std::string DataDirectoryOf(const StoreChoice& choice) {
    // The result ends in exactly one "/" whether or not DirectoryName keeps it. A bare file name
    // gives an empty string, which puts later paths in the current directory.
    std::string directory = DirectoryName(choice.name);
    if (!directory.empty() && directory.back() != '/') directory += '/';
    return directory;
}

// Posts the event to the daemon of the data directory (UPDATED: reload), else sends it the
// signal its unit uses for a reload; says what became of it, and the truth when neither
// reaches it. later: what waits ("the change is read").
void TellDaemon(const std::string& dataDirectory, const char* event, const char* todo,
                const char* later, std::ostream& out, std::ostream& err) {
    // There are three attempts in order. First comes the named event, used only when ListingDaemon
    // reports a listener and the event both opens and posts. Next comes the PID from the instance
    // lock file. Last comes a reload signal to that PID. Whatever ListeningDaemon put in problem
    // reappears in the final error.
    std::string problem;
    if (ListeningDaemon(&problem)) {
        NamedEvent named;
        if (named.OpenOrCreate(event) && named.Post()) {
            out << "The daemon was told to " << todo << ".\n";
            return;
        }
    }
    // Without a lock holder, no daemon runs on this data directory, and the change simply waits
    // for the next start.
    std::optional<long> pid = InstanceLockHolder(dataDirectory + kInstanceLockFile);
    if (!pid) {
        out << "No daemon is running; " << later << " at its next start.\n";
        return;
    }
    std::string reason;
    if (AskProcessToReload(*pid, reason)) {
        out << "The daemon (PID " << *pid << ") was told to reload";
        // A reload signal only makes the daemon re-read. For RECEIVED (a check) the message adds
        // that the work itself waits for the daemon's next check.
        if (std::string_view(event) != kEventUpdated) out << "; " << later << " at its next check";
        out << ".\n";
        return;
    }
    // Both reasons are given when both routes failed. The command's exit code does not depend on
    // this message.
    err << "vornactl: a daemon (PID " << *pid << ") runs on this store but cannot be told ("
        << (problem.empty() ? reason : problem + "; " + reason) << "); " << later
        << " at its next reload: run \"vornactl post updated\" as its user or \"systemctl "
           "reload vorna\"\n";
}

// RECEIVED makes the daemon check its lists now, as a newly arrived post would.
void TellDaemonToCheck(const StoreChoice& choice, const char* later, std::ostream& out,
                       std::ostream& err) {
    // RECEIVED is posted with the wording "carry it out". The signal fallback of TellDaemon
    // applies here too.
    TellDaemon(DataDirectoryOf(choice), kEventReceived, "carry it out", later, out, err);
}

// Wraps one command's store. Open or OpenForReading must succeed before Store, List or Commit
// touch store_. Commit closes the store, so one Session carries one saved change.
class Session {
  public:
    Session(StoreChoice choice, std::ostream& out, std::ostream& err)
        : choice_(std::move(choice)), out_(out), err_(err) {}

    // Opens the store; a missing one is created only when asked.
    bool Open(bool createMissing) {
        // A missing file is created in the chosen format only when createMissing is set. Otherwise
        // the message points to --config or newlist.
        bool exists = FileExists(choice_.name);
        if (!exists && !createMissing) {
            err_ << "vornactl: no configuration file " << choice_.name
                 << " here (use --config FILE, or vornactl newlist to start one)\n";
            return false;
        }
        store_ = exists ? ConfigOpen(choice_.name, choice_.text)
                        : ConfigCreate(choice_.name, choice_.text);
        if (!store_) {
            err_ << "vornactl: " << choice_.name
                 << " cannot be opened (damaged, or held by another program); nothing written\n";
            return false;
        }
        return true;
    }

    // Opens the store for reading only: no write access and no lock needed.
    bool OpenForReading() {
        // A read-only open needs no lock. The message separates a file that is absent from one
        // that exists but cannot be read.
        store_ = ConfigOpenReadOnly(choice_.name, choice_.text);
        if (!store_) {
            err_ << "vornactl: " << choice_.name
                 << (FileExists(choice_.name) ? " cannot be read (damaged, or not readable)"
                                              : " not found here (use --config FILE)")
                 << "\n";
            return false;
        }
        return true;
    }

    ConfigHandle& Store() { return store_; }

    // Resolves the typed name to its stored spelling and reports a missing list on err. Every
    // caller turns nullopt into exit 1 without printing again.
    std::optional<std::string> List(std::string_view name) {
        std::optional<std::string> stored = FindStoredList(store_, name);
        if (!stored) err_ << "vornactl: no list " << name << " in " << choice_.name << "\n";
        return stored;
    }

    // Marks the list for re-reading, saves, and tells a listening daemon.
    int Commit(const std::string& list, const std::string& done) {
        // The changed flag is written before the close, so it is saved together with the change.
        // An empty list, as in global settings or rmlist, skips the flag. ConfigClose is the save
        // itself, and the daemon is told only after it succeeds. The return is 0 even when telling
        // the daemon fails, because the change is saved.
        if (!list.empty() && !ConfigWriteVar(store_, list, kChangedKey, true)) return Fail();
        if (!ConfigClose(store_)) return Fail();
        out_ << done << "\n";
        TellDaemon(DataDirectoryOf(choice_), kEventUpdated, "reload", "the change is read", out_,
                   err_);
        return 0;
    }

    int Fail() {
        // Returns 1 for callers to return directly. The wording rests on the store not having been
        // closed, and so not saved.
        err_ << "vornactl: " << choice_.name << " could not be written; it is as it was\n";
        return 1;
    }

  private:
    StoreChoice choice_;
    std::ostream& out_;
    std::ostream& err_;
    ConfigHandle store_;
};

// Writes bytes that EncodeKeyValue made, in the key's own kind and width.
bool WriteTyped(const ConfigHandle& store, const std::string& application, const KeyInfo& key,
                const std::string& bytes) {
    // Text keys are written as strings. Other values are read as little-endian bytes: for {0x10,
    // 0x27} the loop takes 0x27, then 0x10, giving 0x2710 = 10000. Width 1 reads bytes[0], so it
    // relies on EncodeKeyValue having produced at least one byte.
    if (key.kind == KeyKind::Text) return ConfigWriteString(store, application, key.name, bytes);
    if (key.width == 1)
        return ConfigWriteVar(store, application, key.name, static_cast<uint8_t>(bytes[0]));
    uint32_t value = 0;
    for (size_t i = bytes.size(); i > 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
    return ConfigWriteVar(store, application, key.name, value);
}

MemberFlags FlagsFromOption(const std::string& option, bool& ok) {
    // No option gives an ordinary member. An unknown option sets ok false, and its 0 is not used:
    // ChangeMember stops with exit 2.
    ok = true;
    if (option.empty()) return kOrdinaryMember;
    if (option == "--readonly") return kReceivesMail;
    if (option == "--writeonly") return kMayPost;
    if (option == "--digest") return kDigest | kMayPost;
    ok = false;
    return 0;
}

std::string Entry(const Member& member) {
    // The member is shown in the form "(letters)address", or as the bare address when FlagLetters
    // gives nothing.
    std::string letters = FlagLetters(member.flags);
    return letters.empty() ? member.address : "(" + letters + ")" + member.address;
}

bool LoadSet(const ConfigHandle& store, const std::string& list, const char* key, MemberSet& set) {
    // A missing key leaves the set untouched, and the result is true either way. Values are
    // appended, so every caller passes a fresh, empty set.
    std::string value;
    if (ConfigRead(store, list, key, value)) set.AppendSerialised(value);
    return true;
}

int Lists(Session& s, std::ostream& out) {
    // A list with no Members key counts 0 members.
    for (const std::string& name : ListNames(s.Store())) {
        MemberSet members;
        LoadSet(s.Store(), name, "Members", members);
        out << name << "  " << members.Size() << " member(s)\n";
    }
    return 0;
}

int Show(Session& s, const std::string& name, std::ostream& out) {
    std::optional<std::string> list = s.List(name);
    if (!list) return 1;
    out << "List " << *list << "\n";
    for (const KeyInfo& key : ListKeys()) {
        std::string value;
        // A value is shown decoded only when it is stored and CheckStoredValue finds nothing
        // wrong. Otherwise the catalogue default is shown with a note saying why.
        bool stored = ConfigRead(s.Store(), *list, key.name, value);
        bool usable = stored && CheckStoredValue(key, value).empty();
        std::string shown = usable ? ShowStoredValue(key, value) : key.defaultText;
        // A stored secret is masked whether or not its value is usable. An unstored secret shows
        // its default.
        if (IsSecretKey(key) && stored) shown = "(set, not shown)";
        out << "  " << key.name << " = " << shown
            << (usable   ? ""
                : stored ? "  (default; stored value unusable)"
                         : "  (default)")
            << "\n";
    }
    // Problems are listed after the keys, but the exit stays 0: show reports and does not judge.
    for (const KeyProblem& problem : CheckApplicationKeys(s.Store(), *list))
        out << "  problem: " << problem.text << "\n";
    return 0;
}

// key is "Members" or "Owners". A member's stopped or paused delivery is spelled out after its
// flag letters.
int Members(Session& s, const std::string& name, const char* key, std::ostream& out) {
    std::optional<std::string> list = s.List(name);
    if (!list) return 1;
    MemberSet members;
    LoadSet(s.Store(), *list, key, members);
    for (const Member& m : members.Entries()) {
        std::string letters = FlagLetters(m.flags);
        out << m.address << (letters.empty() ? "" : "  " + letters)
            << ((m.flags & kBounceDisabled) ? "  (delivery disabled: bounces)" : "")
            << ((m.flags & kDeliveryPaused) ? "  (no mail: paused)" : "") << "\n";
    }
    return 0;
}

// Creates the list's mailbox directory when the store says local mode.
void MakeMailbox(const ConfigHandle& store, const std::string& list, std::ostream& out,
                 std::ostream& err) {
    // Nothing is done in remote mode. The mailbox root is found the way the daemon finds it, with
    // the mail domain added to the path only when the root is multi-domain.
    GlobalSettings settings = ReadGlobalSettings(store, false, GetProgramDirectory());
    if (!settings.localPilcor) return;
    MailRootChoice root = FindMailRoot(settings, GetProgramDirectory(), false);
    UseLocalMailRoot(settings, root.mailRoot, root.multiDomain ? settings.mailDomain : "");
    std::string directory = settings.mailboxRoot + list;
    // An existing directory is left alone and nothing is said. A failed create is reported but
    // does not stop NewList from saving the list.
    if (DirectoryExists(directory)) return;
    if (MakeDirectory(directory)) {
        out << "Mailbox directory " << PosixPath(directory) << " created.\n";
    } else {
        err << "vornactl: mailbox directory " << PosixPath(directory)
            << " could not be created; create it before posting to the list\n";
    }
}

int NewList(Session& s, const std::string& name, const std::vector<std::string>& owners,
            std::ostream& out, std::ostream& err) {
    // All checks that need no store come first: the name's form, the "-bounces" ending, at least
    // one owner, and each owner's address. A bad name therefore never creates a configuration
    // file. A missing owner exits 2, like a usage error.
    if (!IsUsableListName(name)) {
        err << "vornactl: \"" << name
            << "\" is no list name: use letters, digits, \"-\", \"_\" and \".\" (not first)\n";
        return 1;
    }
    if (!ListOfBounceAccount(name).empty()) {
        // LIST-bounces is every list's bounce address (and mailbox).
        err << "vornactl: \"" << name << "\" ends in \"-bounces\", which names a list's bounce "
            << "address\n";
        return 1;
    }
    if (owners.empty()) {
        err << "vornactl: a new list needs at least one --owner ADDRESS\n";
        return 2;
    }
    for (const std::string& owner : owners) {
        if (!IsAcceptableAddress(owner)) {
            err << "vornactl: \"" << owner << "\" is no plain address\n";
            return 1;
        }
    }
    if (!s.Open(true)) return 1;
    // A name matching "$SYS" is refused as already existing, since that application holds the
    // global settings.
    if (FindStoredList(s.Store(), name) || SameAddress(name, kSystem)) {
        err << "vornactl: a list " << name << " exists already\n";
        return 1;
    }
    GlobalSettings settings = ReadGlobalSettings(s.Store(), false, GetProgramDirectory());
    // The name must not clash with the administrator's name or the forward directory from the
    // global settings.
    if (std::string clash = ListNameClash(name, settings.adminName, settings.forwardDirectory);
        !clash.empty()) {
        err << "vornactl: \"" << name << "\" cannot be a list's name: " << clash << "\n";
        return 1;
    }
    MemberSet ownerSet;
    // Repeated --owner addresses collapse to one, so the count in the final message is of distinct
    // owners.
    for (const std::string& owner : owners)
        if (!ownerSet.IsMember(owner)) ownerSet.AddMember(owner, kOrdinaryMember);
    // An empty Members value is written so the new list has its key from the start.
    if (!ConfigWrite(s.Store(), name, "Owners", ownerSet.SerialiseMembers()) ||
        !ConfigWrite(s.Store(), name, "Members", MemberSet().SerialiseMembers()))
        return s.Fail();
    // A new list sends List-Id and the RFC 2369 headers that mailbox providers look for;
    // the catalogue keeps "off" as the default of a list stored without the key.
    std::string mailDomain;
    // The domain comes from "$SYS" only. An unset MailDomain leaves it empty for DefaultListId.
    TableKeyReader(s.Store(), kSystem, SystemKeys()).KeepText("MailDomain", mailDomain);
    const std::string listId = DefaultListId(name, mailDomain);
    // Every plain key with its first-load default, so "show" and a hand editor see them.
    for (const KeyInfo& key : ListKeys()) {
        std::string bytes, reason;
        std::string_view text = key.defaultText;
        if (key.name == std::string_view("Add2369Headers")) text = "1";
        if (key.name == std::string_view("RequireConfirmation")) text = "1";  // double opt-in
        if (key.name == std::string_view("RFC2919ID")) text = listId;
        if (key.kind == KeyKind::MemberSet || key.name == std::string_view(kChangedKey) ||
            key.name == std::string_view("ControlledSubs") || text.starts_with('('))
            continue;
        if (key.kind == KeyKind::Text && text.empty()) continue;
        if (!EncodeKeyValue(key, text, bytes, reason)) continue;
        if (!WriteTyped(s.Store(), name, key, bytes)) return s.Fail();
    }
    // A new list rewrites From only for authors whose DMARC policy asks it.
    if (!ConfigWriteVar(s.Store(), name, "FromRewrite", static_cast<uint8_t>(1))) return s.Fail();
    // A new list's mail goes out from a keyed return path per member. Older lists keep one
    // address: their mail server may not pass the "+TOKEN" on yet.
    if (!ConfigWriteVar(s.Store(), name, "VerpReturnPaths", true)) return s.Fail();
    // A new list keeps the poster's own Reply-To: a private answer stays private.
    if (!ConfigWriteVar(s.Store(), name, "ReplyToPolicy", static_cast<uint8_t>(1))) return s.Fail();
    // A new list holds a stranger's post for its owners instead of mailing it to everyone.
    if (!ConfigWriteVar(s.Store(), name, "Nonsub", static_cast<uint8_t>(3))) return s.Fail();
    // The mailbox is made before the commit, so its message comes before the "created" line.
    // Commit then marks the new list as changed.
    MakeMailbox(s.Store(), name, out, err);
    return s.Commit(
        name, "List " + name + " created with " + std::to_string(ownerSet.Size()) + " owner(s).");
}

// The list's own application is deleted, so Commit gets an empty name and writes no changed flag.
int RemoveList(Session& s, const std::string& name) {
    if (!s.Open(false)) return 1;
    std::optional<std::string> list = s.List(name);
    if (!list) return 1;
    if (!ConfigDeleteApplication(s.Store(), *list)) return s.Fail();
    return s.Commit("", "List " + *list + " removed (its mailbox and archives are kept).");
}

// The stored name of the list an address is added to (a plain address only) or removed
// from; nothing (said on err) when it cannot be.
std::optional<std::string> ListToChange(Session& s, const std::string& name,
                                        const std::string& address, bool add, std::ostream& err) {
    // The address is checked only when adding, so an address already stored in an odd form can
    // still be removed.
    if (add && !IsAcceptableAddress(address)) {
        err << "vornactl: \"" << address << "\" is no plain address\n";
        return std::nullopt;
    }
    if (!s.Open(false)) return std::nullopt;
    return s.List(name);
}

// Keeps the outcomes apart for RemoveMemberFromStore. ChangeMember folds them into 0 or 1.
enum class MemberChange : uint8_t { kDone, kNoChange, kNoList, kFailed };

// Adds or removes a member of the stored list; said on out and err as vornactl says it.
MemberChange ChangeStoredMembers(Session& s, const std::string& name, const std::string& address,
                                 MemberFlags flags, bool add, std::ostream& err) {
    // This repeats ListToChange's check because RemoveMemberFromStore calls this path without it.
    if (add && !IsAcceptableAddress(address)) {
        err << "vornactl: \"" << address << "\" is no plain address\n";
        return MemberChange::kNoChange;
    }
    if (!s.Open(false)) return MemberChange::kFailed;
    std::optional<std::string> list = s.List(name);
    if (!list) return MemberChange::kNoList;
    MemberSet members;
    LoadSet(s.Store(), *list, "Members", members);
    // Comparing add with IsMember refuses both adding a member who is already there and removing
    // one who is not, without writing anything.
    if (add == members.IsMember(address)) {
        err << "vornactl: " << address << (add ? " is already" : " is not") << " a member of "
            << *list << "\n";
        return MemberChange::kNoChange;
    }
    if (add) {
        members.AddMember(address, flags);
    } else {
        members.RemoveMember(address);
    }
    if (!ConfigWrite(s.Store(), *list, "Members", members.SerialiseMembers())) {
        (void)s.Fail();
        return MemberChange::kFailed;
    }
    int committed = s.Commit(*list, add ? "Added " + Entry({address, flags}) + " to " + *list + "."
                                        : "Removed " + address + " from " + *list + ".");
    // Commit's non-zero result, a failed save, becomes kFailed. Its daemon messages have already
    // been printed either way.
    return committed == 0 ? MemberChange::kDone : MemberChange::kFailed;
}

int ChangeMember(Session& s, const std::string& name, const std::string& address,
                 const std::string& option, bool add, std::ostream& err) {
    // The option is checked before the store is opened. An unknown one exits 2, the usage code.
    bool ok = true;
    MemberFlags flags = FlagsFromOption(option, ok);
    if (!ok) {
        err << "vornactl: unknown option " << option << " (--readonly, --writeonly, --digest)\n";
        return 2;
    }
    return ChangeStoredMembers(s, name, address, flags, add, err) == MemberChange::kDone ? 0 : 1;
}

// vornactl add|remove LIST ADDRESS --owner. A list from before "Owners" names its one owner
// in ListOwner (or Moderator): that one is carried into Owners with the change.
int ChangeOwner(Session& s, const std::string& name, const std::string& address, bool add,
                std::ostream& err) {
    // Unlike the member path, owners come through LoadOwnerSet, which carries a pre-"Owners" owner
    // into the set before it is changed.
    std::optional<std::string> list = ListToChange(s, name, address, add, err);
    if (!list) return 1;
    MemberSet owners;
    LoadOwnerSet(s.Store(), *list, owners);
    if (add == owners.IsMember(address)) {
        err << "vornactl: " << address << (add ? " is already" : " is not") << " an owner of "
            << *list << "\n";
        return 1;
    }
    // IsMember has already passed, so an owner set of size 1 here holds exactly the address being
    // removed.
    if (!add && owners.Size() == 1) {
        // A list without an owner has nobody to approve, to tell, or to ask.
        err << "vornactl: " << address << " is the last owner of " << *list
            << "; add another first\n";
        return 1;
    }
    if (add) {
        owners.AddMember(address, kOrdinaryMember);
    } else {
        owners.RemoveMember(address);
    }
    if (!ConfigWrite(s.Store(), *list, "Owners", owners.SerialiseMembers())) return s.Fail();
    return s.Commit(*list, add ? "Added owner " + address + " to " + *list + "."
                               : "Removed owner " + address + " from " + *list + ".");
}

int Set(Session& s, const std::string& application, const std::string& keyName,
        const std::string& text, std::ostream& err) {
    // The key is looked up in the catalogue that matches the target: system keys for "$SYS", list
    // keys otherwise. An unknown key gets the nearest known name as a hint.
    bool global = application == kSystem;
    std::span<const KeyInfo> known = global ? SystemKeys() : ListKeys();
    const KeyInfo* key = FindKey(known, keyName);
    if (key == nullptr) {
        std::string nearest = NearestKeyName(known, keyName);
        err << "vornactl: unknown key " << keyName
            << (nearest.empty() ? "" : "; did you mean " + nearest + "?") << "\n";
        return 1;
    }
    std::string bytes, reason;
    // The value is encoded before the store is opened, so a bad value leaves the file untouched.
    if (!EncodeKeyValue(*key, text, bytes, reason)) {
        err << "vornactl: " << reason << "; nothing written\n";
        return 1;
    }
    // Only a global setting may create a missing store. A list setting needs an existing store
    // that holds the list.
    if (!s.Open(global)) return 1;  // global settings may start a new store
    std::string target = application;
    if (!global) {
        std::optional<std::string> list = s.List(application);
        if (!list) return 1;
        target = *list;
    }
    if (!WriteTyped(s.Store(), target, *key, bytes)) return s.Fail();
    // The confirmation decodes the encoded bytes, so it shows the value as stored, not as typed.
    std::string shown = IsSecretKey(*key) ? "set (not shown)" : ShowStoredValue(*key, bytes);
    return s.Commit(global ? "" : target, std::string(key->name) + " of " +
                                              (global ? "the global settings" : target) +
                                              " is now " + shown + ".");
}

// vornactl enable|pause|resume LIST ADDRESS: delivery taken up again after the bounces
// stopped it, paused by choice ("no mail": a member still), or taken up after a pause.
int ChangeDelivery(Session& s, const std::string& command, const std::string& name,
                   const std::string& address, std::ostream& err) {
    // The address is not checked, since false is passed, and membership is tested by itself below.
    std::optional<std::string> list = ListToChange(s, name, address, false, err);
    if (!list) return 1;
    MemberSet members;
    LoadSet(s.Store(), *list, "Members", members);
    if (!members.IsMember(address)) {
        err << "vornactl: " << address << " is not a member of " << *list << "\n";
        return 1;
    }
    const bool pause = command == "pause";
    // enable works on kBounceDisabled; pause and resume both work on kDeliveryPaused.
    const MemberFlags flag = command == "enable" ? kBounceDisabled : kDeliveryPaused;
    const bool isSet = (members.FlagsOf(address) & flag) != 0;
    // Refused cases: pausing when already paused, and resuming or enabling when the flag is clear.
    // For example, resume on a paused member gives isSet true and pause false, so it goes on and
    // the flag is cleared.
    if (isSet == pause) {
        err << "vornactl: delivery to " << address
            << (pause                     ? " is paused already"
                : flag == kDeliveryPaused ? " is not paused"
                                          : " is not disabled")
            << "\n";
        return 1;
    }
    (void)members.ChangeFlags(address, pause ? flag : 0, pause ? 0 : flag);
    if (!ConfigWrite(s.Store(), *list, "Members", members.SerialiseMembers())) return s.Fail();
    return s.Commit(*list, pause
                               ? "Delivery to " + address + " on " + *list +
                                     " is paused; it stays a member and may post."
                               : "Delivery to " + address + " on " + *list + " is taken up again.");
}

// vornactl import LIST FILE: every new member of the file in one store change.
int ImportMembers(Session& s, const std::string& name, const std::string& file, std::ostream& out,
                  std::ostream& err) {
    // The file is read before the store is opened, so an unreadable file changes nothing.
    std::string text;
    if (!ReadWholeFile(file, text)) {
        err << "vornactl: " << file << " cannot be read; nothing changed\n";
        return 1;
    }
    if (!s.Open(false)) return 1;
    std::optional<std::string> list = s.List(name);
    if (!list) return 1;
    MemberSet members;
    LoadSet(s.Store(), *list, "Members", members);
    // ReadMemberLines sorts the lines against the current members into added, present and refused.
    // Refused lines are printed with their line numbers before the summary.
    MemberImport read = ReadMemberLines(text, members);
    for (const RefusedLine& r : read.refused)
        err << file << ":" << r.line << ": " << r.why << ": " << r.text << "\n";
    std::string report = std::to_string(read.added.size()) + " member(s) added to " + *list + ", " +
                         std::to_string(read.present.size()) +
                         " already there (left as they were), " +
                         std::to_string(read.refused.size()) + " line(s) refused.";
    // With nothing to add, nothing is written and the daemon is not told. The exit is 1 only if
    // some line was refused. For example, 0 added, 2 present and 1 refused prints the summary and
    // exits 1.
    if (read.added.empty()) {
        out << report << "\n";
        return read.refused.empty() ? 0 : 1;
    }
    // All additions go into one write and one Commit. Commit's result is the exit, so refused
    // lines alongside additions still give 0.
    for (const Member& m : read.added) members.AddMember(m.address, m.flags);
    if (!ConfigWrite(s.Store(), *list, "Members", members.SerialiseMembers())) return s.Fail();
    return s.Commit(*list, report);
}

// vornactl export LIST: the members as import reads them.
int ExportMembers(Session& s, const std::string& name, std::ostream& out) {
    std::optional<std::string> list = s.List(name);
    if (!list) return 1;
    MemberSet members;
    LoadSet(s.Store(), *list, "Members", members);
    // MemberLine writes the form ReadMemberLines accepts, so export followed by import adds
    // nothing new.
    for (const Member& m : members.Entries()) out << MemberLine(m) << "\n";
    return 0;
}

// vornactl dkim newkey DOMAIN SELECTOR [--ed25519]
int DkimNewKey(Session& s, const std::string& domain, const std::string& selector,
               DkimAlgorithm algorithm, std::ostream& out, std::ostream& err) {
    // The store may be created here, since DKIMKeys is a global key.
    if (!s.Open(true)) return 1;
    std::string text;
    std::vector<DkimKeyEntry> entries;
    std::string bad;
    // A DKIMKeys value that does not parse is refused rather than rewritten, since rewriting from
    // a partial entries list would drop the entries that could not be read.
    if (ConfigRead(s.Store(), kSystem, "DKIMKeys", text) &&
        !ParseDkimKeyList(text, entries, &bad)) {
        err << "vornactl: DKIMKeys holds an entry that is not DOMAIN SELECTOR KEYFILE (" << bad
            << "); mend it first; nothing written\n";
        return 1;
    }
    for (const DkimKeyEntry& e : entries) {
        // An existing domain and selector pair, matched in any case, is refused before any key
        // file is made.
        if (EqualsNoCase(e.domain, domain) && EqualsNoCase(e.selector, selector)) {
            err << "vornactl: " << domain << " signs with selector " << selector << " already ("
                << e.keyFile << "); nothing written\n";
            return 1;
        }
    }
    std::string problem;
    std::optional<NewDkimKey> made = WriteNewDkimKey(domain, selector, algorithm, problem);
    if (!made) {
        err << "vornactl: " << problem << "; nothing written\n";
        return 1;
    }
    entries.push_back({domain, selector, made->keyFile});
    // If the store cannot take the new entry, the key file is deleted again, so no key is left on
    // disk that no configuration names.
    if (!ConfigWriteString(s.Store(), kSystem, "DKIMKeys", DkimKeyListText(entries))) {
        FileDelete(made->keyFile);
        return s.Fail();
    }
    // The record is printed before the save. If Commit then fails, the message above it still
    // shows.
    out << "Publish this record in the zone of " << domain << ":\n" << made->zoneLine << "\n";
    return s.Commit("", std::string("The ") + DkimAlgorithmName(algorithm) + " key " +
                            made->keyFile + " now signs mail of " + domain + ".");
}

int Check(Session& s, const StoreChoice& choice, std::ostream& out) {
    // The DKIM checks query DNS, so check can take as long as those lookups. Their lines are
    // marked as global settings.
    std::vector<std::string> problems =
        CheckConfiguration(s.Store(), choice.text, GetProgramDirectory());
    GlobalSettings settings = ReadGlobalSettings(s.Store(), false, GetProgramDirectory());
    for (std::string& problem : CheckDkimKeys(settings, ResolverOptionsOf(settings)))
        problems.push_back("global settings: " + problem);
    for (const std::string& problem : problems) out << choice.name << ": " << problem << "\n";
    // Advice is printed as warnings but never counts toward the problems or the exit code.
    for (const std::string& advice : ConfigurationAdvice(s.Store()))
        out << choice.name << ": warning: " << advice << "\n";
    if (problems.empty()) {
        out << "No problems found in " << choice.name << ".\n";
        return 0;
    }
    out << problems.size() << " problem(s) found in " << choice.name << ".\n";
    return 1;
}

// Where the daemon keeps its files: the configuration's directory, with its separator.
size_t WaitingMessages(const std::string& directory) {
    // Counts the directory's entries that match "*.MSG". A directory that does not exist counts 0.
    size_t count = 0;
    DirSearch search;
    for (bool found = search.First(directory + "\\*.MSG", false, false); found;
         found = search.Next())
        ++count;
    return count;
}

}  // namespace

void WriteStoreStatus(std::ostream& out) {
    // This only looks in the current directory. Nothing is printed when no store is there.
    StoreChoice choice = ChooseStore(std::nullopt);
    if (!FileExists(choice.name)) return;
    ConfigHandle store = ConfigOpenReadOnly(choice.name, choice.text);
    if (!store) {
        out << "Configuration " << choice.name << " cannot be read.\n";
        return;
    }
    GlobalSettings settings = ReadGlobalSettings(store, false, GetProgramDirectory());
    out << "Configuration " << choice.name << ", "
        << (settings.localPilcor ? "local mode" : "remote mode") << "\n";
    // In remote mode only the header line is written. In local mode a list is named only when it
    // has messages waiting.
    if (settings.localPilcor) {
        MailRootChoice root = FindMailRoot(settings, GetProgramDirectory(), choice.text);
        UseLocalMailRoot(settings, root.mailRoot, root.multiDomain ? settings.mailDomain : "");
        size_t busy = 0;
        for (const std::string& list : ListNames(store)) {
            size_t waiting = WaitingMessages(settings.mailboxRoot + list);
            if (waiting == 0) continue;
            out << "  " << list << ": " << waiting << " message(s) waiting\n";
            ++busy;
        }
        if (busy == 0) out << "  No list has messages waiting.\n";
    }
    (void)ConfigClose(store);
}

// This applies the same events-directory check and lock wait that RunListCommand applies before a
// change. Because add is false, the address is not checked, so kNoChange here can only mean "not a
// member".
MemberRemoval RemoveMemberFromStore(const std::string& configPath, const std::string& list,
                                    const std::string& address, std::ostream& out,
                                    std::ostream& err) {
    StoreChoice choice = ChooseConfig(configPath);
    bool adopted = AdoptRecordedEventsDirectory(DirectoryName(choice.name));
    std::string eventsProblem;
    if (!adopted && !CheckEventsDirectory(false, eventsProblem)) {
        err << "vornactl: " << eventsProblem << "; nothing changed\n";
        return MemberRemoval::kFailed;
    }
    SetConfigLockWait(kChangeLockWait);
    Session s(choice, out, err);
    switch (ChangeStoredMembers(s, list, address, kOrdinaryMember, false, err)) {
        case MemberChange::kDone:
            return MemberRemoval::kRemoved;
        case MemberChange::kNoChange:
            return MemberRemoval::kNotMember;
        case MemberChange::kNoList:
            return MemberRemoval::kNoList;
        case MemberChange::kFailed:
            break;
    }
    return MemberRemoval::kFailed;
}

ConfigHandle OpenConfigForReading(const std::string& configPath) {
    StoreChoice choice = ChooseConfig(configPath);
    // An unreadable or missing store gives an empty handle, which callers test.
    return ConfigOpenReadOnly(choice.name, choice.text);
}

// Returns nullopt when the store cannot be read or holds no such list. member stays false unless
// an address is given and is in Members.
std::optional<StoredListView> ReadStoredList(const std::string& configPath, std::string_view list,
                                             std::string_view address) {
    ConfigHandle store = OpenConfigForReading(configPath);
    if (!store) return std::nullopt;
    std::optional<std::string> stored = FindStoredList(store, list);
    if (!stored) return std::nullopt;
    StoredListView view{*stored, false};
    if (!address.empty()) {
        MemberSet members;
        LoadSet(store, *stored, "Members", members);
        view.member = members.IsMember(address);
    }
    return view;
}

std::string DataDirectoryOfConfig(const std::string& configPath) {
    return DataDirectoryOf(ChooseConfig(configPath));
}

void AskDaemonToCheckLists(const std::string& configPath, const char* later, std::ostream& out,
                           std::ostream& err) {
    // The adoption result is ignored here: only a change is refused over the events directory, and
    // this call changes nothing.
    StoreChoice choice = ChooseConfig(configPath);
    (void)AdoptRecordedEventsDirectory(DirectoryName(choice.name));
    TellDaemonToCheck(choice, later, out, err);
}

bool IsListCommand(const std::string& word) {
    static const char* kWords[] = {"lists",  "show",   "members", "owners", "newlist", "rmlist",
                                   "add",    "remove", "set",     "check",  "dkim",    "bounces",
                                   "enable", "pause",  "resume",  "import", "export",
                                   "held",   "approve", "reject", "discard"};
    // The match is exact and case-sensitive against the 21 words that RunListCommand dispatches.
    return std::any_of(std::begin(kWords), std::end(kWords),
                       [&](const char* w) { return word == w; });
}

const char* ListCommandUsage() {
    return "  vornactl check                        every problem of the configuration (exit 1)\n"
           "  vornactl lists                        the lists and their member counts\n"
           "  vornactl show LIST                    every setting, its value, whether default\n"
           "  vornactl members LIST | owners LIST   the members (or owners) and their flags\n"
           "  vornactl newlist NAME --owner ADDRESS [--owner ADDRESS ...]\n"
           "  vornactl rmlist NAME\n"
           "  vornactl add LIST ADDRESS [--readonly|--writeonly|--digest]\n"
           "  vornactl remove LIST ADDRESS\n"
           "  vornactl add LIST ADDRESS --owner | remove LIST ADDRESS --owner\n"
           "  vornactl set LIST KEY VALUE | set --global KEY VALUE\n"
           "  vornactl bounces LIST                  the members whose mail fails, their state,\n"
           "                                        and the incidents of the list\n"
           "  vornactl bounces --explain FILE        what a delivery report says, a line per\n"
           "                                        recipient\n"
           "  vornactl enable LIST ADDRESS           take up delivery the bounces stopped\n"
           "  vornactl pause LIST ADDRESS | resume LIST ADDRESS\n"
           "                                        no mail for a member who stays one, and back\n"
           "  vornactl import LIST FILE             add the members of a file, one a line\n"
           "                                        (ADDRESS [FLAGS]); refused lines are named\n"
           "  vornactl export LIST                  the members, one a line, as import reads them\n"
           "  vornactl held LIST                     the posts held for the owners: ID, age,\n"
           "                                        poster, reason, subject\n"
           "  vornactl approve LIST ID [--accept]    distribute a held post (--accept: its\n"
           "                                        sender's later posts pass)\n"
           "  vornactl reject LIST ID [--reason TEXT] | discard LIST ID\n"
           "  vornactl dkim newkey DOMAIN SELECTOR [--ed25519]\n"
           "                                        a new signing key; prints its DNS record\n"
           "    (these work on VORNA.TNI if it exists here, else VORNA.INI, or on\n"
           "     --config FILE; a change is saved safely and a running daemon reloads)\n";
}

int RunListCommand(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
    std::optional<std::string> config;
    for (size_t i = 1; i < args.size();) {
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) {
                err << "vornactl: --config needs a FILE\n";
                return 2;
            }
            config = args[i + 1];
            args.erase(args.begin() + static_cast<long>(i),
                       args.begin() + static_cast<long>(i) + 2);
        } else {
            ++i;
        }
    }
    StoreChoice choice = ChooseStore(config);
    // Beside a systemd unit, VORNA_EVENTS is the unit's: the daemon recorded it here.
    bool adopted = AdoptRecordedEventsDirectory(DirectoryName(choice.name));
    Session s(choice, out, err);
    // n counts the command word, so "add LIST ADDRESS" is n == 3.
    const std::string& command = args[0];
    size_t n = args.size();
    auto usage = [&] {
        err << "vornactl: wrong arguments for " << command << "\nUsage:\n" << ListCommandUsage();
        return 2;
    };
    // Commands that only read come before the events-directory check and the lock wait, so they
    // work even where a change would be refused.
    if (command == "bounces") {
        // --explain reads a report file and opens no store.
        if (n == 3 && args[1] == "--explain") return ExplainReport(args[2], out, err);
        if (n != 2) return usage();
        if (!s.OpenForReading()) return 1;
        std::optional<std::string> list = s.List(args[1]);
        if (!list) return 1;
        return ShowBounces(DataDirectoryOf(choice), *list, out, err);
    }
    if (command == "held") {
        if (n != 2) return usage();
        if (!s.Open(false)) return 1;
        std::optional<std::string> list = s.List(args[1]);
        return list ? ShowHeld(DataDirectoryOf(choice), *list, out) : 1;
    }
    if (command == "check") {
        if (n != 1) return usage();
        return s.OpenForReading() ? Check(s, choice, out) : 1;
    }
    if (command == "lists") {
        if (n != 1) return usage();
        return s.OpenForReading() ? Lists(s, out) : 1;
    }
    if (command == "export") {
        if (n != 2) return usage();
        return s.Open(false) ? ExportMembers(s, args[1], out) : 1;
    }
    if (command == "show" || command == "members" || command == "owners") {
        if (n != 2) return usage();
        if (!s.OpenForReading()) return 1;
        if (command == "show") return Show(s, args[1], out);
        return Members(s, args[1], command == "members" ? "Members" : "Owners", out);
    }
    // A change tells the daemon through the events directory: one that is not private to
    // this user is refused before anything is changed. The daemon's own recorded directory
    // may belong to its user: it is then told by signal, never through that directory.
    std::string eventsProblem;
    // A recorded directory the daemon left beside the store skips this check, because such a
    // daemon is reached by signal instead.
    if (!adopted && !CheckEventsDirectory(false, eventsProblem)) {
        err << "vornactl: " << eventsProblem << "; nothing changed\n";
        return 1;
    }
    // The daemon holds the store while it reloads, and other vornactl runs while they
    // change it: a change waits its turn rather than fail.
    SetConfigLockWait(kChangeLockWait);
    if (command == "dkim") {
        // Only n 4 or 5 is accepted, with "newkey" second and, when a fifth word is present,
        // nothing but "--ed25519". RSA is the default.
        if ((n != 4 && n != 5) || args[1] != "newkey" || (n == 5 && args[4] != "--ed25519"))
            return usage();
        return DkimNewKey(s, args[2], args[3],
                          n == 5 ? DkimAlgorithm::kEd25519Sha256 : DkimAlgorithm::kRsaSha256, out,
                          err);
    }
    if (command == "newlist") {
        if (n < 2) return usage();
        std::vector<std::string> owners;
        // The words after the name must come in "--owner ADDRESS" pairs; a dangling or other word
        // gives usage. "newlist NAME" alone reaches NewList with no owners and exits 2 there.
        for (size_t i = 2; i < n; i += 2) {
            if (args[i] != "--owner" || i + 1 >= n) return usage();
            owners.push_back(args[i + 1]);
        }
        return NewList(s, args[1], owners, out, err);
    }
    if (command == "rmlist") return n == 2 ? RemoveList(s, args[1]) : usage();
    // The owner form is tested first, so a fourth word "--owner" is never taken as a member option
    // by the add branch.
    if ((command == "add" || command == "remove") && n == 4 && args[3] == "--owner")
        return ChangeOwner(s, args[1], args[2], command == "add", err);
    if (command == "add") {
        if (n != 3 && n != 4) return usage();
        return ChangeMember(s, args[1], args[2], n == 4 ? args[3] : "", true, err);
    }
    if (command == "remove")
        return n == 3 ? ChangeMember(s, args[1], args[2], "", false, err) : usage();
    if (command == "enable" || command == "pause" || command == "resume")
        return n == 3 ? ChangeDelivery(s, command, args[1], args[2], err) : usage();
    if (command == "import") return n == 3 ? ImportMembers(s, args[1], args[2], out, err) : usage();
    if (command == "approve" || command == "reject" || command == "discard") {
        if (n < 3) return usage();
        HeldDecision decision;
        decision.by = "vornactl";
        decision.action = command == "approve"  ? HeldAction::kApprove
                          : command == "reject" ? HeldAction::kReject
                                                : HeldAction::kDiscard;
        // --accept is allowed only on approve, and --reason only on reject with a word after it. A
        // repeated --reason keeps the last. Any other word gives usage.
        for (size_t i = 3; i < n; ++i) {
            if (args[i] == "--accept" && command == "approve") {
                decision.accept = true;
            } else if (args[i] == "--reason" && command == "reject" && i + 1 < n) {
                decision.reason = args[++i];
            } else {
                return usage();
            }
        }
        if (!s.Open(false)) return 1;
        std::optional<std::string> list = s.List(args[1]);
        // The daemon is asked to check only after the decision is written. A refused or failed
        // decision exits 1 without telling it.
        if (!list || DecideHeld(DataDirectoryOf(choice), *list, args[2], decision, out, err) != 0)
            return 1;
        TellDaemonToCheck(choice, "the decision is carried out", out, err);
        return 0;
    }
    if (command == "set") {
        if (n != 4) return usage();
        // "--global" in the list's place targets "$SYS", which lets Set create a missing store.
        return Set(s, args[1] == "--global" ? kSystem : args[1], args[2], args[3], err);
    }
    // Reached by any command word or argument shape not matched above.
    return usage();
}

}  // namespace vorna
