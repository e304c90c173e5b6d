// A private Postfix instance; see postfix_server.h.
#include "support/postfix_server.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/loopback_peer.h"

namespace vorna::test {

namespace {

constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kPostmap = "/usr/sbin/postmap";

// Joins with single spaces: {"A=1", "B=2"} gives "A=1 B=2"; no words give "".
std::string Join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// A mailbox file is at this size limit when full; the limit leaves room for any post and
// report of the tests.
constexpr size_t kMailboxLimit = 200000;

// Writes the maps and the mailboxes of the mail host, adds its lines to the transport map
// and its services (the second listener, virtual) to master.cf's; its lines of main.cf.
std::string MailHostSettings(const TempDir& dir, const PostfixMailHost& host, uint16_t refusalPort,
                             std::string& transport, std::string& services) {
    const std::string& d = dir.Path();
    passwd* owner = getpwnam("nobody");
    std::filesystem::create_directories(dir / "mail");
    std::string mailboxes;
    // Each map line names a mailbox file relative to virtual_mailbox_base: "alice@d alice"
    // delivers to mail/alice.
    for (const std::string& u : host.users) mailboxes += u + "@" + host.domain + " " + u + "\n";
    for (const std::string& u : host.fullUsers) {
        mailboxes += u + "@" + host.domain + " " + u + "\n";
        // Filled to exactly the limit, so any delivery exceeds it and is bounced.
        WriteFile(dir / ("mail/" + u), std::string(kMailboxLimit, 'x'));
    }
    if (!host.copiesTo.empty())
        mailboxes += host.copiesTo + "@" + host.domain + " " + host.copiesTo + "/\n";
    WriteFile(dir / "etc/mailboxes", mailboxes);
    // virtual(8) writes as the owner of the mailboxes (virtual_uid_maps).
    (void)GiveTreeTo(dir / "mail", "nobody");

    std::string refusals;
    // Each refused user is routed by the transport map to the second listener, whose access map
    // answers 554 for the same address.
    for (const std::string& u : host.refusedUsers) {
        transport +=
            u + "@" + host.domain + " smtp:[127.0.0.1]:" + std::to_string(refusalPort) + "\n";
        refusals += u + "@" + host.domain + " 554 5.7.1 Refused by this site's policy\n";
    }
    WriteFile(dir / "etc/refusals", refusals);
    // Its own host name: Postfix's client takes its own name in a greeting for a loop.
    services += "127.0.0.1:" + std::to_string(refusalPort) + " inet n - n - - smtpd\n" +
                "  -o myhostname=policy." + host.domain + "\n" +
                "  -o smtpd_recipient_restrictions=check_recipient_access,texthash:" + d +
                "/etc/refusals\n" + "virtual   unix  - n n - - virtual\n";

    std::string aliases;
    // Each address expands to itself plus copiesTo: "list@d list@d, keep@d", so the original
    // delivery still happens.
    for (const std::string& a : host.copiedAddresses)
        aliases += a + " " + a + ", " + host.copiesTo + "@" + host.domain + "\n";
    WriteFile(dir / "etc/aliases", aliases);

    // Mailbox files are written as the uid and gid of "nobody", the same user that owns the mail
    // tree.
    std::string uid = std::to_string(owner->pw_uid);
    std::string gid = std::to_string(owner->pw_gid);
    std::string limit = std::to_string(kMailboxLimit);
    return "virtual_mailbox_domains = " + host.domain + "\n" + "virtual_mailbox_base = " + d +
           "/mail\n" + "virtual_mailbox_maps = texthash:" + d + "/etc/mailboxes\n" +
           "virtual_uid_maps = static:" + uid + "\n" + "virtual_gid_maps = static:" + gid + "\n" +
           "virtual_alias_maps = texthash:" + d + "/etc/aliases\n" +
           "virtual_mailbox_limit = " + limit + "\n" + "message_size_limit = " + limit + "\n" +
           // Accepted by SMTP whatever the user, so that delivery bounces it with a report.
           "smtpd_reject_unlisted_recipient = no\n";
}

}  // namespace

std::string PostfixServer::WhyNotAvailable() {
    // Checked in order: the binary, then root, then the "postfix" user; the first missing one is
    // the reason.
    if (access(kPostfix, X_OK) != 0) return "Postfix is not installed (scripts/setup.sh)";
    if (geteuid() != 0) return "a private Postfix needs root (its master process)";
    if (getpwnam("postfix") == nullptr) return "there is no user \"postfix\"";
    return {};
}

bool PostfixServer::Start(const PostfixOptions& options) {
    problem_ = WhyNotAvailable();
    if (!problem_.empty()) return false;
    options_ = options;
    port_ = FreeLoopbackPort();
    const std::string& d = dir_.Path();
    std::filesystem::create_directories(dir_ / "etc");
    std::filesystem::create_directories(dir_ / "queue");
    std::filesystem::create_directories(dir_ / "data");
    // Postfix's own processes run as "postfix" and must reach the queue.
    chmod(d.c_str(), 0755);
    passwd* postfix = getpwnam("postfix");
    // The data directory must belong to "postfix", whose processes write there.
    if (chown((dir_ / "data").c_str(), postfix->pw_uid, postfix->pw_gid) != 0) {
        problem_ = "cannot hand the data directory to postfix";
        return false;
    }
    std::string transport;
    // Each pipe address goes to the "vorna" service, the pipe transport defined in master.cf.
    for (const std::string& a : options.pipeAddresses) transport += a + " vorna:\n";
    std::string extra;
    std::string services;
    if (!options.mailHost.domain.empty()) {
        if (getpwnam("nobody") == nullptr) {
            problem_ = "there is no user \"nobody\" to own the mailboxes";
            return false;
        }
        // A second free port for the refusal listener, chosen again while it equals the SMTP port,
        // since nothing binds either port yet.
        uint16_t refusalPort = FreeLoopbackPort();
        while (refusalPort == port_) refusalPort = FreeLoopbackPort();
        extra += MailHostSettings(dir_, options.mailHost, refusalPort, transport, services);
    }
    std::string pipeFlags;
    if (options.taggedAddresses) {
        extra += "recipient_delimiter = +\n";
        // With an empty null_sender, pipe passes an empty ${sender} for a report's null sender.
        pipeFlags = " null_sender=";
    }
    WriteFile(dir_ / "etc/transport", transport);
    std::string transportMaps = "texthash:" + d + "/etc/transport";
    if (!options.addressTable.empty()) {
        WriteFile(dir_ / "etc/vorna_maps", options.addressTable);
        // The texthash transport file is consulted before the hashed address table.
        transportMaps += ", hash:" + d + "/etc/vorna_maps";
        extra += "relay_recipient_maps = hash:" + d + "/etc/vorna_maps\n";
    }
    // mydestination and local_recipient_maps are empty, so nothing is delivered locally; the
    // recipient limit of 1 runs the pipe once per recipient; the short queue and backoff times
    // retry deferred mail within seconds.
    WriteFile(
        dir_ / "etc/main.cf",
        "compatibility_level = 3.6\n"
        "queue_directory = " +
            d +
            "/queue\n"
            "data_directory = " +
            d +
            "/data\n"
            "mail_owner = postfix\n"
            "setgid_group = postdrop\n"
            "inet_interfaces = 127.0.0.1\n"
            "inet_protocols = ipv4\n"
            "myhostname = " +
            options.domain +
            "\n"
            "mydestination =\n"
            "alias_maps =\n"
            "alias_database =\n"
            "local_recipient_maps =\n"
            "relay_domains = " +
            options.domain +
            "\n"
            "transport_maps = " +
            transportMaps +
            "\n"
            "vorna_destination_recipient_limit = 1\n"
            "mynetworks = 127.0.0.0/8\n"
            "relayhost = [127.0.0.1]:" +
            std::to_string(options.relayPort) +
            "\n"
            "smtp_dns_support_level = disabled\n"
            "maillog_file_prefixes = " +
            d +
            "\n"
            "maillog_file = " +
            d +
            "/maillog\n"
            "import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG " +
            Join(options.pipeEnvironment) +
            "\n"
            "export_environment = TZ MAIL_CONFIG LANG " +
            [&] {
                // export_environment takes names only: "HOME=/x" becomes "HOME".
                std::vector<std::string> names;
                for (const std::string& e : options.pipeEnvironment)
                    names.push_back(e.substr(0, e.find('=')));
                return Join(names);
            }() +
            "\n"
            "biff = no\n"
            "queue_run_delay = 1s\n"
            "minimal_backoff_time = 1s\n"
            "maximal_backoff_time = 2s\n" +
            extra);
    // The first line is smtpd on the chosen port, then the mail host's services; the line after
    // "vorna" starts with a space, so Postfix reads its flags, user and argv as part of that
    // service.
    WriteFile(dir_ / "etc/master.cf",
              "127.0.0.1:" + std::to_string(port_) + " inet n - n - - smtpd\n" + services +
                  "pickup    unix  n - n 60 1 pickup\n"
                  "cleanup   unix  n - n - 0 cleanup\n"
                  "qmgr      unix  n - n 300 1 qmgr\n"
                  "rewrite   unix  - - n - - trivial-rewrite\n"
                  "bounce    unix  - - n - 0 bounce\n"
                  "defer     unix  - - n - 0 bounce\n"
                  "trace     unix  - - n - 0 bounce\n"
                  "verify    unix  - - n - 1 verify\n"
                  "flush     unix  n - n 1000? 0 flush\n"
                  "proxymap  unix  - - n - - proxymap\n"
                  "smtp      unix  - - n - - smtp\n"
                  "relay     unix  - - n - - smtp\n"
                  "error     unix  - - n - - error\n"
                  "retry     unix  - - n - - error\n"
                  "discard   unix  - - n - - discard\n"
                  "anvil     unix  - - n - 1 anvil\n"
                  "scache    unix  - - n - 1 scache\n"
                  "postlog   unix-dgram n - n - 1 postlogd\n"
                  "showq     unix  n - n - - showq\n"
                  "vorna     unix  - n n - - pipe\n"
                  " " +
                  pipeFlags + " user=" + options.pipeUser + " argv=" + options.pipeArgv + "\n");
    std::string output;
    // postmap -c dir/etc builds the hash database from vorna_maps using this instance's
    // configuration.
    if (!options.addressTable.empty() &&
        RunProgram({kPostmap, "-c", dir_ / "etc", "hash:" + dir_ / "etc/vorna_maps"}, {},
                   std::chrono::seconds(30), &output) != std::optional<int>(0)) {
        problem_ = "postmap failed on the address table: " + output;
        return false;
    }
    auto code =
        RunProgram({kPostfix, "-c", dir_ / "etc", "start"}, {}, std::chrono::seconds(30), &output);
    if (code != std::optional<int>(0)) {
        problem_ = "postfix start failed: " + output + Log();
        return false;
    }
    // Marked running before the wait, so Stop and the destructor still stop an instance that never
    // comes up.
    running_ = true;
    // Started in the background: wait until smtpd's port answers.
    for (int i = 0; i < 200; ++i) {
        // Ready when maillog says "daemon started" and bash can open a TCP connection to the port;
        // at most 200 rounds of 50 ms, about ten seconds.
        if (!Log().empty() && Log().find("daemon started") != std::string::npos &&
            RunProgram({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_)},
                       {}) == std::optional<int>(0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "postfix did not come up: " + Log();
    return false;
}

void PostfixServer::Stop() {
    // Only the first call after a successful start runs "postfix stop".
    if (!running_) return;
    running_ = false;
    (void)RunProgram({kPostfix, "-c", dir_ / "etc", "stop"}, {}, std::chrono::seconds(30));
}

PostfixServer::~PostfixServer() {
    Stop();
}

std::string PostfixServer::Log() const {
    // Empty until postlogd has created maillog.
    return Exists(dir_ / "maillog") ? ReadFile(dir_ / "maillog") : "";
}

// lchown changes links themselves, not their targets; the root is changed last, and the first
// failure stops the walk.
bool GiveTreeTo(const std::string& path, const std::string& user) {
    passwd* owner = getpwnam(user.c_str());
    if (owner == nullptr) return false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (lchown(entry.path().c_str(), owner->pw_uid, owner->pw_gid) != 0) return false;
    return chown(path.c_str(), owner->pw_uid, owner->pw_gid) == 0;
}

std::string PostfixServer::Mailbox(const std::string& user) const {
    return Exists(dir_ / ("mail/" + user)) ? ReadFile(dir_ / ("mail/" + user)) : "";
}

std::vector<std::string> PostfixServer::Copies() const {
    std::vector<std::string> names;
    // Without copiesTo there are no copies; the file names are sorted so the order is stable
    // between calls.
    if (!options_.mailHost.copiesTo.empty())
        names = FilesUnder(dir_ / ("mail/" + options_.mailHost.copiesTo + "/new"));
    std::sort(names.begin(), names.end());
    std::vector<std::string> copies;
    for (const std::string& name : names) {
        std::string message = ReadFile(name);
        // virtual(8) writes these three above the message.
        for (const char* added : {"Return-Path:", "X-Original-To:", "Delivered-To:"})
            if (message.starts_with(added)) message.erase(0, message.find('\n') + 1);
        copies.push_back(message);
    }
    return copies;
}

}  // namespace vorna::test
