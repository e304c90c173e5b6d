// Reuses the readers of the daemon itself (global settings, member sets, language and
// canned file look-ups), so a check sees what a load would see.
#include "lists/configuration_check.h"

#include <algorithm>

#include "config/key_catalogue.h"
#include "config/key_reader.h"
#include "lists/canned.h"
#include "lists/header_rewrite.h"
#include "lists/members.h"
#include "platform/conversions.h"
#include "platform/files.h"
#include "settings/global_settings.h"
#include "settings/relay_list.h"
#include "text/address_check.h"
#include "text/language.h"

namespace vorna {

namespace {

// The application name under which the global settings are stored. Where labels problems under it,
// and the list loops skip it, so no list can be reported under this name.
constexpr const char* kSystem = "$SYS";
constexpr size_t kShownEntryLimit = 80;

// Copies at most kShownEntryLimit characters and turns each control byte (below 0x20) and DEL into
// '?'. A value such as "a\nb" then shows as "a?b" and cannot split a problem line in two. Bytes
// above 0x7F pass unchanged.
std::string Shown(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, kShownEntryLimit))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return out;
}

// Prefix of every sentence: kSystem gives "global settings: " and "demo" gives "list demo: ".
std::string Where(std::string_view application) {
    return application == kSystem ? std::string("global settings: ")
                                  : "list " + std::string(application) + ": ";
}

void CheckLanguage(std::string_view where, std::string_view key, const std::string& code,
                   std::vector<std::string>& problems) {
    // A failed open is reported as having no file at all. A successful open of a code that is not
    // installed is reported as using the default language's file. An installed code adds nothing.
    if (!OpenLanguage(kLanguageStem, code))
        problems.push_back(std::string(where) + std::string(key) + " " + Shown(code) +
                           ": no language file for it (nor for the default language)");
    else if (!LanguageInstalled(kLanguageStem, code))
        problems.push_back(std::string(where) + std::string(key) + " " + Shown(code) +
                           ": no language file for it; the default language's is used");
}

void CheckCanned(std::string_view where, std::string_view key, const std::string& name,
                 const LanguageHandle& language, std::vector<std::string>& problems) {
    // An empty name means no canned file is wanted, so there is nothing to look up. FindCannedFile
    // returns an empty path when the name is not found for that language.
    if (name.empty()) return;
    if (FindCannedFile(name, language).empty())
        problems.push_back(std::string(where) + std::string(key) + " names \"" + Shown(name) +
                           "\", which is not found");
}

// Entries that would get no mail, and a list nobody owns.
void CheckMembers(const ConfigHandle& store, const std::string& list,
                  std::vector<std::string>& problems) {
    // The list counts as owned when any of the three keys holds something. Owners must parse into
    // a non-empty member set. ListOwner and Moderator only need one byte that is not NUL, so a
    // value of "\0\0" does not count.
    bool owned = false;
    for (const char* key : {"Owners", "ListOwner", "Moderator"}) {
        std::string value;
        if (!ConfigRead(store, list, key, value)) continue;
        if (std::string_view(key) == "Owners") {
            MemberSet owners;
            owners.AppendSerialised(value);
            owned = owned || !owners.IsEmpty();
        } else {
            owned =
                owned || value.find_first_not_of(std::string_view("\0", 1)) != std::string::npos;
        }
    }
    if (!owned) problems.push_back(Where(list) + "it has no owner (Owners is empty or missing)");
    // Owners are checked with the members because an owner entry that is no plain address also
    // gets no mail. A key that cannot be read is skipped rather than reported here.
    for (const char* key : {"Owners", "Members"}) {
        std::string value;
        if (!ConfigRead(store, list, key, value)) continue;
        MemberSet set;
        set.AppendSerialised(value);
        for (const Member& m : set.Entries()) {
            if (!IsAcceptableAddress(m.address))
                problems.push_back(Where(list) + key + " entry \"" + Shown(m.address) +
                                   "\" is no plain address and gets no mail");
        }
    }
}

// Without List-Id and List-Unsubscribe large mailbox providers take list mail for spam.
void AdviseListHeaders(const ConfigHandle& store, const std::string& list,
                       const std::string& mailDomain, std::vector<std::string>& advice) {
    TableKeyReader keys(store, list, ListKeys());
    bool add2369 = false;
    keys.Flag("Add2369Headers", add2369);
    // With the RFC 2369 headers off, the List-Id advice below is not given, so a list gets one
    // advice about its headers, not two.
    if (!add2369) {
        advice.push_back(Where(list) +
                         "Add2369Headers is off: its mail carries no List-Id, List-Unsubscribe, "
                         "List-Post or List-Help (vornactl set " +
                         list + " Add2369Headers 1)");
        return;
    }
    std::string id;
    // A missing or empty RFC2919ID falls back to DefaultListId of the list name and mail domain.
    // The advice is given only when that fallback is empty too.
    if (keys.Text("RFC2919ID", id) != KeyRead::kRead || id.empty()) {
        if (DefaultListId(list, mailDomain).empty())
            advice.push_back(Where(list) +
                             "no RFC2919ID, and the mail domain gives none: its mail carries no "
                             "List-Id");
    }
}

// Bounces that are not read, or not told apart by member, leave dead addresses on the list
// (and a forged report believed).
void AdviseBounces(const ConfigHandle& store, const std::string& list, bool remoteMode,
                   bool sharedBounceAccount, std::vector<std::string>& advice) {
    TableKeyReader keys(store, list, ListKeys());
    bool keyed = false;
    keys.Flag("VerpReturnPaths", keyed);
    std::string errorsTo;
    keys.Text("MailErrorsTo", errorsTo);
    // A MailErrorsTo address silences this advice, because reports then go to that address and not
    // to the list's bounce matching.
    if (!keyed && errorsTo.empty())
        advice.push_back(Where(list) +
                         "VerpReturnPaths is off: delivery reports are matched by the "
                         "recipients they name, and anyone can write one (vornactl set " +
                         list + " VerpReturnPaths 1, once the mail server passes " + list +
                         "-bounces+TAG on)");
    std::string login;
    keys.Text("BounceLoginName", login);
    // All four conditions must hold for this advice. A list-level errors address, a list login or
    // the shared login each means someone reads the reports. In local mode this advice never
    // appears.
    if (remoteMode && errorsTo.empty() && login.empty() && !sharedBounceAccount)
        advice.push_back(Where(list) +
                         "no BounceLoginName and no SharedBounceLoginName: in remote mode its "
                         "delivery reports are not read");
}

// Without it a message with a forged sender subscribes that address unasked.
void AdviseConfirmation(const ConfigHandle& store, const std::string& list,
                        std::vector<std::string>& advice) {
    bool confirmed = false;
    TableKeyReader(store, list, ListKeys()).Flag("RequireConfirmation", confirmed);
    if (!confirmed)
        advice.push_back(Where(list) +
                         "RequireConfirmation is off: a SUBSCRIBE with a forged sender subscribes "
                         "that address without asking it (vornactl set " +
                         list + " RequireConfirmation 1)");
}

// A published archive shows only what the daemon keeps, and that only while it archives.
void AdviseWebArchive(const ConfigHandle& store, const std::string& list,
                      std::vector<std::string>& advice) {
    TableKeyReader read(store, list, ListKeys());
    bool published = false;
    bool archiving = false;
    read.Flag("WebArchive", published);
    read.Flag("ArcEnabled", archiving);
    if (published && !archiving)
        advice.push_back(Where(list) +
                         "WebArchive is on but ArcEnabled is off: no post is kept for the web "
                         "archive (vornactl set " +
                         list + " ArcEnabled 1)");
}

}  // namespace

// The administrator's name is compared first. A name equal to both the admin name and the forward
// directory gets only the admin message.
std::string ListNameClash(std::string_view name, std::string_view adminName,
                          std::string_view forwardDirectory) {
    if (EqualsNoCase(name, adminName))
        return "it is the administrator's account (AdminName): its mail would be both "
               "distributed and answered";
    // Trailing separators are stripped so BaseName yields the last component. For example,
    // "mail/fwd//" becomes "mail/fwd", and a list named "FWD" clashes. The name "forward" clashes
    // whatever the directory is.
    while (!forwardDirectory.empty() &&
           (forwardDirectory.back() == '\\' || forwardDirectory.back() == '/'))
        forwardDirectory.remove_suffix(1);
    // The forward directory is "forward" in the mail root (local mode).
    if (EqualsNoCase(name, "forward") ||
        (!forwardDirectory.empty() && EqualsNoCase(name, BaseName(forwardDirectory))))
        return "it is the forward directory of the mail store";
    return {};
}

// Reads the global keys once, then gives each list, except the global settings, the same four
// advisers in a fixed order. Advice therefore comes list by list.
std::vector<std::string> ConfigurationAdvice(const ConfigHandle& store) {
    std::vector<std::string> advice;
    std::string mailDomain;
    TableKeyReader system(store, kSystem, SystemKeys());
    system.KeepText("MailDomain", mailDomain);  // missing: none, not the default
    bool localMode = false;
    system.Flag("LocalPilcor", localMode);
    std::string sharedLogin;
    system.Text("SharedBounceLoginName", sharedLogin);
    std::string web;
    bool plainRemote = false;
    // The WebBaseURL advice is given only for a URL that WebBaseUrlProblem accepts and flags as
    // plain remote. A URL it rejects is left to CheckConfiguration's key checks.
    if (system.Text("WebBaseURL", web) == KeyRead::kRead && !web.empty() &&
        WebBaseUrlProblem(web, &plainRemote).empty() && plainRemote)
        advice.push_back(Where(kSystem) + "WebBaseURL " + Shown(web) +
                         " is plain http on another host: the links mailed to members "
                         "cross the network in clear (serve vorna-web through https)");
    NameListCursor names = NameListOpen(store, "", "");
    // The cursor yields names until an empty one, and it must be closed after the loop ends.
    for (std::string name = NameListNext(names); !name.empty(); name = NameListNext(names)) {
        if (name == kSystem) continue;
        AdviseListHeaders(store, name, mailDomain, advice);
        // Remote mode is simply LocalPilcor off. The shared bounce account counts as present when
        // its login is non-empty.
        AdviseBounces(store, name, !localMode, !sharedLogin.empty(), advice);
        AdviseConfirmation(store, name, advice);
        AdviseWebArchive(store, name, advice);
    }
    NameListClose(names);
    return advice;
}

// Checks run in a fixed order: file-level faults, global notes, MailDomain, key problems of every
// application, global language and canned files, the mail root or the relays, and finally each
// list. The problems come out in that order.
std::vector<std::string> CheckConfiguration(const ConfigHandle& store, bool useText,
                                            std::string_view programDirectory) {
    std::vector<std::string> problems;
    for (const std::string& line : ConfigUnreadableLines(store))
        problems.push_back("file: " + line +
                           " (cannot be read; the daemon will not rewrite the file)");
    for (const std::string& line : ConfigDuplicateKeys(store)) problems.push_back("file: " + line);

    GlobalSettings settings = ReadGlobalSettings(store, false, programDirectory);
    // What the settings reader found (TLS modes, ports, counts, name server, DKIM keys),
    // but for keys whose values were found impossible below already.
    std::vector<KeyProblem> systemProblems = CheckApplicationKeys(store, kSystem);
    // A settings note is dropped when it starts with a key that CheckApplicationKeys already
    // reports followed by a space. For example, with a problem for "SMTPPort", the note "SMTPPort
    // 0 ..." is skipped, so the same value is not told twice.
    for (const std::string& note : settings.notes) {
        bool told = std::any_of(systemProblems.begin(), systemProblems.end(),
                                [&](const KeyProblem& p) { return note.starts_with(p.key + " "); });
        if (!told) problems.push_back(Where(kSystem) + note);
    }
    std::string mailDomain;
    // The message names settings.mailDomain, which is the value the reader fell back to when
    // MailDomain is missing or empty.
    if (TableKeyReader(store, kSystem, SystemKeys()).KeepText("MailDomain", mailDomain) !=
            KeyRead::kRead ||
        mailDomain.empty())
        problems.push_back(Where(kSystem) +
                           "MailDomain is not set: the lists' and the administrator's addresses "
                           "end in @" +
                           Shown(settings.mailDomain));
    std::vector<std::string> lists;
    NameListCursor names = NameListOpen(store, "", "");
    // Key problems of every application, the global settings included, are collected in the same
    // pass that gathers the list names. The lists vector excludes kSystem.
    for (std::string name = NameListNext(names); !name.empty(); name = NameListNext(names)) {
        for (const KeyProblem& p : CheckApplicationKeys(store, name))
            problems.push_back(Where(name) + p.text);
        if (name != kSystem) lists.push_back(name);
    }
    NameListClose(names);

    const std::string global = Where(kSystem);
    CheckLanguage(global, "DefaultLanguage", settings.defaultLanguage, problems);
    CheckLanguage(global, "AdminLanguage", settings.adminLanguage, problems);
    // The global canned files are looked up under the default language. This handle is opened even
    // when the check above found no file for that language.
    LanguageHandle defaultLanguage = OpenLanguage(kLanguageStem, settings.defaultLanguage);
    CheckCanned(global, "HelpFile", settings.helpFile, defaultLanguage, problems);
    CheckCanned(global, "PlainTextFile", settings.plainTextFile, defaultLanguage, problems);
    CheckCanned(global, "NotSubscribed", settings.notSubscribedFile, defaultLanguage, problems);

    std::string mailboxRoot;
    // In local mode a mail root that exists fills mailboxRoot. In remote mode, or when the root is
    // missing, mailboxRoot stays empty, and the per-list mailbox check further down is skipped.
    if (settings.localPilcor) {
        MailRootChoice root = FindMailRoot(settings, programDirectory, useText);
        if (DirectoryExists(root.mailRoot)) {
            UseLocalMailRoot(settings, root.mailRoot, root.multiDomain ? settings.mailDomain : "");
            mailboxRoot = settings.mailboxRoot;
        } else {
            problems.push_back(global + "the mail root " + Shown(root.mailRoot) +
                               " does not exist");
        }
    } else {
        for (const char* key : {"POPServer", "SMTPServer"}) {
            size_t size = 0;
            // ConfigItemSize serves only as a presence test here; the size itself is not used.
            if (!ConfigItemSize(store, kSystem, key, size))
                problems.push_back(global + "remote mode (LocalPilcor 0) without " + key +
                                   "; [127.0.0.1] is used");
        }
        // SMTPServer may name several relays; each must be a host with a usable port.
        std::vector<RelayEntry> relays;
        std::string bad;
        // On failure, bad receives the entry that did not parse. A list that parses but holds no
        // relay is reported separately.
        if (!ParseRelayList(settings.smtpServer, settings.smtpPort, relays, &bad))
            problems.push_back(global + "SMTPServer entry \"" + Shown(bad) +
                               "\" is no host[:port] (a port is 1 to 65535); no mail is sent");
        else if (relays.empty())
            problems.push_back(global + "SMTPServer names no relay; no mail is sent");
    }

    for (const std::string& list : lists) {
        const std::string where = Where(list);
        CheckMembers(store, list, problems);
        TableKeyReader keys(store, list, ListKeys());
        std::string errorsTo;
        // An empty MailErrorsTo is not checked, because it only means no separate errors address
        // is set.
        if (keys.Text("MailErrorsTo", errorsTo) == KeyRead::kRead && !errorsTo.empty() &&
            !IsAcceptableAddress(errorsTo))
            problems.push_back(where + "MailErrorsTo \"" + Shown(errorsTo) +
                               "\" is no plain address; delivery reports to it are lost");
        std::string code;
        keys.Text("language", code);
        CheckLanguage(where, "language", code, problems);
        // The list's language handle is opened even when the language check failed, so canned
        // names are still looked up under whatever it falls back to.
        LanguageHandle language = OpenLanguage(kLanguageStem, code);
        for (const char* key :
             {"Leader", "Trailer", "NotifyOwnerMessage", "NotifyOwnerUnsubMessage",
              "WelcomeMessage", "DepartureMessage", "ConfReqMessage"}) {
            std::string name;
            // Only keys that were actually read are checked. CheckCanned then skips an empty name,
            // so an unset canned file is no problem.
            if (keys.Text(key, name) == KeyRead::kRead)
                CheckCanned(where, key, name, language, problems);
        }
        // The mailbox directory is mailboxRoot with the list name appended.
        if (!mailboxRoot.empty() && !DirectoryExists(mailboxRoot + list))
            problems.push_back(where + "its mailbox directory " +
                               Shown(PosixPath(mailboxRoot + list)) + " does not exist");
        if (std::string clash = ListNameClash(list, settings.adminName, settings.forwardDirectory);
            !clash.empty())
            problems.push_back(where + "its name clashes: " + clash + " (rename it)");
        // LIST-bounces is the bounce address (and mailbox) of the list LIST.
        if (std::string_view stem = ListOfBounceAccount(list); !stem.empty()) {
            for (const std::string& other : lists)
                if (EqualsNoCase(other, stem))
                    problems.push_back(where + "its name is the bounce address of the list " +
                                       other + "; their mail shares one mailbox (rename it)");
        }
    }
    return problems;
}

}  // namespace vorna
