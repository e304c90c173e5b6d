// vornactl's DKIM side: "dkim newkey" writes a private key only its owner reads, turns
// signing on for the domain (RSA and Ed25519 keys side by side) and prints the record to
// publish; "check" says which configured key does not match what DNS publishes (a private
// dnsmasq in a namespace of its own).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config_store.h"
#include "crypto/dkim_keys.h"
#include "settings/dkim_key_list.h"
#include "support/dkim_verifier.h"
#include "support/test_support.h"

namespace vorna {
namespace {

// Each test runs vornactl in its own temporary directory seeded with the demo store, so keys, the
// dkim directory and store changes from one test do not carry over into another.
class DkimAdmin : public ::testing::Test {
  protected:
    void SetUp() override {
        // The store is copied into the temporary directory because newkey writes DKIMKeys into the
        // store of its working directory, and StoredKeys reads it back from there.
        std::filesystem::copy_file(std::string(VORNA_SOURCE_DIR) + "/examples/demo/VORNA.TNI",
                                   dir_ / "VORNA.TNI");
        std::filesystem::create_directories(dir_ / "events");
        // owner_all leaves the events directory at mode 0700; VORNA_EVENTS points vornactl at it
        // in Ctl.
        std::filesystem::permissions(dir_ / "events", std::filesystem::perms::owner_all);
    }
    // Runs vornactl with the given words in the temporary directory with a 60 second limit; output
    // receives what it prints, and the result is its exit code, or nullopt when RunProgram reports
    // none.
    std::optional<int> Ctl(const std::vector<std::string>& words, std::string& output) {
        std::vector<std::string> argv{test::BuiltProgram("vornactl")};
        argv.insert(argv.end(), words.begin(), words.end());
        return test::RunProgram(argv, {{"VORNA_EVENTS", dir_ / "events"}}, std::chrono::seconds(60),
                                &output, dir_.Path());
    }
    // A store that cannot be opened or has no DKIMKeys yields an empty vector; a list that does
    // not parse fails the calling test through EXPECT_TRUE and returns whatever entries were
    // parsed.
    std::vector<DkimKeyEntry> StoredKeys() {
        ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
        std::string text;
        std::vector<DkimKeyEntry> entries;
        if (store && ConfigRead(store, "$SYS", "DKIMKeys", text)) {
            EXPECT_TRUE(ParseDkimKeyList(text, entries));
        }
        (void)ConfigClose(store);
        return entries;
    }
    // Keeps only the permission bits, so a st_mode of 0100600 gives 0600; a path stat cannot reach
    // gives 0, which matches neither 0700 nor 0600.
    static unsigned Mode(const std::string& path) {
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
    }

    test::TempDir dir_;
};

TEST_F(DkimAdmin, NewKeysSignSideBySideAndPrintTheirRecords) {
    std::string out;
    ASSERT_EQ(Ctl({"dkim", "newkey", "example.org", "rsa1"}, out), std::optional<int>(0)) << out;
    EXPECT_NE(out.find("rsa1._domainkey.example.org. IN TXT \"v=DKIM1; k=rsa; p=MII"),
              std::string::npos)
        << out;
    ASSERT_EQ(Ctl({"dkim", "newkey", "example.org", "ed1", "--ed25519"}, out),
              std::optional<int>(0))
        << out;
    EXPECT_NE(out.find("ed1._domainkey.example.org. IN TXT \"v=DKIM1; k=ed25519; p="),
              std::string::npos)
        << out;

    // Entries keep the order of the newkey calls, with key paths relative to the data directory
    // and named domain.selector.key.
    std::vector<DkimKeyEntry> expected{{"example.org", "rsa1", "dkim/example.org.rsa1.key"},
                                       {"example.org", "ed1", "dkim/example.org.ed1.key"}};
    EXPECT_EQ(StoredKeys(), expected);
    EXPECT_EQ(Mode(dir_ / "dkim"), 0700u);
    EXPECT_EQ(Mode(dir_ / "dkim/example.org.rsa1.key"), 0600u);
    // The printed record is the key's own.
    std::string pem = test::ReadFile(dir_ / "dkim/example.org.ed1.key");
    // The record derived from the stored Ed25519 private key must appear in the second call's
    // output, tying the printed record to the file actually written.
    EXPECT_NE(out.find(DkimPublicRecord(pem)), std::string::npos);

    // A selector in use, or names that could reach another file or record, change nothing.
    for (std::vector<std::string> words :
         {std::vector<std::string>{"dkim", "newkey", "example.org", "rsa1"},
          std::vector<std::string>{"dkim", "newkey", "../../etc", "x"},
          std::vector<std::string>{"dkim", "newkey", "example.org", "a/b"}}) {
        // A reused selector and names holding a slash or ".." each exit 1, and the stored list is
        // compared after every attempt to show nothing was added.
        EXPECT_EQ(Ctl(words, out), std::optional<int>(1)) << out;
        EXPECT_EQ(StoredKeys(), expected);
    }
    EXPECT_EQ(test::ReadFile(dir_ / "dkim/example.org.ed1.key"), pem) << "never overwritten";
}

TEST_F(DkimAdmin, CheckSaysWhichKeyDoesNotMatchWhatDnsPublishes) {
    std::string why = test::DkimVerifier::Unavailable();
    // Skips with the verifier's reason when the DNS setup it needs is not available.
    if (!why.empty()) GTEST_SKIP() << why;
    std::string out;
    ASSERT_EQ(Ctl({"dkim", "newkey", "example.org", "good"}, out), std::optional<int>(0)) << out;
    ASSERT_EQ(Ctl({"dkim", "newkey", "example.org", "stale", "--ed25519"}, out),
              std::optional<int>(0))
        << out;
    // No record is published for this selector below, so check has to report it as missing.
    ASSERT_EQ(Ctl({"dkim", "newkey", "example.org", "unpublished"}, out), std::optional<int>(0));
    std::string problem;
    // good gets its own public record; stale gets the record of a freshly generated Ed25519 key,
    // so its name exists in DNS but carries another public key.
    std::map<std::string, std::string> records{
        {"good._domainkey.example.org",
         DkimPublicRecord(test::ReadFile(dir_ / "dkim/example.org.good.key"))},
        {"stale._domainkey.example.org",
         DkimPublicRecord(*NewDkimPrivateKey(DkimAlgorithm::kEd25519Sha256, problem))}};
    std::optional<int> code = test::DkimVerifier().Run(
        dir_.Path(), records, {test::BuiltProgram("vornactl"), "check"}, out, dir_.Path());
    // Any mismatched or unpublished key makes check exit 1, while the matching key good must not
    // appear in the report.
    EXPECT_EQ(code, std::optional<int>(1)) << out;
    EXPECT_EQ(out.find("key good of example.org"), std::string::npos) << out;
    EXPECT_NE(out.find("key stale of example.org: the key does not match what DNS publishes at "
                       "stale._domainkey.example.org (DNS publishes another public key)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("key unpublished of example.org: DNS publishes no record at "
                       "unpublished._domainkey.example.org; publish: "
                       "unpublished._domainkey.example.org. IN TXT"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace vorna
