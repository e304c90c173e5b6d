// vorna-web as a process over HTTP: what any request is refused, the fields every page
// carries, the limits, and the metrics page.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/web_server.h"

namespace vorna {
namespace {

using test::HttpGet;
using test::HttpPost;
using test::RawHttp;
using test::RunProgram;
using test::TempDir;
using test::WebServerProcess;
using test::WriteFile;

// Each test gets a fresh data directory in which vornactl has made two lists; only "friends" gets
// a member and the archive settings.
class WebServer : public ::testing::Test {
  protected:
    void SetUp() override {
        Vornactl({"newlist", "friends", "--owner", "owner@example.org"});
        Vornactl({"newlist", "hidden", "--owner", "owner@example.org"});
        Vornactl({"add", "friends", "member.one@example.org"});
        // "hidden" is left without these settings, and the tests below expect it to be missing
        // from the index and to answer 404.
        Vornactl({"set", "friends", "WebArchive", "1"});
        Vornactl({"set", "friends", "ArcEnabled", "1"});
    }
    void Vornactl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {test::BuiltProgram("vornactl")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        // Runs the built vornactl in the data directory with a 20 s limit; the test fails, showing
        // the output, unless it exits with status 0.
        ASSERT_EQ(RunProgram(argv, {{"VORNA_EVENTS", dir_ / "events"}}, std::chrono::seconds(20),
                             &output, dir_.Path()),
                  std::optional<int>(0))
            << output;
    }
    void Start(const std::vector<std::string>& arguments = {}) {
        ASSERT_TRUE(web_.Start(dir_.Path(), arguments, {{"VORNA_EVENTS", dir_ / "events"}}))
            << web_.Output();
    }

    TempDir dir_;
    WebServerProcess web_;
};

struct Trick {
    const char* target;
    const char* what;
};
void PrintTo(const Trick& t, std::ostream* os) {
    *os << t.what;
}

class PathTricks : public WebServer, public ::testing::WithParamInterface<Trick> {};

TEST_P(PathTricks, AreRefusedAndShowNoFile) {
    // A file in the data directory, so any escape from the served tree would show its text in the
    // body.
    WriteFile(dir_ / "secret.txt", "TOP-SECRET-CONTENT");
    Start();
    test::HttpReply reply = HttpGet(web_.Port(), GetParam().target);
    // Either refusal status will do; the body must show neither the planted text, the "$SYS" name
    // nor a passwd line.
    EXPECT_TRUE(reply.status == 400 || reply.status == 404) << reply.status;
    EXPECT_EQ(reply.body.find("TOP-SECRET"), std::string::npos);
    EXPECT_EQ(reply.body.find("$SYS"), std::string::npos);
    EXPECT_EQ(reply.body.find("root:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Web, PathTricks,
    ::testing::Values(Trick{"/lists/../secret.txt", "dot-dot"},
                      Trick{"/lists/friends/../../secret.txt", "dot-dot past the list"},
                      Trick{"/lists/%2e%2e/secret.txt", "encoded dot-dot"},
                      Trick{"/lists/friends%2F..%2F..%2Fsecret.txt", "encoded slashes"},
                      Trick{"/lists/friends/2026-12/1/parts/..%2F..%2F..%2Fsecret.txt",
                            "encoded slashes in a part"},
                      Trick{"/lists/friends%00/", "encoded NUL"},
                      Trick{"/lists/..%5C..%5Csecret.txt", "encoded back slashes"},
                      Trick{"/style.css/../secret.txt", "dot-dot after a file"},
                      Trick{"/../../../../etc/passwd", "dot-dot from the top"},
                      Trick{"/secret.txt", "a file of the data directory"},
                      Trick{"/VORNA.INI", "the store"}));

TEST_F(WebServer, EveryPageCarriesAPolicyWithoutScripts) {
    Start();
    for (const char* target : {"/", "/lists/friends/", "/no/such/page", "/lists/%2e%2e/"}) {
        test::HttpReply reply = HttpGet(web_.Port(), target);
        // Status 0 means no reply at all; every target here, from the root to a refused path, must
        // answer.
        ASSERT_NE(reply.status, 0) << target;
        std::string policy = reply.Header("content-security-policy");
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << target;
        // The policy must have no script-src at all, so default-src 'none' leaves no script
        // allowed.
        EXPECT_EQ(policy.find("script-src"), std::string::npos) << target;
        EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff") << target;
        EXPECT_EQ(reply.Header("referrer-policy"), "no-referrer") << target;
        EXPECT_EQ(reply.body.find("<script"), std::string::npos) << target;
    }
}

TEST_F(WebServer, AListThatIsNotPublishedLooksLikeNoList) {
    Start();
    test::HttpReply lists = HttpGet(web_.Port(), "/");
    EXPECT_EQ(lists.status, 200);
    EXPECT_NE(lists.body.find("/lists/friends/"), std::string::npos);
    EXPECT_EQ(lists.body.find("hidden"), std::string::npos);
    test::HttpReply hidden = HttpGet(web_.Port(), "/lists/hidden/");
    test::HttpReply none = HttpGet(web_.Port(), "/lists/nosuchlist/");
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(none.status, 404);
    // The same body for both, so a hidden list cannot be told from one that does not exist.
    EXPECT_EQ(hidden.body, none.body);
}

TEST_F(WebServer, RefusesWhatNoPageTakes) {
    Start();
    uint16_t port = web_.Port();
    EXPECT_EQ(RawHttp(port, "DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status,
              405);
    EXPECT_EQ(HttpPost(port, "/", "a=1").status, 405);
    // A 64 KiB body is refused as too large (413), even on a path that takes POST.
    EXPECT_EQ(HttpPost(port, "/unsubscribe/abc", std::string(64 * 1024, 'a')).status, 413);
    test::HttpReply longTarget = HttpGet(port, "/" + std::string(3000, 'a'));
    EXPECT_GE(longTarget.status, 400);
    EXPECT_LT(longTarget.status, 500);
    // Header fields beyond what a connection may hold are refused, not stored.
    test::HttpReply huge = HttpGet(port, "/", {"X-Filler: " + std::string(100 * 1024, 'b')});
    // Status 0 is also accepted: the server may close the connection without an answer.
    EXPECT_TRUE(huge.status == 0 || huge.status == 413 || huge.status == 431) << huge.status;
    // The server still answers afterwards.
    EXPECT_EQ(HttpGet(port, "/").status, 200);
    test::HttpReply head = RawHttp(port, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    // HEAD gets the status line of a GET and no body.
    EXPECT_TRUE(head.body.empty());
}

TEST_F(WebServer, AFloodFromOneClientIsRefusedAndOthersAreStillServed) {
    // "--rate 1" makes 30 quick requests from one client run past its share, so some must be
    // refused with 429.
    Start({"--rate", "1"});
    uint16_t port = web_.Port();
    int refused = 0;
    std::string retryAfter;
    for (int i = 0; i < 30; ++i) {
        test::HttpReply reply = HttpGet(port, "/style.css");
        if (reply.status == 429) {
            ++refused;
            // Remembers the Retry-After of a refusal; it must be set on at least one.
            retryAfter = reply.Header("retry-after");
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_FALSE(retryAfter.empty());
    // Behind the proxy on this machine, each visitor has its own share.
    EXPECT_EQ(HttpGet(port, "/style.css", {"X-Forwarded-For: 198.51.100.7"}).status, 200);
}

TEST_F(WebServer, MetricsNameListsButNoAddressAndSkipDamagedCounts) {
    // Good lines are mixed with a non-numeric value, a line named by an address and a comment
    // line; only the well-formed named counts may reach the page.
    WriteFile(dir_ / "vorna.counters",
              "vorna_queue_messages_taken_total 12\n"
              "vorna_list_posts_total{list=\"friends\"} 5\n"
              "vorna_recipient_failures_total{class=\"mailbox-gone\"} 2\n"
              "vorna_list_posts_total{list=\"friends\"} oops\n"
              "member.one@example.org 1\n"
              "# TYPE injected gauge\n");
    Start();
    test::HttpReply metrics = HttpGet(web_.Port(), "/metrics");
    ASSERT_EQ(metrics.status, 200);
    // rfind at position 0 is a prefix test: the type may carry more parameters after the version.
    EXPECT_EQ(metrics.Header("content-type").rfind("text/plain; version=0.0.4", 0), 0u);
    const std::string& text = metrics.body;
    EXPECT_NE(text.find("\nvorna_queue_messages_taken_total 12\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nvorna_list_posts_total{list=\"friends\"} 5\n"), std::string::npos);
    EXPECT_NE(text.find("vorna_recipient_failures_total{class=\"mailbox-gone\"} 2"),
              std::string::npos);
    // Held posts, queue length and vorna_up are not in the file yet appear; with no daemon
    // running, vorna_up is 0.
    EXPECT_NE(text.find("vorna_held_posts{list=\"friends\"} 0"), std::string::npos);
    EXPECT_NE(text.find("\nvorna_queue_messages 0\n"), std::string::npos);
    EXPECT_NE(text.find("\nvorna_up 0\n"), std::string::npos);
    EXPECT_EQ(text.find('@'), std::string::npos);
    EXPECT_EQ(text.find("injected"), std::string::npos);
    // Every line is a comment or "name value".
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("# ", 0) == 0) continue;
        // Past an optional "# " comment, each line must end in a blank and a value of digits only.
        size_t blank = line.rfind(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        EXPECT_EQ(line.substr(blank + 1).find_first_not_of("0123456789"), std::string::npos)
            << line;
    }
}

TEST_F(WebServer, StopsCleanlyOnTerm) {
    Start();
    // Stop must report a clean exit of the server process.
    EXPECT_TRUE(web_.Stop()) << web_.Output();
}

}  // namespace
}  // namespace vorna
