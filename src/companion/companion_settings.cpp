// Reading the companion's settings; see companion_settings.h.
#include "companion/companion_settings.h"

#include <charconv>

#include "config/config_store.h"
#include "config/key_reader.h"
#include "platform/files.h"

namespace vorna {

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An account name becomes a directory name: only plain characters, never "." or "..".
bool IsPlainAccountName(std::string_view name) {
    if (name.empty() || name.size() > 256 || name.front() == '.') return false;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.';
        if (!plain) return false;
    }
    return true;
}

// What may follow "+" in a bounce address: letters, digits and "-", "_", "=", ".".
bool IsBounceTag(std::string_view tag) {
    if (tag.empty() || tag.size() > 64) return false;
    for (char c : tag) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '=' || c == '.';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

bool ParseRelay(std::string_view text, std::string& host, uint32_t& port) {
    port = 25;
    size_t colon = text.rfind(':');
    size_t bracket = text.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        std::string_view digits = text.substr(colon + 1);
        uint32_t value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size() || value == 0 ||
            value > kMaxPort)
            return false;
        port = value;
        text = text.substr(0, colon);
    }
    if (text.empty()) return false;
    host = std::string(text);
    return true;
}

CompanionSettings ReadCompanionSettings(std::string_view storeName, bool useText,
                                        std::string_view programDirectory, bool& opened) {
    CompanionSettings s;
    ConfigHandle store = ConfigOpen(storeName, useText);
    opened = store.Valid();
    s.global = ReadGlobalSettings(store, false, programDirectory);
    s.global.storeName = std::string(storeName);
    s.global.storeIsText = useText;
    TableKeyReader keys(store, kSystemApplication, SystemKeys());
    std::string relay;
    keys.Text("CompanionRelay", relay);
    if (!ParseRelay(relay, s.relayHost, s.relayPort)) {
        s.notes.push_back("CompanionRelay " + relay + " is not host[:port]; " + kDefaultRelay +
                          " is used");
        (void)ParseRelay(kDefaultRelay, s.relayHost, s.relayPort);
    }
    uint32_t maxSize = 0;
    keys.Number("CompanionMaxMessageSize", maxSize);
    if (maxSize > 0) s.maxMessageBytes = maxSize;
    // Its own keys name the daemon's values unless they are set: one give-up age and one
    // session limit for both senders. A count out of range gets the companion's own.
    s.connections = kDefaultCompanionConnections;
    if (keys.Number("CompanionConnections", s.connections) == KeyRead::kMissing)
        s.connections = s.global.smtpConnections;
    s.giveUpDays = 0;
    keys.Number("CompanionGiveUpDays", s.giveUpDays);
    if (s.giveUpDays == 0) s.giveUpDays = s.global.maxQueueDays;
    s.notes.insert(s.notes.end(), keys.Notes().begin(), keys.Notes().end());
    if (opened) {
        NameListCursor names = NameListOpen(store, "", "");
        for (std::string name = NameListNext(names); !name.empty(); name = NameListNext(names)) {
            if (name != kSystemApplication && IsPlainAccountName(name)) s.lists.push_back(name);
        }
        NameListClose(names);
        (void)ConfigClose(store);
    }
    MailRootChoice root = FindMailRoot(s.global, programDirectory, useText);
    UseLocalMailRoot(s.global, root.mailRoot, root.multiDomain ? s.global.mailDomain : "");
    return s;
}

std::string FindAccount(const CompanionSettings& settings, std::string_view account) {
    // A list's bounce address, LIST-bounces, also with a tag after "+" (a return path per
    // recipient), is stored in the mailbox LIST-bounces.
    size_t plus = account.find('+');
    std::string_view base = account.substr(0, plus);
    std::string_view listName = ListOfBounceAccount(base);
    if (IsPlainAccountName(base) && !listName.empty()) {
        for (const std::string& list : settings.lists)
            if (SameIgnoringCase(listName, list) &&
                (plus == std::string_view::npos || IsBounceTag(account.substr(plus + 1))))
                return BounceAccountOf(list);
    }
    // LIST+TAG and ADMIN+TAG are the list's and the administrator's: Postfix's
    // recipient_delimiter takes them at RCPT for the untagged address, and refusing them
    // here would bounce after the SMTP dialogue. The tag names no file, so any tag will do.
    account = account.substr(0, plus);
    if (!IsPlainAccountName(account)) return {};
    if (SameIgnoringCase(account, settings.global.adminName) &&
        IsPlainAccountName(settings.global.adminName))
        return settings.global.adminName;
    for (const std::string& list : settings.lists) {
        if (SameIgnoringCase(account, list)) return list;
    }
    return {};
}

std::string ChooseStore(bool wantText, bool& useText) {
    useText = wantText || (!FileExists("VORNA.INI") && FileExists("VORNA.TNI"));
    return useText ? "VORNA.TNI" : "VORNA.INI";
}

}  // namespace vorna
