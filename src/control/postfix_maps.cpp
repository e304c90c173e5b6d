// The Postfix lookup table of a store; see postfix_maps.h.
#include "control/postfix_maps.h"

#include <algorithm>
#include <optional>
#include <set>

#include "lists/list_table.h"
#include "config/config_store.h"
#include "platform/conversions.h"
#include "platform/files.h"
#include "settings/global_settings.h"
#include "text/address_check.h"

namespace vorna {

namespace {

// The "$SYS" entry in the store's name list is no list and never gets an address.
constexpr const char* kSystem = "$SYS";
constexpr const char* kDefaultTransport = "vorna";

// A master.cf service name: nothing Postfix's table syntax or a shell would read apart.
bool IsServiceName(std::string_view name) {
    // For example, "vorna" and "my_lmtp.2" pass, while "a b", "x:y" and a name of 65 characters
    // fail.
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

}  // namespace

// Each usable list adds LIST@domain and its bounce account's address; the administrator's address
// comes last. Duplicates are compared case-insensitively and the first spelling wins. With lists
// "News" and "news" only "News@domain" is added, along with the bounce address of the first one.
std::vector<std::string> AnsweredAddresses(std::string_view domain, std::string_view adminName,
                                           const std::vector<std::string>& lists) {
    std::vector<std::string> addresses;
    std::set<std::string> seen;
    auto add = [&](const std::string& localPart) {
        std::string address = localPart + "@" + std::string(domain);
        if (seen.insert(ToLowerAscii(address)).second) addresses.push_back(address);
    };
    for (const std::string& list : lists) {
        if (list == kSystem || !IsUsableListName(list)) continue;
        add(list);
        add(BounceAccountOf(list));
    }
    if (IsUsableListName(adminName)) add(std::string(adminName));
    return addresses;
}

const char* PostfixMapsUsage() {
    return "  vornactl postfix-maps [--transport NAME] [--config FILE]\n"
           "                                        Postfix's transport and recipient map of\n"
           "                                        every list address (local mode), for postmap\n";
}

int RunPostfixMaps(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::optional<std::string> config;
    std::string transport = kDefaultTransport;
    // Options are read in pairs from args[1]. An unknown word or a flag without a value ends with
    // the usage and exit 2. A repeated flag keeps its last value.
    for (size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size() || (args[i] != "--config" && args[i] != "--transport")) {
            err << "vornactl: wrong arguments for postfix-maps\nUsage:\n" << PostfixMapsUsage();
            return 2;
        }
        if (args[i] == "--config") {
            config = args[i + 1];
        } else {
            transport = args[i + 1];
        }
    }
    if (!IsServiceName(transport)) {
        err << "vornactl: \"" << transport << "\" is no service name of master.cf\n";
        return 2;
    }
    // Without --config, VORNA.TNI is preferred over VORNA.INI. The text format is chosen by a
    // case-insensitive ".TNI" ending, so "--config site.tni" is opened as text.
    std::string name = config ? *config : FileExists("VORNA.TNI") ? "VORNA.TNI" : "VORNA.INI";
    bool text =
        name.size() >= 4 && EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".TNI");
    if (!FileExists(name)) {
        err << "vornactl: no configuration file " << name << " here (use --config FILE)\n";
        return 1;
    }
    ConfigHandle store = ConfigOpen(name, text);
    if (!store) {
        err << "vornactl: " << name
            << " cannot be opened (damaged, or held by another program); try again\n";
        return 1;
    }
    GlobalSettings settings = ReadGlobalSettings(store, false, GetProgramDirectory());
    // The store is closed before every early return that follows it.
    if (!settings.localPilcor) {
        (void)ConfigClose(store);
        err << "vornactl: " << name << " is in remote mode: the lists' mail is fetched by POP3 "
            << "from their mail server, which holds their accounts; this table is for local "
               "mode beside Postfix (LocalPilcor=1)\n";
        return 1;
    }
    // The default "[127.0.0.1]" names no domain Postfix could relay, and a domain that is
    // no plain one would break the table's lines.
    const std::string& domain = settings.mailDomain;
    // The domain is checked by building "postmaster@" + domain and testing it as an address.
    if (domain.empty() || domain.front() == '[' || !IsAcceptableAddress("postmaster@" + domain)) {
        (void)ConfigClose(store);
        err << "vornactl: MailDomain is not the list domain (\"" << domain.substr(0, 80)
            << "\"); set it with vornactl set --global MailDomain DOMAIN\n";
        return 1;
    }
    std::vector<std::string> lists;
    NameListCursor cursor = NameListOpen(store, "", "");
    // Names are read until the cursor returns an empty one. A refused name is only reported; the
    // table is still written and the exit code stays 0.
    for (std::string list = NameListNext(cursor); !list.empty(); list = NameListNext(cursor)) {
        if (list == kSystem) continue;
        if (!IsUsableListName(list)) {
            err << "vornactl: the daemon refuses the list name \"" << list.substr(0, 80)
                << "\"; it is left out\n";
            continue;
        }
        lists.push_back(list);
    }
    NameListClose(cursor);
    (void)ConfigClose(store);
    // This is only a warning: AnsweredAddresses drops the same name by itself.
    if (!IsUsableListName(settings.adminName))
        err << "vornactl: the administrator's account \"" << settings.adminName.substr(0, 80)
            << "\" is no usable account name; it is left out\n";

    std::vector<std::string> addresses = AnsweredAddresses(domain, settings.adminName, lists);
    // width is the longest address. Each line pads to width + 2, so the transport column lines up:
    // with addresses of 10 and 14 characters, the shorter one gets 6 spaces. The trailing ":"
    // leaves the transport's next hop empty.
    size_t width = 0;
    for (const std::string& a : addresses) width = std::max(width, a.size());
    out << "# Postfix table of the Vorna addresses (vornactl postfix-maps), for postmap:\n"
        << "# transport_maps and relay_recipient_maps both, with recipient_delimiter = +\n"
        << "# (LIST-bounces+TOKEN finds LIST-bounces)\n";
    for (const std::string& a : addresses)
        out << a << std::string(width + 2 - a.size(), ' ') << transport << ":\n";
    return 0;
}

}  // namespace vorna
