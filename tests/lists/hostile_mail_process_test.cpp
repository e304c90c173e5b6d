// Hostile mail and hostile store entries against the built daemon (local mode, the
// companion stand-in): no forward file ever holds an injected recipient, moderation cannot
// be passed by a forged Return-Path, folded and malformed mail still reaches the members,
// the log cannot be forged, and the daemon goes on with the next normal post.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/list_mail_daemon.h"
#include "text/address_check.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::ForwardFile;

class HostileMail : public test::ListMailDaemon {
  protected:
    static std::vector<std::string> Recipients(const std::vector<ForwardFile>& files) {
        std::vector<std::string> all;
        for (const ForwardFile& f : files)
            all.insert(all.end(), f.recipients.begin(), f.recipients.end());
        std::sort(all.begin(), all.end());
        return all;
    }
    // Every address a forward file names is one plain address, and none is the attacker's.
    static void ExpectNoInjection(const std::vector<ForwardFile>& files) {
        for (const ForwardFile& f : files) {
            EXPECT_TRUE(f.sender == "<>" || IsAcceptableAddress(f.sender)) << f.sender;
            EXPECT_EQ(f.sender.find("evil.test"), std::string::npos) << f.sender;
            for (const std::string& r : f.recipients) {
                EXPECT_TRUE(IsAcceptableAddress(r)) << r;
                EXPECT_EQ(r.find("evil.test"), std::string::npos) << r;
            }
        }
    }
};

TEST_F(HostileMail, InjectedRecipientsForgedSendersAndMalformedMail) {
    const std::vector<std::pair<std::string, MemberFlags>> members = {
        {"alice@example.org", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}};
    const std::vector<std::pair<std::string, MemberFlags>> owners = {
        {"o1@example.org", kOrdinaryMember}, {"o2@example.org", kOrdinaryMember}};
    // Strangers get a notice here; in "modall" they are held for the moderators.
    ASSERT_TRUE(ConfigWriteVar(store_, "notice", "Nonsub", uint8_t{1}));
    Members("notice", "Members", members);
    Flag("modall", "IsModerated", true);
    ASSERT_TRUE(ConfigWriteVar(store_, "modall", "Nonsub", uint8_t{2}));
    Members("modall", "Owners", owners);
    Members("modall", "Members", members);
    Flag("forged", "IsModerated", true);
    Members("forged", "Owners", owners);
    Members("forged", "Members", members);
    Members("folded", "Members", members);
    Flag("killer", "KillAttachments", true);
    Members("killer", "Members", members);
    ASSERT_TRUE(ConfigWriteVar(store_, "anyone", "Nonsub", uint8_t{2}));
    Members("anyone", "Members", members);
    // Entries that are no plain address: never recipients.
    Members("entries", "Members",
            {{"#", kOrdinaryMember},
             {";", kOrdinaryMember},
             {"a@b,c@d", kOrdinaryMember},
             {std::string(10000, 'x') + "@example.org", kOrdinaryMember},
             {"good@example.org", kOrdinaryMember}});
    // A list whose name would reach past the mail store.
    Members("..\\outside", "Members", members);
    std::filesystem::create_directories(dir_ / "outside");
    test::WriteFile(dir_ / "outside/keep.MSG", "From: alice@example.org\r\n\r\nnot yours\r\n");
    StartDaemon();

    server_->StoreMessage("notice",
                          "To: notice@example.org\r\n"
                          "From: <v1@evil.test,v2@evil.test)Bcc: v3@evil.test>\r\n"
                          "Subject: injection\r\n\r\nx\r\n",
                          false);
    server_->StoreMessage("notice",
                          "To: notice@example.org\r\n"
                          "Return-Path: <a(b@evil.test)>\r\nFrom: s@evil.test\r\n\r\nx\r\n",
                          false);
    server_->StoreMessage("notice",
                          "To: notice@example.org\r\nFrom: <a" + std::string(1, '\0') +
                              ",b@evil.test>\r\nSubject: nul\r\n\r\nx\r\n",
                          false);
    server_->StoreMessage("modall",
                          "To: modall@example.org\r\n"
                          "From: <x@y(victim1@evil.test, victim2@evil.test)>\r\n"
                          "Subject: approve me\r\n\r\nx\r\n",
                          false);
    server_->StoreMessage("forged",
                          "To: forged@example.org\r\n"
                          "Return-Path: <mallory@evil.test>\r\n"
                          "Return-Path: <o1@example.org>\r\n"
                          "From: o1@example.org\r\nSubject: straight through?\r\n\r\nx\r\n",
                          false);
    server_->StoreMessage("folded",
                          "To: folded@example.org\r\n"
                          "From: \"A long display name\"\r\n <alice@example.org>\r\n"
                          "Subject: folded\r\n\r\nfolded body\r\n",
                          false);
    server_->StoreMessage(
        "folded", "To: folded@example.org\rFrom: bob@example.org\rSubject: cr only\r\rcr body\r",
        false);
    server_->StoreMessage("killer",
                          "To: killer@example.org\r\n"
                          "From: alice@example.org\r\nSubject: no parts\r\n"
                          "Content-Type: multipart/mixed; boundary=\"NEVER\"\r\n\r\n"
                          "only text, no boundary line\r\n",
                          false);
    server_->StoreMessage("anyone",
                          "To: anyone@example.org\r\n"
                          "From: <%1@evil.test>\r\nSubject: forge\r\n\r\nx\r\n",
                          false);
    server_->StoreMessage("entries",
                          "To: entries@example.org\r\n"
                          "From: good@example.org\r\nSubject: hi\r\n\r\nx\r\n",
                          false);
    server_->PostReceived();

    // modall (1: to the owners), folded (2), killer (1), anyone (1), entries (1). The
    // notice list sends nothing at all, nor does "forged": its envelope sender is a stranger.
    std::vector<ForwardFile> all = server_->WaitForForwardFiles(6, 30s);
    std::this_thread::sleep_for(1500ms);  // anything more would show now
    std::vector<ForwardFile> late = server_->TakeForwardFiles();
    all.insert(all.end(), late.begin(), late.end());
    ASSERT_EQ(all.size(), 6u) << Output();
    ExpectNoInjection(all);

    auto to = [&](const std::string& list) { return For(all, list + "@example.org"); };
    EXPECT_TRUE(to("notice").empty());
    auto modall = to("modall");
    ASSERT_EQ(modall.size(), 1u);
    EXPECT_EQ(Recipients(modall), (std::vector<std::string>{"o1@example.org", "o2@example.org"}));
    // The owners' notice names the poster without the comment.
    EXPECT_EQ(modall[0].sender, "<>");
    EXPECT_NE(modall[0].message.find("\r\nFrom: x@y\r\n"), std::string::npos) << modall[0].message;
    EXPECT_TRUE(to("forged").empty()) << "a forged second Return-Path went past moderation";
    auto folded = to("folded");
    ASSERT_EQ(folded.size(), 2u) << Output();
    for (const ForwardFile& f : folded)
        EXPECT_EQ(Recipients({f}),
                  (std::vector<std::string>{"alice@example.org", "bob@example.org"}));
    bool crBody = false;
    for (const ForwardFile& f : folded) {
        // Passed on with its own line ends; the SMTP hop makes them CR LF.
        if (f.message.find("Subject: cr only\r") != std::string::npos &&
            f.message.ends_with("\rcr body\r"))
            crBody = true;
    }
    EXPECT_TRUE(crBody) << folded[0].message << "\n----\n" << folded[1].message;
    auto killer = to("killer");
    ASSERT_EQ(killer.size(), 1u);
    EXPECT_NE(killer[0].message.find("only text, no boundary line"), std::string::npos)
        << killer[0].message;
    auto entries = to("entries");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].recipients, std::vector<std::string>{"good@example.org"});

    std::string out = Output();
    EXPECT_NE(out.find("Mail from %1@evil.test passed on to 2 recipient(s)"), std::string::npos)
        << out;
    EXPECT_NE(
        out.find("An entry of list entries is no plain address and gets no mail: \"a@b,c@d\""),
        std::string::npos);
    EXPECT_NE(out.find("Mail from mallory@evil.test ignored"), std::string::npos) << out;
    EXPECT_NE(out.find("List name \"..\\outside\" refused"), std::string::npos) << out;
    EXPECT_TRUE(test::Exists(dir_ / "outside/keep.MSG"));

    // The daemon goes on: the next normal post goes out.
    server_->StoreMessage("folded",
                          "To: folded@example.org\r\n"
                          "From: alice@example.org\r\nSubject: after\r\n\r\nx\r\n");
    std::vector<ForwardFile> after = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(after.size(), 1u) << Output();
    EXPECT_NE(after[0].message.find("Subject: after"), std::string::npos);
    StopDaemon();
}

}  // namespace
}  // namespace vorna
