// Bounces with the built daemon over days of faked time: each member's mail goes out from a
// keyed return path, reports come back to the list's bounce mailbox, and only a member's
// own lasting failures stop its mail; a provider refusing the list disables nobody.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "platform/files.h"
#include "support/list_mail_daemon.h"

namespace vorna::test {
namespace {

// The fixture runs the built daemon on a faked clock for one list whose bounce removal delay is
// ten days and whose return paths are keyed per member; every forward file that is not a post is
// kept in others_ so later checks can look back over mail handed over earlier.
class Bounces : public ListMailDaemon {
  protected:
    void SetUp() override {
        ListMailDaemon::SetUp();
        // Skips rather than fails when the faked clock is unavailable, since every test here moves
        // the daemon's date between starts.
        if (FakeTimeLibrary() == nullptr) GTEST_SKIP() << "libfaketime is not installed";
        Text("news", "Abbreviation", "news");
        Members("news", "Owners", {{"owner@example.org", kOrdinaryMember}});
        // Ten days is the delay the dead-address test counts against: disabled on day 15, still
        // listed on day 20, gone by day 26.
        ASSERT_TRUE(ConfigWriteVar(store_, "news", "BounceRemoveDays", uint32_t{10}));
        ASSERT_TRUE(ConfigWriteVar(store_, "news", "VerpReturnPaths", true));
    }
    void TearDown() override {
        if (running_) StopDaemon();
        ListMailDaemon::TearDown();
    }

    // The daemon started with its clock at noon of the day (2027-01-DD).
    void StartOnDay(int day) {
        // Closes the fixture's store, when it is still open, before the daemon is launched on the
        // faked day.
        if (store_) ASSERT_TRUE(ConfigClose(store_));
        char when[32];
        // %02d pads the day, so StartOnDay(5) writes day 05; the leading @ and the fixed noon give
        // the faked clock an absolute start time.
        std::snprintf(when, sizeof when, "@2027-01-%02d 12:00:00", day);
        std::map<std::string, std::string> environment = FakeClockEnvironment(when);
        environment["VORNA_EVENTS"] = events_;
        ASSERT_TRUE(daemon_.Start({BuiltProgram("vorna"), "T"}, dir_.Path(), environment,
                                  dir_ / "daemon.out"));
        running_ = true;
        // daemon.out is shared by every start within a test, so the nth start waits for the nth
        // start line, not for any one; starts_ counts them.
        ASSERT_TRUE(WaitForCount("Vorna has started", ++starts_)) << Output();
    }
    void Stop() {
        StopDaemon();
        running_ = false;
    }

    // Polls the daemon's output every 20 ms until the text occurs at least count times; counts are
    // totals over all starts, so callers pass a running total such as ++counted.
    bool WaitForCount(const std::string& text, int count,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (CountText(dir_ / "daemon.out", text) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Posts to the list and gives the return path of each recipient; other mail handed
    // over meanwhile is kept for Mails.
    std::map<std::string, std::string> PostAndCollect(const std::string& from, size_t recipients) {
        // Each post gets its own subject, post 1, post 2 and so on, so its copies can be told
        // apart from other mail handed over meanwhile.
        std::string subject = "post " + std::to_string(++posts_);
        server_->StoreMessage("news", Post(from, "news@example.org", subject));
        std::map<std::string, std::string> paths;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        // Stops once every expected recipient has a copy or after 90 seconds; on timeout the map
        // is short, which the callers' size checks catch.
        while (paths.size() < recipients && std::chrono::steady_clock::now() < end) {
            for (ForwardFile& f : server_->WaitForForwardFiles(1, std::chrono::seconds(1))) {
                // The trailing carriage return keeps the subject post 1 from matching post 10.
                if (f.message.find(subject + "\r") == std::string::npos) {
                    others_.push_back(std::move(f));
                    continue;
                }
                // A recipient seen in two files keeps the sender of the later one.
                for (const std::string& r : f.recipients) paths[r] = f.sender;
            }
        }
        return paths;
    }
    // Takes what was handed over within the time and counts the messages to the address
    // whose subject holds the text, among all taken so far that were not posts.
    size_t Mails(const std::string& address, const std::string& subject,
                 std::chrono::milliseconds wait = std::chrono::seconds(2)) {
        // Asks for up to a million files, in effect all that arrive within the wait, and appends
        // them; the count then covers every non-post file taken so far, not only these.
        for (ForwardFile& f : server_->WaitForForwardFiles(1000000, wait))
            others_.push_back(std::move(f));
        return CountTo(others_, address, subject);
    }
    // Returns a pointer into others_, which a later push_back may move; callers read from it at
    // once, as the probe test copies the sender.
    const ForwardFile* MailTo(const std::string& address, const std::string& subject) {
        for (const ForwardFile& f : others_)
            if (CountTo({f}, address, subject) > 0) return &f;
        return nullptr;
    }
    // Nudges the list check until the text is logged (a vornactl change is read first).
    bool NudgeUntil(const std::string& text) {
        // Gives up after 100 rounds of 200 ms, about 20 seconds; each round calls PostReceived so
        // the daemon runs its list check without a new post.
        for (int i = 0; i < 100; ++i) {
            if (CountText(dir_ / "daemon.out", text) > 0) return true;
            server_->PostReceived();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // A delivery status notification to the return path, as an MTA writes it.
    void Report(const std::string& returnPath, const std::string& recipient,
                const std::string& action, const std::string& status, const std::string& diagnostic,
                const std::string& host = "mx.example.net") {
        // The return path is written into Delivered-To, To and the Return-Path of the quoted
        // headers; host names both the reporting and the remote MTA, which the provider test
        // varies per report.
        std::string m =
            "Delivered-To: " + returnPath + "\r\nFrom: MAILER-DAEMON@" + host +
            "\r\nTo: " + returnPath +
            "\r\nSubject: Undelivered Mail Returned to Sender\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\nThe mail could not be delivered.\r\n\r\n"
            "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; " +
            host + "\r\n\r\nFinal-Recipient: rfc822; " + recipient + "\r\nAction: " + action +
            "\r\nStatus: " + status + "\r\nRemote-MTA: dns; " + host +
            "\r\nDiagnostic-Code: smtp; " + diagnostic +
            "\r\n\r\n--b\r\nContent-Type: text/rfc822-headers\r\n\r\nReturn-Path: <" + returnPath +
            ">\r\nFrom: someone@example.org\r\nSubject: a post\r\n\r\n--b--\r\n";
        server_->StoreMessage("news-bounces", m);
    }

    std::string Ctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{BuiltProgram("vornactl")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out = dir_ / ("ctl" + std::to_string(++ctlRuns_) + ".out");
        ChildProcess p;
        // Uses the daemon's events path; each run writes to its own ctlN.out, and a nonzero exit
        // or a run over 20 seconds fails the test while the output is still returned.
        EXPECT_TRUE(p.Start(argv, dir_.Path(), {{"VORNA_EVENTS", events_}}, out));
        EXPECT_EQ(p.WaitForExit(std::chrono::seconds(20)), std::optional<int>(0)) << ReadFile(out);
        return ReadFile(out);
    }

    // Forward files to the address whose message has the subject.
    static size_t CountTo(const std::vector<ForwardFile>& files, const std::string& address,
                          const std::string& subject) {
        size_t n = 0;
        for (const ForwardFile& f : files)
            for (const std::string& r : f.recipients)
                if (r == address && f.message.find("Subject: " + subject) != std::string::npos) ++n;
        return n;
    }

    // Non-post forward files gathered by PostAndCollect and Mails; it only grows within a test.
    std::vector<ForwardFile> others_;
    int ctlRuns_ = 0;
    bool running_ = false;
    int starts_ = 0;
    int posts_ = 0;
};

TEST_F(Bounces, EachMemberGetsItsOwnKeyedReturnPath) {
    Members("news", "Members",
            {{"ann@example.net", kOrdinaryMember}, {"bo@example.com", kOrdinaryMember}});
    StartOnDay(10);
    auto paths = PostAndCollect("ann@example.net", 2);
    ASSERT_EQ(paths.size(), 2u);
    for (const auto& [recipient, sender] : paths) {
        EXPECT_EQ(sender.rfind("news-bounces+", 0), 0u) << sender;
        // A keyed path is the bare bounce address with a 29-character token after the plus: the 25
        // characters of the bare form plus 29 make 54.
        EXPECT_EQ(sender.size(), std::string("news-bounces+@example.org").size() + 29) << sender;
    }
    // The two members get different tokens, so a report to one path names one member only.
    EXPECT_NE(paths["ann@example.net"], paths["bo@example.com"]);
}

TEST_F(Bounces, ADeadAddressIsProbedThenDisabledThenRemoved) {
    Members("news", "Members",
            {{"ann@example.net", kOrdinaryMember}, {"dead@example.com", kOrdinaryMember}});
    const std::string kUnknown =
        "550 5.1.1 <dead@example.com>: Recipient address rejected: User unknown";
    int counted = 0;
    // Three failures on days 10, 12 and 15 fall within five days; the daemon is restarted each day
    // so its faked clock moves.
    for (int day : {10, 12, 15}) {
        StartOnDay(day);
        auto paths = PostAndCollect("ann@example.net", 2);
        ASSERT_EQ(paths.count("dead@example.com"), 1u);
        Report(paths["dead@example.com"], "dead@example.com", "failed", "5.1.1", kUnknown);
        ASSERT_TRUE(WaitForCount(
            "Delivery report for dead@example.com: failed 5.1.1 mailbox-gone, counted", ++counted))
            << Output();
        // On the last day the daemon stays up, since the probe and the report on it are handled
        // while it runs.
        if (day != 15) Stop();
    }
    // The third failure over five days calls for a probe, keyed with a return path of its own.
    ASSERT_TRUE(WaitForCount("A probe went to dead@example.com", 1)) << Output();
    const std::string kProbe = "Mail from the list news to you is failing";
    ASSERT_EQ(Mails("dead@example.com", kProbe), 1u);
    std::string probeReturnPath = MailTo("dead@example.com", kProbe)->sender;
    EXPECT_EQ(probeReturnPath.rfind("news-bounces+", 0), 0u);
    // probing with three failures over three posts is the state between the probe going out and
    // any report on it.
    EXPECT_NE(Ctl({"bounces", "news"}).find("dead@example.com probing failures=3 posts=3"),
              std::string::npos)
        << Ctl({"bounces", "news"});

    // The probe fails too: delivery stops, the member stays with the flag X and is told.
    Report(probeReturnPath, "dead@example.com", "failed", "5.1.1", kUnknown);
    ASSERT_TRUE(WaitForCount("Delivery to dead@example.com disabled", 1)) << Output();
    // The member listing shows a disabled member with two spaces and X after its address.
    EXPECT_NE(Ctl({"members", "news"}).find("dead@example.com  X"), std::string::npos);
    EXPECT_EQ(Mails("dead@example.com", "Delivery of the list news to you has stopped"), 1u);
    Stop();

    // Later posts skip it; after BounceRemoveDays it is gone from the list.
    StartOnDay(20);
    // Only the posting member is expected now: the disabled one gets no copy.
    auto paths = PostAndCollect("ann@example.net", 1);
    EXPECT_EQ(paths.count("dead@example.com"), 0u);
    EXPECT_EQ(paths.count("ann@example.net"), 1u);
    Stop();
    // Day 26 is eleven days after the disabling on day 15, past the ten of BounceRemoveDays; day
    // 20 was only five.
    StartOnDay(26);
    ASSERT_TRUE(WaitForCount("The disabled member dead@example.com was removed", 1)) << Output();
    std::string left = Ctl({"members", "news"});
    EXPECT_EQ(left.find("dead@example.com"), std::string::npos) << left;
}

TEST_F(Bounces, AProviderRefusingTheListForThreeDaysDisablesNobodyAndIsReportedOnce) {
    std::vector<std::pair<std::string, MemberFlags>> members{{"ann@example.net", kOrdinaryMember}};
    // 300 members at one provider plus the poster make 301 recipients; their reports come from
    // three hosts, mx0 to mx2, through i % 3.
    for (int i = 0; i < 300; ++i)
        members.push_back({"m" + std::to_string(i) + "@bigmail.example", kOrdinaryMember});
    Members("news", "Members", members);
    int counted = 0;
    for (int day : {10, 11, 12}) {
        StartOnDay(day);
        auto paths = PostAndCollect("ann@example.net", 301);
        ASSERT_EQ(paths.size(), 301u);
        for (int i = 0; i < 300; ++i) {
            std::string m = "m" + std::to_string(i) + "@bigmail.example";
            Report(paths[m], m, "failed", "5.7.1",
                   "550 5.7.1 Service unavailable, client host blocked for poor reputation",
                   "mx" + std::to_string(i % 3) + ".bigmail.example");
        }
        // 300 reports a day give running totals of 300, 600 and 900, the failures=900 the incident
        // line shows.
        counted += 300;
        ASSERT_TRUE(WaitForCount("Delivery report for m", counted, std::chrono::seconds(120)))
            << Output();
        // Only the first day waits for the refusal to be noticed; the later days' reports add to
        // the same incident, and that it was logged once is checked after the loop.
        if (day == 10) ASSERT_TRUE(NudgeUntil("refuse the list")) << Output();
        Stop();
    }
    EXPECT_EQ(Mails("owner@example.org", "The list news is refused by bigmail.example"), 1u);
    EXPECT_EQ(CountText(dir_ / "daemon.out", "refuse the list"), 1);
    // No member was probed for failures that were the provider's.
    EXPECT_EQ(CountText(dir_ / "daemon.out", "A probe went to"), 0);
    // This start only serves the vornactl queries below; the incident is dated by its first day.
    StartOnDay(20);
    std::string shown = Ctl({"bounces", "news"});
    EXPECT_NE(shown.find("incident 2027-01-10 bigmail.example failures=900 posts=3"),
              std::string::npos)
        << shown;
    // No line of the member listing carries the X flag.
    EXPECT_EQ(Ctl({"members", "news"}).find("  X"), std::string::npos);
}

TEST_F(Bounces, DelaysOutOfOfficeRepliesAndForgedReportsChangeNothing) {
    Members("news", "Members",
            {{"ann@example.net", kOrdinaryMember}, {"bo@example.com", kOrdinaryMember}});
    StartOnDay(10);
    auto paths = PostAndCollect("ann@example.net", 2);
    Report(paths["bo@example.com"], "bo@example.com", "delayed", "4.4.1", "451 4.4.1 try later");
    // An out-of-office reply to the keyed path, marked by Auto-Submitted and with no delivery
    // status part.
    server_->StoreMessage("news-bounces",
                          "Delivered-To: " + paths["bo@example.com"] +
                              "\r\nFrom: bo@example.com\r\nSubject: Out of office\r\n"
                              "Auto-Submitted: auto-replied\r\n\r\nI am away until Monday.\r\n");
    // A token with one character changed names nobody.
    std::string forged = paths["bo@example.com"];
    size_t plus = forged.find('+');
    // Sets the third character of the token to a, or to b when it was a, so the forged path always
    // differs from the real one in one character.
    forged[plus + 3] = forged[plus + 3] == 'a' ? 'b' : 'a';
    Report(forged, "bo@example.com", "failed", "5.1.1", "550 5.1.1 User unknown");
    ASSERT_TRUE(
        WaitForCount("Delivery report for bo@example.com: delayed 4.4.1, changes nothing", 1))
        << Output();
    ASSERT_TRUE(WaitForCount("An automatic reply came to the bounce address; it counts nothing", 1))
        << Output();
    ASSERT_TRUE(
        WaitForCount("A delivery report without a valid return-path token counts nothing", 1))
        << Output();
    EXPECT_NE(Ctl({"bounces", "news"}).find("No bounce records for news."), std::string::npos);
    // All three messages were taken out of the bounce mailbox even though none made a record.
    EXPECT_TRUE(server_->WaitingMessages("news-bounces").empty());
}

// A list from before keyed return paths: one envelope sender, and reports matched by the
// recipients they name.
TEST_F(Bounces, WithoutKeyedReturnPathsReportsAreMatchedByTheirRecipients) {
    // With VerpReturnPaths off every copy carries the bare bounce address, so a report can only be
    // matched through the recipient it names.
    Flag("news", "VerpReturnPaths", false);
    Members("news", "Members",
            {{"ann@example.net", kOrdinaryMember}, {"bo@example.com", kOrdinaryMember}});
    StartOnDay(10);
    auto paths = PostAndCollect("ann@example.net", 2);
    EXPECT_EQ(paths["ann@example.net"], "news-bounces@example.org");
    EXPECT_EQ(paths["bo@example.com"], "news-bounces@example.org");
    Report("news-bounces@example.org", "bo@example.com", "failed", "5.2.2",
           "552 5.2.2 Mailbox full");
    // A report for an address that is not on the list; it must be logged and change no record.
    Report("news-bounces@example.org", "stranger@example.com", "failed", "5.1.1",
           "550 5.1.1 unknown");
    // 5.2.2, mailbox full, is classed temporary where 5.1.1 in the dead-address test is
    // mailbox-gone; both count as a failure.
    ASSERT_TRUE(
        WaitForCount("Delivery report for bo@example.com: failed 5.2.2 temporary, counted", 1))
        << Output();
    ASSERT_TRUE(WaitForCount("A delivery report names no member of the list; it counts nothing", 1))
        << Output();
    std::string shown = Ctl({"bounces", "news"});
    EXPECT_NE(shown.find("bo@example.com active failures=1 posts=1"), std::string::npos) << shown;
}

TEST_F(Bounces, AComplaintDisablesAtOnceAndTellsNobody) {
    Members("news", "Members",
            {{"ann@example.net", kOrdinaryMember}, {"cross@example.com", kOrdinaryMember}});
    StartOnDay(10);
    auto paths = PostAndCollect("ann@example.net", 2);
    // The feedback report names the member twice: in Original-Rcpt-To and in the keyed Return-Path
    // of the quoted headers.
    server_->StoreMessage(
        "news-bounces",
        "From: fbl@example.com\r\nTo: abuse-reports@example.org\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=feedback-report; boundary=\"f\"\r\n\r\n"
        "--f\r\nContent-Type: text/plain\r\n\r\nA member marked the list's mail as spam.\r\n"
        "--f\r\nContent-Type: message/feedback-report\r\n\r\nFeedback-Type: abuse\r\n"
        "User-Agent: fbl/1.0\r\nVersion: 1\r\nOriginal-Rcpt-To: <cross@example.com>\r\n\r\n"
        "--f\r\nContent-Type: text/rfc822-headers\r\n\r\nReturn-Path: <" +
            paths["cross@example.com"] +
            ">\r\nFrom: ann@example.net\r\nSubject: post 1\r\n\r\n--f--\r\n");
    ASSERT_TRUE(WaitForCount("Delivery to cross@example.com disabled: a complaint", 1)) << Output();
    EXPECT_NE(Ctl({"members", "news"}).find("cross@example.com  X"), std::string::npos);
    // Only the poster is expected; the complaining member is skipped at once, without a probe
    // first.
    auto next = PostAndCollect("ann@example.net", 1);
    EXPECT_EQ(next.count("cross@example.com"), 0u);
    // No notice went to who complained.
    EXPECT_EQ(Mails("cross@example.com", "Delivery of the list"), 0u);

    // The owner takes delivery up again.
    Ctl({"enable", "news", "cross@example.com"});
    ASSERT_TRUE(NudgeUntil("Delivery to cross@example.com was taken up again")) << Output();
    auto after = PostAndCollect("ann@example.net", 2);
    // After enabling, the member receives copies again.
    EXPECT_EQ(after.count("cross@example.com"), 1u);
}

}  // namespace
}  // namespace vorna::test
