// List mail end to end: the built daemon in local mode with a real text store, the
// companion mail server stand-in storing posts and taking the forward files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "config/config_store.h"
#include "lists/member_store.h"
#include "support/companion_server.h"
#include "support/list_mail_daemon.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::CompanionServer;
using test::ForwardFile;
using test::WaitForText;

using ListMail = test::ListMailDaemon;

// Eight lists each take one path: a plain member post, the three Nonsub policies, moderation, a
// rejecting filter, and a multipart post with and without KillAttachments. Every post is stored
// before PostReceived is called once. The test then waits for the forward files and checks each
// list's result, and after the daemon stops it checks the log.
TEST_F(ListMail, PostsRunThroughPoliciesModerationFiltersAndAttachments) {
    // %L in the leader becomes the list name, so the test later finds "-- leader for open --".
    test::WriteFile(dir_ / "leader.txt", "-- leader for %L --\r\n");
    test::WriteFile(dir_ / "trailer.txt", "-- trailer: write to %A --\r\n");
    std::filesystem::create_directories(dir_ / "rejects");
    // With tag "op", the subject "RE: [op] Re: hello" must come out as "Re: [op] hello": one Re
    // and one tag.
    Text("open", "Abbreviation", "op");
    Text("open", "Leader", dir_ / "leader.txt");
    Text("open", "Trailer", dir_ / "trailer.txt");
    // This address becomes the envelope sender of the list's forward file, as checked below.
    Text("open", "MailErrorsTo", "errors@example.org");
    // Only alice, bob and rita receive. dora is a digest member and walt may post but receives
    // nothing, so neither is in the forward file.
    Members("open", "Members",
            {{"alice@example.org", kOrdinaryMember},
             {"bob@example.org", kOrdinaryMember},
             {"dora@example.org", kDigest | kMayPost},
             {"walt@example.org", kMayPost},
             {"rita@example.org", kReceivesMail}});
    // Lists policy0, policy1 and policy2 get Nonsub 0, 1 and 2. rita only receives mail, so her
    // post from the reader's side is judged by that policy.
    for (int policy = 0; policy < 3; ++policy) {
        std::string list = "policy" + std::to_string(policy);
        ASSERT_TRUE(ConfigWriteVar(store_, list, "Nonsub", static_cast<uint8_t>(policy)));
        Members(list, "Members",
                {{"rita@example.org", kReceivesMail}, {"m1@example.org", kOrdinaryMember}});
    }
    // Even a post from member alice is held on a moderated list; both owners get a single notice.
    Flag("moderated", "IsModerated", true);
    Members("moderated", "Owners",
            {{"o1@example.org", kOrdinaryMember}, {"o2@example.org", kOrdinaryMember}});
    Members("moderated", "Members",
            {{"alice@example.org", kOrdinaryMember}, {"m1@example.org", kOrdinaryMember}});
    // The filter program exits with 1, which drops the post. SaveRejects and RejectDir keep its
    // copy, and exactly one file is counted there later.
    Text("filtered", "FilterProg", "exit 1");
    Flag("filtered", "SaveRejects", true);
    Text("filtered", "RejectDir", dir_ / "rejects");
    Members("filtered", "Members", {{"alice@example.org", kOrdinaryMember}});
    // multi and killer get the same multipart post, so the two forward files differ only by
    // KillAttachments.
    Members("multi", "Members", {{"alice@example.org", kOrdinaryMember}});
    Flag("killer", "KillAttachments", true);
    Members("killer", "Members", {{"alice@example.org", kOrdinaryMember}});
    StartDaemon();

    server_->StoreMessage(
        "open", Post("Alice <alice@example.org>", "open@example.org", "RE: [op] Re: hello"), false);
    // A post with an empty From is logged as "(no sender) ignored" and produces no forward file.
    server_->StoreMessage("open", Post("", "open@example.org", "no sender at all"), false);
    for (int policy = 0; policy < 3; ++policy) {
        std::string list = "policy" + std::to_string(policy);
        server_->StoreMessage(
            list, Post("rita@example.org", list + "@example.org", "from a reader"), false);
    }
    server_->StoreMessage(
        "moderated", Post("Alice <alice@example.org>", "moderated@example.org", "please approve"),
        false);
    server_->StoreMessage("filtered",
                          Post("alice@example.org", "filtered@example.org", "filter me"), false);
    // The boundary "XYZ" has a preamble, a text part, and an octet-stream part whose bytes are
    // looked for afterwards.
    const std::string multipart =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n";
    const std::string parts =
        "preamble\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\nfirst part text\r\n--XYZ\r\n"
        "Content-Type: application/octet-stream\r\n\r\nATTACHMENT-BYTES\r\n--XYZ--\r\n";
    server_->StoreMessage(
        "multi", Post("alice@example.org", "multi@example.org", "with parts", multipart, parts),
        false);
    server_->StoreMessage(
        "killer", Post("alice@example.org", "killer@example.org", "with parts", multipart, parts),
        false);
    // The daemon is told once, after every post is in its mailbox.
    server_->PostReceived();

    // open (1), policy1 notice (1), policy2 (1), moderated (1), multi (1), killer (1).
    std::vector<ForwardFile> all = server_->WaitForForwardFiles(6, 20s);
    // The six files are open, the policy1 notice, policy2, the moderation notice, multi and
    // killer. policy0, filtered and the sender-less post produce none.
    ASSERT_EQ(all.size(), 6u) << Output();
    // The final check expects every mailbox empty, so this polls up to 100 × 50 ms = 5 s for
    // killer's post to leave.
    for (int i = 0; i < 100 && !server_->WaitingMessages("killer").empty(); ++i)
        std::this_thread::sleep_for(50ms);

    // A member's post: every receiving member, no digest or write-only member; tag,
    // leader and trailer; the errors address as envelope sender.
    auto open = For(all, "open@example.org");
    ASSERT_EQ(open.size(), 1u);
    // The envelope sender is the MailErrorsTo address, not the poster's.
    EXPECT_EQ(open[0].sender, "errors@example.org");
    EXPECT_EQ(open[0].recipients, (std::vector<std::string>{"alice@example.org", "bob@example.org",
                                                            "rita@example.org"}));
    const std::string& text = open[0].message;
    // The subject has the tag once and a single "Re:", though the poster's subject had both "RE:"
    // and "Re:".
    EXPECT_NE(text.find("Subject: Re: [op] hello\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("From: Alice <alice@example.org>\r\n"), std::string::npos) << text;
    // Replies are pointed at the list, named by its name.
    EXPECT_NE(text.find("Reply-To: open <open@example.org>\r\n"), std::string::npos) << text;
    size_t leader = text.find("-- leader for open --");
    size_t body = text.find("Hello all.");
    size_t trailer = text.find("-- trailer: write to VornaVorna@example.org --");
    ASSERT_NE(leader, std::string::npos) << text;
    ASSERT_NE(trailer, std::string::npos) << text;
    // The leader comes before the post's body and the trailer after it.
    EXPECT_LT(leader, body);
    EXPECT_LT(body, trailer);

    // Policies for a read-only member: 0 dropped, 1 a notice from the list address, 2 sent.
    EXPECT_TRUE(For(all, "policy0@example.org").empty());
    // The notice is picked out by its From line from the list address; its envelope sender is the
    // empty "<>" checked next.
    std::vector<ForwardFile> notices;
    for (const ForwardFile& f : all) {
        if (f.message.find("\r\nFrom: policy1@example.org\r\n") != std::string::npos)
            notices.push_back(f);
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].sender, "<>");
    // The notice goes only to the poster.
    EXPECT_EQ(notices[0].recipients, std::vector<std::string>{"rita@example.org"});
    EXPECT_NE(notices[0].message.find("policy1"), std::string::npos);
    EXPECT_NE(notices[0].message.find("Subject: "), std::string::npos);
    auto policy2 = For(all, "policy2@example.org");
    ASSERT_EQ(policy2.size(), 1u);
    // Under policy 2 rita's post reaches both members, in the order they were stored.
    EXPECT_EQ(policy2[0].recipients,
              (std::vector<std::string>{"rita@example.org", "m1@example.org"}));

    // Moderated: held, and the owners get one notice about it with the lines to answer.
    auto moderated = For(all, "moderated@example.org");
    ASSERT_EQ(moderated.size(), 1u);
    EXPECT_EQ(moderated[0].sender, "<>");
    EXPECT_EQ(moderated[0].recipients,
              (std::vector<std::string>{"o1@example.org", "o2@example.org"}));
    // A preceding CR LF puts APPROVE at the start of a line, where an owner's answer can quote it.
    EXPECT_NE(moderated[0].message.find("\r\nAPPROVE "), std::string::npos) << moderated[0].message;
    EXPECT_NE(moderated[0].message.find("Subject: please approve\r\n"), std::string::npos);

    // The filter's 1 drops the post and keeps a copy in the reject directory.
    EXPECT_TRUE(For(all, "filtered@example.org").empty());
    size_t rejects = 0;
    // Every directory entry counts, whatever its name.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "rejects"))
        ++rejects;
    EXPECT_EQ(rejects, 1u);

    // Multipart: all parts kept; with kill attachments, the first part and the notice only.
    auto multi = For(all, "multi@example.org");
    ASSERT_EQ(multi.size(), 1u);
    EXPECT_NE(multi[0].message.find("first part text"), std::string::npos);
    EXPECT_NE(multi[0].message.find("ATTACHMENT-BYTES"), std::string::npos);
    auto killer = For(all, "killer@example.org");
    ASSERT_EQ(killer.size(), 1u);
    EXPECT_NE(killer[0].message.find("first part text"), std::string::npos);
    EXPECT_EQ(killer[0].message.find("ATTACHMENT-BYTES"), std::string::npos);
    // With the attachment gone, the message no longer declares a boundary.
    EXPECT_EQ(killer[0].message.find("boundary="), std::string::npos);
    EXPECT_NE(killer[0].message.find("[Attachments have been removed from this message.]"),
              std::string::npos);

    // Every post left the mail store, and the log tells what happened.
    for (const char* list :
         {"open", "policy0", "policy1", "policy2", "moderated", "filtered", "multi", "killer"})
        EXPECT_TRUE(server_->WaitingMessages(list).empty()) << list;
    // The log is read only after the daemon has stopped.
    StopDaemon();
    std::string log = test::ReadFile(dir_ / "VORNA.LOG");
    // 3 recipients means alice, bob and rita from the open list.
    EXPECT_NE(log.find("Mail from alice@example.org passed on to 3 recipient(s)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Post from alice@example.org held for the owners as "), std::string::npos);
    EXPECT_NE(log.find("Mail from (no sender) ignored: it has no From header"), std::string::npos)
        << log;
    // At least one of rita's policy posts must be logged as rejected.
    EXPECT_NE(log.find("Mail from rita@example.org rejected"), std::string::npos);
    EXPECT_NE(log.find("The filter program rejected a message"), std::string::npos);
}

// drop has a one-second interval, so its checker runs soon after it is deleted from the store.
// keep's tag is edited without the "changed" flag. After the "updated" event, drop must be removed
// and keep's next post must carry the new tag.
TEST_F(ListMail, RemovedListsGoAtTheirNextCheckAndEditedListsAreReadAgain) {
    Text("keep", "Abbreviation", "kp");
    Members("keep", "Members", {{"alice@example.org", kOrdinaryMember}});
    ASSERT_TRUE(ConfigWriteVar(store_, "drop", "interval", uint32_t{1}));
    Members("drop", "Members", {{"alice@example.org", kOrdinaryMember}});
    StartDaemon();
    // The deletion waits until the daemon has loaded drop, so it is a removal rather than a list
    // never seen.
    ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "Adding list drop"));
    {
        // This opens the same store file the daemon reads.
        ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(ConfigDeleteApplication(store, "drop"));
        // "changed" is not set: the edit is seen all the same
        ASSERT_TRUE(ConfigWriteString(store, "keep", "Abbreviation", "new"));
        ASSERT_TRUE(ConfigClose(store));
    }
    // vornactl sends its "updated" event with the daemon's VORNA_EVENTS value, and it must exit
    // with 0.
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "updated"},
                               {{"VORNA_EVENTS", events_}}),
              std::optional<int>(0));
    // Removal happens at drop's next check, not at the event itself.
    EXPECT_TRUE(WaitForText(dir_ / "daemon.out", "Removing list drop", 15s)) << Output();
    server_->StoreMessage("keep", Post("alice@example.org", "keep@example.org", "newly tagged"));
    std::vector<ForwardFile> files = server_->WaitForForwardFiles(1, 15s);
    ASSERT_EQ(files.size(), 1u) << Output();
    // "[new]" shows that the edited Abbreviation was read again.
    EXPECT_NE(files[0].message.find("Subject: [new] newly tagged"), std::string::npos)
        << files[0].message;
    StopDaemon();
}

}  // namespace
}  // namespace vorna
