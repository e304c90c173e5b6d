// Dovecot as the POP3 server of tests; see pop3_server.h.
#include "support/pop3_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace vorna::test {

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr auto kStartLimit = std::chrono::seconds(15);

bool Accepts(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    address.sin_port = htons(port);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return ok;
}

}  // namespace

DovecotPop3::~DovecotPop3() {
    // Waits up to five seconds for the exit only when SIGTERM could be sent.
    if (process_.Signal(SIGTERM)) (void)process_.WaitForExit(std::chrono::seconds(5));
}

bool DovecotPop3::Start(const std::string& user, const std::string& password) {
    // Dovecot's unprivileged processes must reach the sockets and files in here.
    chmod(dir_.Path().c_str(), 0755);
    std::string home = dir_ / "home";
    mkdir(home.c_str(), 0777);
    // chmod after mkdir because the umask can strip bits from mkdir's mode.
    chmod(home.c_str(), 0777);
    // A passwd-file line: user, the password with the {PLAIN} scheme, and six empty fields.
    WriteFile(dir_ / "passwd", user + ":{PLAIN}" + password + "::::::\n");
    chmod((dir_ / "passwd").c_str(), 0644);

    // As root, mail sessions run as nobody (Dovecot refuses uid 0); otherwise as the
    // caller, who then also owns Dovecot's own processes.
    std::string owner;
    std::string mailUser = "uid=nobody gid=nogroup";
    if (geteuid() != 0) {
        const passwd* me = getpwuid(geteuid());
        // With no passwd entry the owner stays empty and no default_login_user lines are written.
        owner = me != nullptr ? me->pw_name : "";
        mailUser = "uid=" + std::to_string(geteuid()) + " gid=" + std::to_string(getegid());
    }
    // The port also goes into instance_name, so instances started by separate tests get different
    // names.
    port_ = FreeLoopbackPort(SOCK_STREAM);
    // base_dir, state_dir and the log all lie in the temporary directory; an empty chroot makes
    // pop3-login and anvil run without a chroot.
    std::string config =
        "base_dir = " + dir_.Path() + "/run\n" + "state_dir = " + dir_.Path() + "/state\n" +
        "instance_name = vorna-test-" + std::to_string(port_) + "\n" + "log_path = " + dir_.Path() +
        "/dovecot.log\n" +
        "listen = 127.0.0.1\n"
        "protocols = pop3\n"
        "ssl = no\n"
        "disable_plaintext_auth = no\n"
        "auth_verbose = yes\n"
        "auth_failure_delay = 0\n"
        "auth_mechanisms = plain\n"
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " +
        dir_.Path() + "/passwd\n}\n" + "userdb {\n  driver = static\n  args = " + mailUser +
        " home=" + home + "/%u\n}\n" + "mail_location = maildir:" + home + "/%u/Maildir\n" +
        "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n"
        "    address = 127.0.0.1\n    port = " +
        std::to_string(port_) + "\n  }\n}\n" + "service anvil {\n  chroot =\n}\n";
    // Not root: Dovecot's login and internal processes run as the caller instead of their default
    // users.
    if (!owner.empty()) {
        config += "default_login_user = " + owner + "\ndefault_internal_user = " + owner + "\n";
    }
    WriteFile(dir_ / "dovecot.conf", config);
    // -F keeps Dovecot in the foreground, so the child process is the master itself and the
    // destructor's SIGTERM reaches it; its output goes to the file "output".
    if (!process_.Start({kDovecot, "-F", "-c", dir_ / "dovecot.conf"}, dir_.Path(), {},
                        dir_ / "output"))
        return false;
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // Polls every 20 ms; gives up when Dovecot has exited or 15 seconds have passed.
    while (!Accepts(port_)) {
        if (!process_.Running() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string DovecotPop3::Log() const {
    // Both the log file and the captured output, since a failed start may write to either.
    return ReadFile(dir_ / "dovecot.log") + ReadFile(dir_ / "output");
}

}  // namespace vorna::test
