// The private Dovecot of the remote tests; see dovecot_server.h.
#include "support/dovecot_server.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/loopback_peer.h"
#include "transport/socket_channel.h"

namespace vorna::test {

namespace {

constexpr const char* kDovecotProgram = "/usr/sbin/dovecot";

// Falls back to the numeric id when there is no passwd entry, so the configuration always gets
// some value.
std::string UserName(uid_t uid) {
    passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

}  // namespace

DovecotServer::DovecotServer() {
    // Run as root, Dovecot wants unprivileged users for its login and internal processes
    // and refuses mail access as root: the mail belongs to nobody then. Otherwise every
    // process runs as the user running the tests.
    if (geteuid() == 0) {
        passwd* nobody = getpwnam("nobody");
        // If there is no "nobody" entry, the numeric fallback is used for both ids.
        mailUid_ = nobody != nullptr ? nobody->pw_uid : 65534;
        mailGid_ = nobody != nullptr ? nobody->pw_gid : 65534;
        // Makes the temporary directory readable by other users, which the unprivileged login
        // processes need.
        chmod(dir_.Path().c_str(), 0755);  // the login processes look into base_dir
    } else {
        mailUid_ = geteuid();
        mailGid_ = getegid();
    }
}

DovecotServer::~DovecotServer() {
    Stop();
}

bool DovecotServer::Installed() {
    return access(kDovecotProgram, X_OK) == 0;
}

// Order matters here: the directories and user file must exist and the mail directory must belong
// to the mail user before the configuration names them. Dovecot is started only after the
// configuration is written.
bool DovecotServer::Start(std::string* error, const std::string& protocol,
                          const std::string& extraConfig) {
    if (!Installed()) {
        *error = std::string(kDovecotProgram) + " is missing: run scripts/setup.sh";
        return false;
    }
    const std::string& d = dir_.Path();
    std::filesystem::create_directories(d + "/run");
    std::filesystem::create_directories(d + "/state");
    std::filesystem::create_directories(d + "/mail");
    GiveToMailUser(d + "/mail");
    // AddUser may not have run yet; an empty file still gives passdb and userdb a file to read.
    if (!Exists(d + "/passwd")) WriteFile(d + "/passwd", "");
    bool root = geteuid() == 0;
    std::string self = UserName(geteuid());
    // The probe listener that found the port is already closed, so the port is free for Dovecot to
    // bind.
    port_ = FreeLoopbackPort();
    // instance_name carries the port, so several servers can run at once. first_valid_uid is
    // clamped to at least 1. With implicit TLS, the listener on port_ itself speaks TLS.
    std::string config =
        "base_dir = " + d + "/run\n" + "state_dir = " + d + "/state\n" +
        "instance_name = vorna-test-" + std::to_string(port_) + "\n" + "protocols = " + protocol +
        "\n" + "listen = 127.0.0.1\n" +
        (certFile_.empty()
             ? std::string("ssl = no\n")
             : "ssl = yes\nssl_cert = <" + certFile_ + "\nssl_key = <" + keyFile_ + "\n") +
        "disable_plaintext_auth = no\n"
        "auth_mechanisms = plain login\n"
        "auth_failure_delay = 0\n"
        "log_path = " +
        d + "/dovecot.log\n" + "default_login_user = " + (root ? "dovenull" : self) + "\n" +
        "default_internal_user = " + (root ? "dovecot" : self) + "\n" +
        "default_internal_group = " + (root ? "dovecot" : GroupName(getegid())) + "\n" +
        "first_valid_uid = " + std::to_string(mailUid_ < 1 ? 1 : mailUid_) + "\n" +
        "mail_location = maildir:" + d + "/mail/%u\n" +
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + d +
        "/passwd\n}\n" + "userdb {\n  driver = passwd-file\n  args = username_format=%u " + d +
        "/passwd\n" + "  default_fields = uid=" + std::to_string(mailUid_) +
        " gid=" + std::to_string(mailGid_) + " home=" + d + "/mail/%u\n}\n" +
        // No growing delay after a refused password: the tests refuse on purpose. No
        // chroot, which only root may do.
        "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  "
        "}\n}\n" +
        "service " + protocol + "-login {\n  chroot =\n  inet_listener " + protocol +
        " {\n    address = 127.0.0.1\n    port = " + std::to_string(port_) + "\n" +
        (implicitTls_ ? "    ssl = yes\n" : "") + "  }\n" +
        // With TLS on, the built-in implicit-TLS listener (995, 465) would start too.
        (certFile_.empty() ? "" : "  inet_listener " + protocol + "s {\n    port = 0\n  }\n") +
        "}\n" + extraConfig;
    WriteFile(d + "/dovecot.conf", config);
    // "-F" keeps Dovecot in the foreground, so process_ tracks it and Stop can signal it. Its
    // output goes to dovecot.out.
    if (!process_.Start({kDovecotProgram, "-F", "-c", d + "/dovecot.conf"}, d, {},
                        d + "/dovecot.out")) {
        *error = "cannot start dovecot";
        return false;
    }
    // Checks readiness for up to 15 seconds by connecting every 50 ms, each try with a 1000 ms
    // connect timeout. It gives up early once the process has exited. On failure the error carries
    // dovecot.out and the log, and the process is stopped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string ignored;
        if (ConnectTcp(IpAddress::V4(LoopbackListener::Address()), port_, 1000, &ignored)) return true;
        if (!process_.Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "dovecot did not come up: " + ReadFile(d + "/dovecot.out") + LogText();
    Stop();
    return false;
}

// This takes effect only at the next Start, which writes it into the configuration.
void DovecotServer::UseTls(const std::string& certFile, const std::string& keyFile, bool implicit) {
    certFile_ = certFile;
    keyFile_ = keyFile;
    implicitTls_ = implicit;
}

// Sends SIGTERM and waits 10 seconds, then SIGKILL with 5 more. It does nothing when no process
// runs, so the destructor can call it after a failed or repeated stop.
void DovecotServer::Stop() {
    if (!process_.Running()) return;
    process_.Signal(SIGTERM);
    if (!process_.WaitForExit(std::chrono::seconds(10))) {
        process_.Signal(SIGKILL);
        (void)process_.WaitForExit(std::chrono::seconds(5));
    }
}

// Only root can hand files over. A failing chown is ignored here on purpose.
void DovecotServer::GiveToMailUser(const std::string& path) const {
    if (geteuid() == 0 && chown(path.c_str(), mailUid_, mailGid_) != 0) {
        // The server then reports the access failure itself.
    }
}

// Sets the password on every entry with that name, and appends only when there is none. The whole
// passwd file is rewritten from users_ in insertion order on each call. The result tells whether
// the maildir's "new" folder now exists.
bool DovecotServer::AddUser(const std::string& name, const std::string& password) {
    bool replaced = false;
    for (auto& user : users_) {
        if (user.first == name) {
            user.second = password;
            replaced = true;
        }
    }
    if (!replaced) users_.emplace_back(name, password);
    std::string lines;
    for (const auto& [user, secret] : users_) lines += user + ":{PLAIN}" + secret + "::::::\n";
    WriteFile(dir_ / "passwd", lines);
    std::string maildir = Maildir(name);
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
        std::filesystem::create_directories(maildir + sub);
        GiveToMailUser(maildir + sub);
    }
    return Exists(maildir + "/new");
}

bool DovecotServer::PlaceMessage(const std::string& user, const std::string& content) {
    // One counter serves all users, so file names never repeat across maildirs.
    ++placed_;
    // Dovecot numbers new messages in the order of their names.
    std::string name = std::to_string(1700000000 + placed_) + ".M" + std::to_string(placed_) + "P" +
                       std::to_string(getpid()) + ".vorna";
    // The file is written under "tmp" and then renamed into "new", so the server never sees a
    // half-written message.
    std::string temporary = Maildir(user) + "/tmp/" + name;
    WriteFile(temporary, content);
    GiveToMailUser(temporary);
    std::error_code failure;
    std::filesystem::rename(temporary, Maildir(user) + "/new/" + name, failure);
    return !failure;
}

// Counts regular files in "new" and "cur". A folder that cannot be opened sets failure and adds
// zero.
size_t DovecotServer::MessageCount(const std::string& user) const {
    size_t count = 0;
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code failure;
        for (const auto& entry :
             std::filesystem::directory_iterator(Maildir(user) + sub, failure)) {
            if (entry.is_regular_file()) ++count;
        }
    }
    return count;
}

std::string DovecotServer::Maildir(const std::string& user) const {
    return dir_ / ("mail/" + user);
}

std::string DovecotServer::LogText() const {
    return ReadFile(dir_ / "dovecot.log");
}

}  // namespace vorna::test
