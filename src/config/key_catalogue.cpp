// The key tables follow the order in which the daemon reads the keys.
#include "config/key_catalogue.h"

#include <algorithm>
#include <charconv>

#include "platform/conversions.h"

namespace vorna {

namespace {

// A high bound of kAny means no upper limit. KeyRangeText then prints "at least" instead of a
// range.
constexpr uint32_t kAny = UINT32_MAX;
constexpr size_t kShownValueLimit = 40;  // characters of a bad value quoted in a problem

// Each entry holds, in order: the name, the kind, and the width. For a number the width is its
// byte size; for a text it is the most characters accepted. Then come the lowest and highest
// accepted value (used for numbers only), the default as KeyManualLine prints it, and a
// description. Defaults in parentheses are printed as they stand.
constexpr KeyInfo kSystemKeys[] = {
    {"LocalPilcor", KeyKind::Flag, 1, 0, 1, "0",
     "1: local mode beside the mail server; 0: remote mode (POP3 and SMTP)"},
    {"BatchLimit", KeyKind::Number, 4, 1, kAny, "50",
     "most recipients in one forward file or SMTP transaction (above 100 counts as 100)"},
    {"TransLevel", KeyKind::Byte, 1, 0, 15, "2",
     "log targets: 1 file, 2 screen, 4 pipe, 8 syslog, added up; 0 no log"},
    {"TransLogFile", KeyKind::Text, 256, 0, 0, "VORNA.LOG", "name of the log file"},
    {"ArchiveDir", KeyKind::Text, 514, 0, 0, "archives.LOG", "archive root directory"},
    {"LogDetail", KeyKind::Byte, 1, 0, 3, "1", "how much list activity is logged, 0 to 3"},
    {"AdminCheckInterval", KeyKind::Number, 4, 1, 2147483, "1800",
     "seconds between two passes over the administrator's mailbox"},
    {"AdminName", KeyKind::Text, 256, 0, 0, "VornaVorna", "account name of the command address"},
    {"AdminLoginName", KeyKind::Text, 256, 0, 0, "(AdminName)",
     "POP3 login of the command address (remote mode)"},
    {"AdminPassword", KeyKind::Text, 32, 0, 0, "",
     "POP3 password of the command address (remote mode)"},
    {"SharedBounceLoginName", KeyKind::Text, 256, 0, 0, "",
     "POP3 login that holds the delivery reports of every list without one of its own (remote "
     "mode)"},
    {"SharedBouncePassword", KeyKind::Text, 32, 0, 0, "", "its password (remote mode)"},
    {"AdminFilter", KeyKind::Text, 256, 0, 0, "", "filter program run on each command message"},
    {"ReplyToErrors", KeyKind::Flag, 1, 0, 1, "1", "answer command mail that holds errors"},
    {"HelpFile", KeyKind::Text, 256, 0, 0, "Canned\\en\\DefaultHelp.txt", "text sent for HELP"},
    {"PlainTextFile", KeyKind::Text, 256, 0, 0, "Canned\\en\\DefaultPlainTextFile.txt",
     "text sent for mail that holds no plain text"},
    {"MailDomain", KeyKind::Text, 256, 0, 0, "[127.0.0.1]",
     "the mail domain of list and command addresses"},
    {"MailRoot", KeyKind::Text, 514, 0, 0, "(program directory)/MailRoot/",
     "the mail server's mail root (local mode)"},
    {"PilcorDir", KeyKind::Text, 514, 0, 0, "",
     "directory of the mail server's own configuration (local mode)"},
    {"POPServer", KeyKind::Text, 512, 0, 0, "[127.0.0.1]", "POP3 server (remote mode)"},
    {"POPport", KeyKind::Number, 4, 1, 65535, "110", "POP3 port"},
    {"SMTPServer", KeyKind::Text, 512, 0, 0, "[127.0.0.1]",
     "SMTP relays (remote mode): host, [address] or domain, optional :port; several "
     "separated by blanks or commas are tried in order"},
    {"SMTPport", KeyKind::Number, 4, 1, 65535, "25", "SMTP port"},
    {"SMTPConnections", KeyKind::Number, 4, 1, 32, "4",
     "SMTP sessions per relay at the same time (remote mode)"},
    {"NameServer", KeyKind::Text, 64, 0, 0, "",
     "name server for the MX and DMARC look-ups: IPv4 address, optional :port; "
     "empty: the system's resolver"},
    {"AuthOption", KeyKind::Number, 4, 0, 2, "0",
     "SMTP authentication: 0 none, 1 SMTP AUTH, 2 POP-before-SMTP"},
    {"UsePOPbeforeSMTP", KeyKind::Flag, 1, 0, 1, "0",
     "older form of AuthOption 2, read when AuthOption is missing"},
    {"PSServer", KeyKind::Text, 512, 0, 0, "[127.0.0.1]", "server for POP-before-SMTP"},
    {"PSPort", KeyKind::Number, 4, 1, 65535, "110", "its port"},
    {"PSUsername", KeyKind::Text, 256, 0, 0, "", "its login name"},
    {"PSPassword", KeyKind::Text, 32, 0, 0, "", "its password"},
    {"SMTPTLS", KeyKind::Text, 32, 0, 0, "starttls",
     "TLS towards the SMTP server: off, starttls, required or implicit"},
    {"POPTLS", KeyKind::Text, 32, 0, 0, "starttls",
     "TLS towards the POP3 server: off, starttls, required or implicit"},
    {"TLSVerify", KeyKind::Flag, 1, 0, 1, "1", "check the servers' certificates and names"},
    {"TLSCAFile", KeyKind::Text, 514, 0, 0, "",
     "file of trusted certificates; empty: the system's"},
    {"ClearTextLogin", KeyKind::Flag, 1, 0, 1, "0",
     "send passwords without TLS to a server that offers no STARTTLS or STLS"},
    {"DefaultLanguage", KeyKind::Text, 32, 0, 0, "en", "default language code"},
    {"AdminLanguage", KeyKind::Text, 32, 0, 0, "en",
     "language of the log and of the administrator"},
    {"NotSubscribed", KeyKind::Text, 256, 0, 0, "Canned\\en\\NotSubscribed.txt",
     "notice to non-members whose post was dropped"},
    {"MaxQueueDays", KeyKind::Number, 4, 1, 365, "5",
     "days a message may wait for a recipient that cannot be reached before it is given up"},
    {"MaxMessageSize", KeyKind::Number, 4, 0, kAny, "10240000",
     "largest message in bytes taken as a list post or command mail; 0 no limit"},
    {"DeliveryWorkers", KeyKind::Number, 4, 1, 32, "4",
     "delivery workers sending from the delivery queue at once; read at start"},
    {"ConfirmationMailsPerDay", KeyKind::Number, 4, 1, 100, "3",
     "confirmation requests one address may be mailed in a day, over all lists"},
    {"DKIMKeys", KeyKind::Text, 4096, 0, 0, "",
     "DKIM keys that sign outgoing mail: DOMAIN SELECTOR KEYFILE; ... (vornactl dkim newkey)"},
    {"WebBaseURL", KeyKind::Text, 512, 0, 0, "",
     "the address vorna-web is served under (https://HOST/PATH); empty: no web links in mail"},
    // Read by vorna-companion only.
    {"CompanionRelay", KeyKind::Text, 256, 0, 0, "[127.0.0.1]:25",
     "where vorna-companion run sends: host or [address], optional :port"},
    {"CompanionMaxMessageSize", KeyKind::Number, 4, 0, kAny, "52428800",
     "largest message vorna-companion deliver stores, in bytes; 0: the default"},
    {"CompanionConnections", KeyKind::Number, 4, 1, 64, "(SMTPConnections)",
     "forward files vorna-companion run sends at the same time; missing: SMTPConnections"},
    {"CompanionGiveUpDays", KeyKind::Number, 4, 0, kAny, "(MaxQueueDays)",
     "days after which a forward file's failing recipients are dropped; 0 or missing: "
     "MaxQueueDays"},
};

// The layout matches kSystemKeys. Member-list entries have width 0, are never size-checked, and
// are refused by EncodeKeyValue.
constexpr KeyInfo kListKeys[] = {
    {"changed", KeyKind::Flag, 1, 0, 1, "0",
     "set to 1 by a configuration tool after a change; reset by the daemon"},
    {"Owners", KeyKind::MemberSet, 0, 0, 0, "", "the owners, one address a line"},
    {"ListOwner", KeyKind::Text, 256, 0, 0, "", "older single owner, read when Owners is missing"},
    {"Moderator", KeyKind::Text, 256, 0, 0, "",
     "older single owner, read when Owners and ListOwner are missing"},
    {"Members", KeyKind::MemberSet, 0, 0, 0, "",
     "the members, one address a line, flags after a blank"},
    {"Accept", KeyKind::MemberSet, 0, 0, 0, "",
     "non-members whose posts pass without being held, one address a line"},
    {"names", KeyKind::MemberSet, 0, 0, 0, "",
     "older member list, merged into Members at the first load"},
    {"interval", KeyKind::Number, 4, 1, kAny, "180",
     "seconds between two checks of the list's mailbox"},
    {"RFC2919ID", KeyKind::Text, 256, 0, 0, "", "list identifier for List-Id"},
    {"Add2369Headers", KeyKind::Flag, 1, 0, 1, "0", "add the List-* headers of RFC 2369"},
    {"DMARCcompatible", KeyKind::Flag, 1, 0, 1, "0",
     "older form of FromRewrite (1 always, 0 never), read when FromRewrite is missing"},
    {"FromRewrite", KeyKind::Byte, 1, 0, 2, "(DMARCcompatible)",
     "From shows the list: 0 never, 1 when the author's DMARC policy asks, 2 always"},
    {"AuthorInCc", KeyKind::Flag, 1, 0, 1, "0",
     "with From rewritten, the author goes into Cc instead of Reply-To"},
    {"ReplyToPolicy", KeyKind::Byte, 1, 0, 2, "0",
     "where replies go: 0 the list, 1 the poster's own Reply-To (else the author), 2 "
     "ReplyToAddress"},
    {"ReplyToAddress", KeyKind::Text, 256, 0, 0, "", "the Reply-To of ReplyToPolicy 2"},
    {"Abbreviation", KeyKind::Text, 32, 0, 0, "", "subject tag and log name"},
    {"charset", KeyKind::Text, 64, 0, 0, "iso-8859-1", "character set of generated mail"},
    {"ArcEnabled", KeyKind::Flag, 1, 0, 1, "0", "keep archives of the list"},
    {"ArcInterval", KeyKind::Number, 4, 1, kAny, "28", "length of an archive period"},
    {"ArcTimeUnit", KeyKind::Byte, 1, 0, 1, "0", "unit of ArcInterval: 0 days, 1 months"},
    {"WebArchive", KeyKind::Flag, 1, 0, 1, "0",
     "vorna-web shows the list's archive to anyone (0: not served)"},
    {"WebMaskAddresses", KeyKind::Flag, 1, 0, 1, "1",
     "vorna-web shows addresses in the archive masked (a…@example.org)"},
    {"LoginName", KeyKind::Text, 256, 0, 0, "(list name)", "POP3 login of the list (remote mode)"},
    {"Password", KeyKind::Text, 32, 0, 0, "", "POP3 password of the list (remote mode)"},
    {"MailErrorsTo", KeyKind::Text, 256, 0, 0, "",
     "envelope sender of the list's mail; empty: LIST-bounces@MailDomain"},
    {"VerpReturnPaths", KeyKind::Flag, 1, 0, 1, "0",
     "each member's mail goes out from LIST-bounces+TOKEN, a keyed return path"},
    {"BounceDisablePosts", KeyKind::Number, 4, 1, kAny, "3",
     "posts whose mail to a member must have failed before a probe"},
    {"BounceHardDays", KeyKind::Number, 4, 0, kAny, "3",
     "days those failures must span when the mailbox is gone"},
    {"BounceSoftDays", KeyKind::Number, 4, 0, kAny, "7",
     "days they must span when they are temporary or other failures"},
    {"BounceForgetDays", KeyKind::Number, 4, 1, kAny, "21",
     "days after which a failure is forgotten"},
    {"BounceProbeDays", KeyKind::Number, 4, 1, kAny, "3",
     "days a probe has to fail before the failures are forgotten"},
    {"BounceRemoveDays", KeyKind::Number, 4, 0, kAny, "30",
     "days after which a disabled member is removed; 0 never"},
    {"BounceIncidentMembers", KeyKind::Number, 4, 2, kAny, "3",
     "members refused by one domain or host for the list's sake that make an incident"},
    {"BounceSummaryDays", KeyKind::Number, 4, 0, kAny, "7",
     "days between the owners' bounce summaries; 0 none"},
    {"BounceLoginName", KeyKind::Text, 256, 0, 0, "",
     "POP3 login of the list's bounce address (remote mode); empty: reports are not read"},
    {"BouncePassword", KeyKind::Text, 32, 0, 0, "", "POP3 password of that login (remote mode)"},
    {"KillAttachments", KeyKind::Flag, 1, 0, 1, "0", "remove attachments"},
    {"IsModerated", KeyKind::Flag, 1, 0, 1, "0", "posts go to the owners for approval"},
    {"SuppressFrom", KeyKind::Flag, 1, 0, 1, "0", "hide the sender"},
    {"Leader", KeyKind::Text, 256, 0, 0, "", "file put before each message text"},
    {"Trailer", KeyKind::Text, 256, 0, 0, "", "file put after each message text"},
    {"Nonsub", KeyKind::Byte, 1, 0, 3, "0",
     "posts from non-members: 0 dropped, 1 dropped with a notice, 2 accepted, 3 held for the "
     "owners"},
    {"HeldPostDays", KeyKind::Number, 4, 1, kAny, "14",
     "days a held post waits for a decision before it is deleted"},
    {"FilterProg", KeyKind::Text, 256, 0, 0, "", "filter program; exit code 0 accepts"},
    {"NotifyOwnerMessage", KeyKind::Text, 256, 0, 0, "",
     "file sent to the owners on a subscription"},
    {"NotifyOwnerUnsubMessage", KeyKind::Text, 256, 0, 0, "",
     "file sent to the owners on an unsubscription"},
    {"WelcomeMessage", KeyKind::Text, 256, 0, 0, "", "file sent to a new member"},
    {"DepartureMessage", KeyKind::Text, 256, 0, 0, "", "file sent to a leaving member"},
    {"ConfReqMessage", KeyKind::Text, 256, 0, 0, "Canned\\en\\SampleConfReqMessage.txt",
     "file of a confirmation request"},
    {"ControlledSubs", KeyKind::Flag, 1, 0, 1, "",
     "older setting: 1 turns both subscribe settings off; removed when read"},
    {"EnableSubscribe", KeyKind::Flag, 1, 0, 1, "1", "an address may subscribe itself"},
    {"EnableLongSubscribe", KeyKind::Flag, 1, 0, 1, "1", "anyone may subscribe another address"},
    {"EnableLongUnsubscribe", KeyKind::Flag, 1, 0, 1, "1",
     "anyone may unsubscribe another address"},
    {"EnableWho", KeyKind::Flag, 1, 0, 1, "1", "anyone may ask for the member list"},
    {"RequireConfirmation", KeyKind::Flag, 1, 0, 1, "0",
     "an address's own subscription needs a mailed confirmation (vornactl newlist writes 1); "
     "another's always does"},
    {"OwnersMayConfUnsub", KeyKind::Flag, 1, 0, 1, "0", "owners may confirm unsubscriptions"},
    {"ConfTime", KeyKind::Number, 4, 1, kAny, "24", "hours a confirmation request stays valid"},
    {"SaveRejects", KeyKind::Flag, 1, 0, 1, "0", "keep a copy of rejected messages"},
    {"RejectDir", KeyKind::Text, 256, 0, 0, "", "where to keep them"},
    {"language", KeyKind::Text, 32, 0, 0, "en", "language of the list's notices"},
};

// The first byte is least significant, so {0x32,0,0,0} gives 50. Callers use this only where the
// size equals a key width of 1 or 4.
uint32_t LittleEndian(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t i = bytes.size(); i > 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
    return value;
}

// Computes the edit distance with one row: row[j] holds the previous row's value until it is
// overwritten, and diagonal keeps the overwritten value from one column back. Letters are compared
// ignoring ASCII case, so "batchlimit" and "BatchLimit" are at distance 0.
size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            size_t cost = UpperAscii(a[i - 1]) == UpperAscii(b[j - 1]) ? 0 : 1;
            // The three candidates are a deletion, an insertion and a substitution, which costs
            // nothing when the letters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Keeps a quoted value on one message line: control bytes and DEL become '?', at most 40
// characters are kept, and "..." marks a longer value. Bytes of 0x80 and above pass unchanged.
std::string Shown(std::string_view bytes) {
    std::string out;
    for (char c : bytes.substr(0, kShownValueLimit))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    if (bytes.size() > kShownValueLimit) out += "...";
    return out;
}

// An empty string counts as text, so callers that need content check for emptiness themselves.
bool IsText(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; });
}

std::string KindText(const KeyInfo& key) {
    switch (key.kind) {
        case KeyKind::Flag:
            return "a flag (1 byte: 0 or 1)";
        case KeyKind::Byte:
            // The text form writes any width other than 4 with a "(N)" prefix, so a 1-byte value
            // must be written with "(1)".
            return "a 1-byte number (" + KeyRangeText(key) + "), written " + key.name + "=(1)N";
        case KeyKind::Number:
            return "a 4-byte number (" + KeyRangeText(key) + ")";
        case KeyKind::Text:
            return "a text of at most " + std::to_string(key.width) + " characters";
        case KeyKind::MemberSet:
            return "a member list";
    }
    return "";
}

}  // namespace

std::string KeyRangeText(const KeyInfo& key) {
    // For example, BatchLimit gives "at least 1" and POPport gives "1 to 65535".
    if (key.high == kAny) return "at least " + std::to_string(key.low);
    return std::to_string(key.low) + " to " + std::to_string(key.high);
}

std::span<const KeyInfo> SystemKeys() {
    return kSystemKeys;
}
std::span<const KeyInfo> ListKeys() {
    return kListKeys;
}

// The match is exact and case-sensitive, and the first matching entry is returned. So "batchlimit"
// is unknown here, even though NearestKeyName would suggest BatchLimit at distance 0.
const KeyInfo* FindKey(std::span<const KeyInfo> keys, std::string_view name) {
    for (const KeyInfo& key : keys) {
        if (name == key.name) return &key;
    }
    return nullptr;
}

// Picks the entry with the smallest distance; with strict less-than, an earlier entry wins a tie.
// An empty table gives "".
std::string NearestKeyName(std::span<const KeyInfo> keys, std::string_view name) {
    const KeyInfo* best = nullptr;
    size_t bestDistance = SIZE_MAX;
    for (const KeyInfo& key : keys) {
        size_t distance = EditDistance(name, key.name);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &key;
        }
    }
    // The allowance is a third of the candidate's length, at least 1. For example, a 10-character
    // name allows 3, so "BatchLimt" (distance 1) gets BatchLimit suggested, while a 5-character
    // name allows only 1.
    if (best == nullptr ||
        bestDistance > std::max<size_t>(1, std::string_view(best->name).size() / 3))
        return "";
    return best->name;
}

// Returns an empty string for an acceptable value. Otherwise it returns a message fragment that
// CheckApplicationKeys puts after the key name.
std::string CheckStoredValue(const KeyInfo& key, std::string_view bytes) {
    switch (key.kind) {
        case KeyKind::Flag:
        case KeyKind::Byte:
        case KeyKind::Number: {
            if (bytes.size() != key.width) {
                // A value of the wrong size is described as text only when it is non-empty and
                // free of control bytes, and otherwise by its byte count. For example, "50" stored
                // as text under BatchLimit reads 'holds the text "50" where a 4-byte number (at
                // least 1) belongs'.
                std::string held = IsText(bytes) && !bytes.empty()
                                       ? "the text \"" + Shown(bytes) + "\""
                                       : std::to_string(bytes.size()) + " byte(s)";
                return "holds " + held + " where " + KindText(key) +
                       " belongs; the default is used";
            }
            uint32_t value = LittleEndian(bytes);
            // When high is kAny (UINT32_MAX), only the lower bound can fail.
            if (value < key.low || value > key.high)
                return "holds " + std::to_string(value) + ", outside " + KeyRangeText(key);
            return "";
        }
        case KeyKind::Text:
            // Only the length is checked against the width; zeros or control bytes inside a text
            // are not reported.
            if (bytes.size() > key.width)
                return "is " + std::to_string(bytes.size()) + " characters long; at most " +
                       std::to_string(key.width) + " are read, so the default is used";
            return "";
        case KeyKind::MemberSet:
            return "";
    }
    return "";
}

std::string ShowStoredValue(const KeyInfo& key, std::string_view bytes) {
    switch (key.kind) {
        case KeyKind::Flag:
        case KeyKind::Byte:
        case KeyKind::Number:
            // A value of the right size is shown in decimal, any other size as its raw bytes
            // through Shown.
            if (bytes.size() == key.width) return std::to_string(LittleEndian(bytes));
            return Shown(bytes);
        case KeyKind::Text:
            // A text is shown up to its first zero byte.
            return Shown(bytes.substr(0, std::min(bytes.find('\0'), bytes.size())));
        case KeyKind::MemberSet: {
            size_t entries = 0;
            // Counts the zero-ended, non-empty entries, stopping at an empty entry or an
            // unterminated tail. For example, "a\0b\0\0" gives 2 entries and "a\0b" gives 1.
            for (size_t start = 0; start < bytes.size();) {
                size_t end = bytes.find('\0', start);
                if (end == std::string_view::npos || end == start) break;
                ++entries;
                start = end + 1;
            }
            return std::to_string(entries) + " entries";
        }
    }
    return "";
}

bool EncodeKeyValue(const KeyInfo& key, std::string_view text, std::string& bytes,
                    std::string& reason) {
    switch (key.kind) {
        case KeyKind::Flag:
        case KeyKind::Byte:
        case KeyKind::Number: {
            uint64_t value = 0;
            // from_chars reads base 10 into 64 bits. It accepts no sign, leading blank or prefix,
            // and fails on values beyond 64 bits. Each of these, like trailing characters, is
            // reported as "not a number".
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
                reason =
                    "\"" + Shown(text) + "\" is not a number; " + key.name + " is " + KindText(key);
                return false;
            }
            // The range is checked in 64 bits, so "4294967296" fails for a kAny key instead of
            // wrapping to 0.
            if (value < key.low || value > key.high) {
                reason = std::string(key.name) + " must be " + KeyRangeText(key) + ", not " +
                         std::string(text);
                return false;
            }
            bytes.clear();
            // Writes width bytes, least significant first, as LittleEndian reads them. In these
            // tables every 1-byte key has a high bound of at most 15, so the range check keeps the
            // value within its width.
            for (uint32_t i = 0; i < key.width; ++i)
                bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
            return true;
        }
        case KeyKind::Text:
            // The text is stored exactly as given, with no zero byte appended. It must fit the
            // width and hold no control characters or DEL.
            if (text.size() > key.width || !IsText(text)) {
                reason =
                    std::string(key.name) + " is " + KindText(key) + " without control characters";
                return false;
            }
            bytes.assign(text);
            return true;
        case KeyKind::MemberSet:
            reason = std::string(key.name) + " is a member list: use add and remove";
            return false;
    }
    return false;
}

std::vector<KeyProblem> CheckApplicationKeys(const ConfigHandle& store,
                                             std::string_view application) {
    // Only "$SYS" is checked against the system keys; every other application is checked as a
    // list.
    std::span<const KeyInfo> known = application == "$SYS" ? SystemKeys() : ListKeys();
    std::vector<KeyProblem> problems;
    NameListCursor keys = NameListOpen(store, application, "");
    // NameListNext returns an empty name at the end, which ends the loop before NameListClose.
    for (std::string name = NameListNext(keys); !name.empty(); name = NameListNext(keys)) {
        const KeyInfo* key = FindKey(known, name);
        if (key == nullptr) {
            std::string nearest = NearestKeyName(known, name);
            problems.push_back({std::string(application), name,
                                "unknown key \"" + Shown(name) + "\" is ignored" +
                                    (nearest.empty() ? "" : "; did you mean " + nearest + "?")});
            continue;
        }
        std::string value;
        // A key whose value cannot be read is skipped without a problem being recorded.
        if (!ConfigRead(store, application, name, value)) continue;
        std::string wrong = CheckStoredValue(*key, value);
        if (!wrong.empty())
            problems.push_back({std::string(application), name, name + " " + wrong});
    }
    NameListClose(keys);
    return problems;
}

std::string KeyManualLine(const KeyInfo& key) {
    std::string line;
    switch (key.kind) {
        case KeyKind::Flag:
            line = "flag, 1 byte (0 or 1)";
            break;
        case KeyKind::Byte:
        case KeyKind::Number:
            // Byte and Number keys share this wording, which gives the byte width; a flag's range
            // is fixed in its own text.
            line = "number, " + std::to_string(key.width) + (key.width == 1 ? " byte" : " bytes");
            if (key.high != kAny) {
                line += " (" + std::to_string(key.low) + " to " + std::to_string(key.high) + ")";
            } else if (key.low != 0) {
                line += " (at least " + std::to_string(key.low) + ")";
            }
            break;
        case KeyKind::Text:
            line = "text, at most " + std::to_string(key.width) + " characters";
            break;
        case KeyKind::MemberSet:
            line = "member list";
            break;
    }
    line += "; default ";
    // roff: a backslash is written "\e", a minus "\-".
    for (char c : std::string_view(key.defaultText[0] == '\0' ? "(empty)" : key.defaultText))
        line += c == '\\' ? std::string("\\e") : c == '-' ? std::string("\\-") : std::string(1, c);
    return line + ".";
}

}  // namespace vorna
