// Global settings: defaults, widths, the rules for log detail, authentication, ports and
// the admin interval, ResolvePath, and the mail root of local mode.
#include "control/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "config/key_reader.h"
#include "control/process.h"
#include "delivery/hand_off.h"
#include "intake/mailbox.h"
#include "lists/list_table.h"
#include "lists/members.h"
#include "support/settings_support.h"
#include "support/test_support.h"
#include "transport/smtp_client.h"
#include "transport/transport_settings.h"

namespace vorna {
namespace {

// Builds a text store whose "$SYS" holds the given writes.
class SystemStore {
  public:
    explicit SystemStore(const std::string& path) : path_(path), store_(ConfigCreate(path, true)) {}
    ~SystemStore() { Close(); }
    void Close() {
        if (store_) {
            EXPECT_TRUE(ConfigClose(store_));
        }
    }
    void Number(const char* key, uint32_t value) {
        ASSERT_TRUE(ConfigWriteVar(store_, kSystemApplication, key, value));
    }
    void Byte(const char* key, uint8_t value) {
        ASSERT_TRUE(ConfigWriteVar(store_, kSystemApplication, key, value));
    }
    void Text(const char* key, const std::string& value) {
        ASSERT_TRUE(ConfigWriteString(store_, kSystemApplication, key, value));
    }
    const ConfigHandle& Handle() const { return store_; }

  private:
    std::string path_;
    ConfigHandle store_;
};

TEST(Settings, EmptySystemGivesTheDefaults) {
    test::TempDir dir;
    SystemStore store(dir / "VORNA.TNI");
    GlobalSettings s = ReadGlobalSettings(store.Handle(), false, "/opt/vorna");
    EXPECT_FALSE(s.localPilcor);
    EXPECT_EQ(s.popServer, "[127.0.0.1]");
    EXPECT_EQ(s.popPort, 110u);
    EXPECT_EQ(s.smtpServer, "[127.0.0.1]");
    EXPECT_EQ(s.smtpPort, 25u);
    EXPECT_EQ(s.batchLimit, 50u);
    EXPECT_EQ(s.adminCheckInterval, 1800u);
    EXPECT_EQ(s.transLevel, 2);
    EXPECT_EQ(s.transLogFile, "VORNA.LOG");
    EXPECT_EQ(s.archiveDir, "archives.LOG");
    EXPECT_EQ(s.logDetail, 1);
    EXPECT_EQ(s.adminName, "VornaVorna");
    EXPECT_EQ(s.adminLoginName, "VornaVorna");
    EXPECT_EQ(s.mailRoot, "/opt/vorna\\MailRoot\\");
    EXPECT_EQ(s.helpFile, "Canned\\en\\DefaultHelp.txt");
    EXPECT_EQ(s.authOption, 0u);
    EXPECT_EQ(s.defaultLanguage, "en");
    EXPECT_TRUE(s.replyToErrors);
    EXPECT_EQ(s.maxMessageSize, 10240000u);  // Postfix's own default
    EXPECT_TRUE(s.notes.empty());
    // No store at all reads the same.
    GlobalSettings none = ReadGlobalSettings(ConfigHandle(), false, "/opt/vorna");
    EXPECT_EQ(none.adminName, s.adminName);
    EXPECT_FALSE(none.localPilcor);
}

// The global reader asks only for keys of the key table (a misspelt name would read
// nothing, for ever), and the settings in force before the first load are the table's
// defaults, which the manual page and "vornactl check" show.
TEST(Settings, TheReaderFollowsTheKeyTable) {
    GlobalSettings fromTable = ReadGlobalSettings(ConfigHandle(), false, "");
    for (const std::string& name : KeyNamesOutsideTheTable())
        ADD_FAILURE() << "read but not in the key table: " << name;
    GlobalSettings fresh;
    EXPECT_EQ(fresh.localPilcor, fromTable.localPilcor);
    EXPECT_EQ(fresh.batchLimit, fromTable.batchLimit);
    EXPECT_EQ(fresh.transLevel, fromTable.transLevel);
    EXPECT_EQ(fresh.transLogFile, fromTable.transLogFile);
    EXPECT_EQ(fresh.archiveDir, fromTable.archiveDir);
    EXPECT_EQ(fresh.logDetail, fromTable.logDetail);
    EXPECT_EQ(fresh.adminCheckInterval, fromTable.adminCheckInterval);
    EXPECT_EQ(fresh.adminName, fromTable.adminName);
    EXPECT_EQ(fresh.replyToErrors, fromTable.replyToErrors);
    EXPECT_EQ(fresh.helpFile, fromTable.helpFile);
    EXPECT_EQ(fresh.plainTextFile, fromTable.plainTextFile);
    EXPECT_EQ(fresh.mailDomain, fromTable.mailDomain);
    EXPECT_EQ(fresh.popServer, fromTable.popServer);
    EXPECT_EQ(fresh.popPort, fromTable.popPort);
    EXPECT_EQ(fresh.smtpServer, fromTable.smtpServer);
    EXPECT_EQ(fresh.smtpPort, fromTable.smtpPort);
    EXPECT_EQ(fresh.smtpConnections, fromTable.smtpConnections);
    EXPECT_EQ(fresh.authOption, fromTable.authOption);
    EXPECT_EQ(fresh.psServer, fromTable.psServer);
    EXPECT_EQ(fresh.psPort, fromTable.psPort);
    EXPECT_EQ(fresh.smtpTls, fromTable.smtpTls);
    EXPECT_EQ(fresh.popTls, fromTable.popTls);
    EXPECT_EQ(fresh.tlsVerify, fromTable.tlsVerify);
    EXPECT_EQ(fresh.clearTextLogin, fromTable.clearTextLogin);
    EXPECT_EQ(fresh.defaultLanguage, fromTable.defaultLanguage);
    EXPECT_EQ(fresh.adminLanguage, fromTable.adminLanguage);
    EXPECT_EQ(fresh.notSubscribedFile, fromTable.notSubscribedFile);
    EXPECT_EQ(fresh.maxQueueDays, fromTable.maxQueueDays);
    EXPECT_EQ(fresh.maxMessageSize, fromTable.maxMessageSize);
    EXPECT_EQ(fresh.deliveryWorkers, fromTable.deliveryWorkers);
    EXPECT_EQ(fresh.confirmationMailsPerDay, fromTable.confirmationMailsPerDay);
    // The clamp's top is the longest time-out a signed millisecond count holds.
    EXPECT_EQ(FindKey(SystemKeys(), "AdminCheckInterval")->high, kMaxAdminCheckIntervalSeconds);
}

// A number outside its key's range is refused with a note and the table's default serves;
// counts are brought into range instead.
TEST(Settings, NumbersOutsideTheirRangeAreNoted) {
    test::TempDir dir;
    SystemStore store(dir / "VORNA.TNI");
    store.Number("SMTPport", 0);
    store.Byte("TransLevel", 16);
    store.Number("MaxQueueDays", 400);
    store.Number("AdminCheckInterval", 0);
    GlobalSettings s = ReadGlobalSettings(store.Handle(), false, "");
    EXPECT_EQ(s.smtpPort, 25u);
    EXPECT_EQ(s.transLevel, 2);
    EXPECT_EQ(s.maxQueueDays, 365u);
    EXPECT_EQ(s.adminCheckInterval, 1u);
    EXPECT_EQ(s.notes, (std::vector<std::string>{
                           "TransLevel 16 is out of range (0 to 15); 2 is used",
                           "AdminCheckInterval 0 is out of range (1 to 2147483); 1 is used",
                           "SMTPport 0 is out of range (1 to 65535); 25 is used",
                           "MaxQueueDays 400 is out of range (1 to 365); 365 is used"}));
}

TEST(Settings, ValuesRulesAndMisfits) {
    test::TempDir dir;
    SystemStore store(dir / "VORNA.TNI");
    store.Byte("LocalPilcor", 1);
    store.Number("BatchLimit", 500);
    store.Byte("TransLevel", 0);
    store.Byte("LogDetail", 2);
    store.Text("TransLogFile", std::string(257, 'L'));  // too long for 256
    store.Number("AdminCheckInterval", 4000000000u);
    store.Text("AdminName", "lists-admin");
    store.Number("AuthOption", 1);
    store.Byte("UsePOPbeforeSMTP", 1);
    store.Number("POPport", 70000);
    store.Number("SMTPport", 587);
    store.Text("MailDomain", "example.org");
    store.Number("MaxMessageSize", 0);  // no limit
    ASSERT_TRUE(
        ConfigWriteVar(store.Handle(), kSystemApplication, "PSPort", uint8_t{5}));  // wrong width
    GlobalSettings s = ReadGlobalSettings(store.Handle(), false, "/opt/vorna");
    EXPECT_TRUE(s.localPilcor);
    EXPECT_EQ(s.batchLimit, 500u);  // capped by the membership module
    EXPECT_EQ(s.logDetail, 0);      // TransLevel 0
    EXPECT_EQ(s.transLogFile, "VORNA.LOG");
    EXPECT_EQ(s.adminCheckInterval, kMaxAdminCheckIntervalSeconds);
    EXPECT_EQ(s.adminLoginName, "lists-admin");
    EXPECT_EQ(s.authOption, 1u);  // present: UsePOPbeforeSMTP is not consulted
    EXPECT_EQ(s.popPort, 110u);   // refused, default used
    EXPECT_EQ(s.smtpPort, 587u);
    EXPECT_EQ(s.psPort, 110u);
    EXPECT_EQ(s.mailDomain, "example.org");
    EXPECT_EQ(s.maxMessageSize, 0u);
    ASSERT_EQ(s.notes.size(), 2u);
    EXPECT_NE(s.notes[0].find("AdminCheckInterval 4000000000"), std::string::npos);
    EXPECT_NE(s.notes[1].find("POPport 70000"), std::string::npos);

    GlobalSettings extra = ReadGlobalSettings(store.Handle(), true, "/opt/vorna");
    EXPECT_EQ(extra.logDetail, 3);  // option X wins over TransLevel 0
    test::UseBatchLimit(s.batchLimit);
    EXPECT_EQ(BatchLimit(), 100u);
    test::UseBatchLimit(kDefaultBatchLimit);
}

// TLS keys: "starttls" and checked certificates by default; the modes in any case; a
// mode that is none is noted and the default stays; the transport takes them per protocol.
TEST(Settings, TlsKeys) {
    test::TempDir dir;
    SystemStore store(dir / "VORNA.TNI");
    GlobalSettings defaults = ReadGlobalSettings(store.Handle(), false, "");
    EXPECT_EQ(defaults.smtpTls, TlsMode::kStartTls);
    EXPECT_EQ(defaults.popTls, TlsMode::kStartTls);
    EXPECT_TRUE(defaults.tlsVerify);
    EXPECT_EQ(defaults.tlsCaFile, "");

    store.Text("SMTPTLS", "Implicit");
    store.Text("POPTLS", "secure");
    store.Byte("TLSVerify", 0);
    store.Text("TLSCAFile", "certs\\ca.pem");
    GlobalSettings s = ReadGlobalSettings(store.Handle(), false, "");
    EXPECT_EQ(s.smtpTls, TlsMode::kImplicit);
    EXPECT_EQ(s.popTls, TlsMode::kStartTls);
    ASSERT_EQ(s.notes.size(), 1u);
    EXPECT_EQ(s.notes[0], "POPTLS \"secure\" is no TLS mode; \"starttls\" is used");
    TlsSettings smtp = SmtpTlsOf(s);
    TlsSettings pop = PopTlsOf(s);
    EXPECT_EQ(smtp.mode, TlsMode::kImplicit);
    EXPECT_EQ(pop.mode, TlsMode::kStartTls);
    EXPECT_FALSE(smtp.verify);
    EXPECT_FALSE(pop.verify);
    EXPECT_EQ(pop.caFile, "certs\\ca.pem");

    for (const char* name : {"off", "starttls", "required", "implicit"}) {
        TlsMode mode = TlsMode::kImplicit;
        ASSERT_TRUE(ParseTlsMode(name, mode)) << name;
        EXPECT_STREQ(TlsModeName(mode), name);
    }
    TlsMode kept = TlsMode::kOff;
    EXPECT_FALSE(ParseTlsMode("startls", kept));
    EXPECT_FALSE(ParseTlsMode("", kept));
    EXPECT_EQ(kept, TlsMode::kOff);
}

// SMTPConnections: 4 by default, 1 to 32 taken as they are, anything else brought into
// that range with a note; the transport's settings carry it.
TEST(Settings, SmtpConnectionsAreKeptInRange) {
    struct Case {
        std::optional<uint32_t> written;
        uint32_t used;
        bool noted;
    };
    for (const Case& c : {Case{std::nullopt, 4, false}, Case{1, 1, false}, Case{32, 32, false},
                          Case{0, 1, true}, Case{33, 32, true}}) {
        SCOPED_TRACE(c.written ? std::to_string(*c.written) : "none");
        test::TempDir dir;
        SystemStore store(dir / "VORNA.TNI");
        if (c.written) store.Number("SMTPConnections", *c.written);
        GlobalSettings s = ReadGlobalSettings(store.Handle(), false, "");
        EXPECT_EQ(s.smtpConnections, c.used);
        EXPECT_EQ(SmtpSettingsOf(s).connections, c.used);
        ASSERT_EQ(s.notes.size(), c.noted ? 1u : 0u);
        if (c.noted) {
            EXPECT_NE(s.notes[0].find("SMTPConnections"), std::string::npos);
        }
    }
}

// NameServer: the MX and DMARC look-ups ask it; a value that is no IPv4 address with an
// optional port is noted and the system's resolver stays.
TEST(Settings, NameServerIsAnIpv4AddressWithAnOptionalPort) {
    struct Case {
        std::string written;
        std::string server;  // empty: the system's resolver
        uint16_t port;
        bool noted;
    };
    for (const Case& c : {Case{"", "", 53, false}, Case{"127.0.0.1", "127.0.0.1", 53, false},
                          Case{"10.1.2.3:5353", "10.1.2.3", 5353, false},
                          Case{"dns.example.org", "", 53, true}, Case{"1.2.3", "", 53, true},
                          Case{"1.2.3.256", "", 53, true}, Case{"1.2.3.4:0", "", 53, true},
                          Case{"1.2.3.4:65536", "", 53, true}, Case{"1.2.3.4:", "", 53, true}}) {
        SCOPED_TRACE(c.written);
        test::TempDir dir;
        SystemStore store(dir / "VORNA.TNI");
        if (!c.written.empty()) store.Text("NameServer", c.written);
        GlobalSettings s = ReadGlobalSettings(store.Handle(), false, "");
        ResolverOptions options = ResolverOptionsOf(s);
        EXPECT_EQ(options.nameServer, c.server);
        EXPECT_EQ(options.port, c.port);
        // The SMTP client's MX look-ups ask the same server.
        EXPECT_EQ(SmtpClientSettingsOf(s, 1, LogIdentity()).resolver.nameServer, c.server);
        ASSERT_EQ(s.notes.size(), c.noted ? 1u : 0u);
        if (c.noted) {
            EXPECT_NE(s.notes[0].find("NameServer"), std::string::npos);
        }
    }
}

// WebBaseURL goes into links inside header fields and mail text: only an absolute http(s)
// URL with a host and nothing that could end or split a field or a link is taken; another
// value is noted and no links are made. Plain http elsewhere than on this host is told.
TEST(Settings, WebBaseUrlIsAnAbsoluteHttpUrlThatLinksCanCarry) {
    struct Case {
        std::string written;
        std::string taken;  // empty: refused (noted) or not set
        bool plainRemote;
    };
    for (const Case& c : {
             Case{"", "", false},
             Case{"https://lists.example.org/vorna", "https://lists.example.org/vorna", false},
             Case{"https://lists.example.org/vorna//", "https://lists.example.org/vorna", false},
             Case{"HTTPS://lists.example.org", "HTTPS://lists.example.org", false},
             Case{"https://[2001:db8::1]:8443/v", "https://[2001:db8::1]:8443/v", false},
             Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
             Case{"http://localhost/vorna", "http://localhost/vorna", false},
             Case{"http://lists.example.org/vorna", "http://lists.example.org/vorna", true},
             Case{"lists.example.org/vorna", "", false},
             Case{"ftp://lists.example.org", "", false},
             Case{"javascript:alert(1)", "", false},
             Case{"https://", "", false},
             Case{"https:///path", "", false},
             Case{"https://user:pw@lists.example.org", "", false},
             Case{"https://lists.example.org:x/", "", false},
             Case{"https://lists.example.org/a b", "", false},
             Case{"https://lists.example.org/a>,<mailto:x@y>", "", false},
             Case{"https://lists.example.org/?q=1", "", false},
             Case{"https://lists.example.org/#top", "", false},
             Case{"https://lists.example.org/\"x", "", false},
             Case{"https://lists.example.org/a\r\nBcc: x@y", "", false},
         }) {
        SCOPED_TRACE(c.written);
        test::TempDir dir;
        SystemStore store(dir / "VORNA.TNI");
        if (!c.written.empty()) store.Text("WebBaseURL", c.written);
        GlobalSettings s = ReadGlobalSettings(store.Handle(), false, "");
        EXPECT_EQ(s.webBaseUrl, c.taken);
        bool refused = !c.written.empty() && c.taken.empty();
        ASSERT_EQ(s.notes.size(), refused ? 1u : 0u);
        if (refused) EXPECT_NE(s.notes[0].find("WebBaseURL"), std::string::npos);
        bool plainRemote = false;
        if (!c.taken.empty()) {
            EXPECT_EQ(WebBaseUrlProblem(c.written, &plainRemote), "");
            EXPECT_EQ(plainRemote, c.plainRemote);
        }
    }
}

TEST(Settings, PopBeforeSmtpDecidesOnlyWithoutAuthOption) {
    test::TempDir dir;
    SystemStore store(dir / "VORNA.TNI");
    store.Byte("UsePOPbeforeSMTP", 1);
    EXPECT_EQ(ReadGlobalSettings(store.Handle(), false, "").authOption, 2u);
}

TEST(Settings, ResolvePathTable) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    } cases[] = {
        {"C:\\srv\\server\\", "..\\mail\\", "C:\\srv\\mail\\"},
        {"C:\\server\\", "MailRoot\\", "C:\\server\\MailRoot\\"},
        {"C:\\server", "", "C:\\server\\"},
        {"C:\\server\\", ".\\sub", "C:\\server\\sub"},
        {"C:\\server\\", "\\rooted\\", "C:\\rooted\\"},
        {"C:\\server\\", "d:\\other\\", "D:\\other\\"},
        {"C:\\server\\", "d:rel", "C:\\server\\rel"},  // a drive on a relative path is dropped
        {"/srv/pilcor/", "../mail/", "/srv/mail/"},
        {"/srv/pilcor", "/var/mail/", "/var/mail/"},
        {"", "x", "x"},
        {"C:\\a\\b\\c\\", "..\\..\\d", "C:\\a\\d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolvePath(c.base, c.path), c.expected) << c.base << " + " << c.path;
}

TEST(Settings, MailRootFromTheServersFileOrOurOwn) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "server");
    GlobalSettings s;
    s.mailRoot = "/own/root/";
    s.pilcorDir = dir / "server/";
    // No server file: our own MailRoot stays.
    MailRootChoice none = FindMailRoot(s, "/opt/vorna", true);
    EXPECT_FALSE(none.serverFileFound);
    EXPECT_EQ(none.mailRoot, "/own/root/");
    {
        SystemStore server(dir / "server/pilcor.tni");
        server.Text("MailRoot", "MailRoot\\");
        server.Byte("MultiDomainEnabled", 1);
    }
    MailRootChoice found = FindMailRoot(s, "/opt/vorna", true);
    EXPECT_TRUE(found.serverFileFound);
    EXPECT_TRUE(found.multiDomain);
    EXPECT_EQ(found.mailRoot, dir / "server/MailRoot\\");
    // No PilcorDir: the program directory is looked at; nothing there, nothing configured.
    GlobalSettings bare;
    bare.mailRoot.clear();
    EXPECT_EQ(FindMailRoot(bare, dir / "empty", true).mailRoot, dir / "empty\\MailRoot\\");
}

TEST(Settings, LoadHandsValuesToTheirModules) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "MailRoot");
    {
        SystemStore store(dir / "VORNA.TNI");
        store.Byte("LocalPilcor", 0);
        store.Text("SMTPServer", "smtp.example.org");
        store.Number("SMTPport", 2525);
        store.Number("AuthOption", 2);
        store.Text("PSUsername", "poster");
        store.Number("AdminCheckInterval", 60);
        store.Number("BatchLimit", 7);
        store.Text("MailDomain", "lists.example.org");
    }
    SetSettingsStore(dir / "VORNA.TNI", true);
    SetSettingsProgramDirectory(dir.Path());
    SettingsSnapshot before = CurrentSettings();
    LoadGlobalSettings(LogIdentity{}, false);
    EXPECT_NE(CurrentSettings(), before);  // one new snapshot, published whole
    EXPECT_EQ(CurrentSettings()->storeName, dir / "VORNA.TNI");
    EXPECT_FALSE(LocalMode());
    EXPECT_TRUE(RemoteDelivery());
    EXPECT_EQ(AdminCheckIntervalMs(), 60000u);
    EXPECT_EQ(BatchLimit(), 7u);
    SmtpSettings smtp = CurrentSmtpSettings();
    EXPECT_EQ(smtp.server, "smtp.example.org");
    EXPECT_EQ(smtp.port, 2525u);
    EXPECT_EQ(smtp.domain, "lists.example.org");
    EXPECT_TRUE(smtp.usePopBeforeSmtp);
    EXPECT_FALSE(smtp.useSmtpAuth);
    EXPECT_EQ(smtp.userName, "poster");
    EXPECT_EQ(ListAddress("mylist"), "mylist@lists.example.org");
    EXPECT_EQ(AdminAddress(), "VornaVorna@lists.example.org");

    // A reload that switches to local mode keeps remote mode until the next start.
    {
        ConfigHandle store = ConfigOpen(dir / "VORNA.TNI", true);
        ASSERT_TRUE(ConfigWriteVar(store, kSystemApplication, "LocalPilcor", true));
        ASSERT_TRUE(ConfigWriteVar(store, kSystemApplication, "BatchLimit", uint32_t{9}));
        ASSERT_TRUE(ConfigClose(store));
    }
    LoadGlobalSettings(LogIdentity{}, false);
    EXPECT_FALSE(LocalMode());
    EXPECT_TRUE(RemoteDelivery());
    EXPECT_EQ(BatchLimit(), 9u);  // every other value is replaced
    test::ResetSettings();
    SetSettingsStore("VORNA.INI", false);
    SetSettingsProgramDirectory("");
}

// A piece of work pins one snapshot: a reload in the middle of it is seen only by the
// next piece of work.
TEST(Settings, APinnedSnapshotHoldsAcrossAReload) {
    test::UseBatchLimit(20);
    {
        PinnedSettings pinned;
        test::UseBatchLimit(30);  // published meanwhile by another thread's load
        EXPECT_EQ(CurrentSettings()->batchLimit, 20u);
        EXPECT_EQ(BatchLimit(), 20u);
        uint32_t seenElsewhere = 0;
        std::thread other([&] { seenElsewhere = BatchLimit(); });
        other.join();
        EXPECT_EQ(seenElsewhere, 30u);
    }
    EXPECT_EQ(BatchLimit(), 30u);
    test::UseBatchLimit(500);
    EXPECT_EQ(BatchLimit(), kMaxBatchLimit);
    test::ResetSettings();
}

}  // namespace
}  // namespace vorna
