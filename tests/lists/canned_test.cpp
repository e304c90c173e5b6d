// Canned messages: the substitution codes, the "%L" look-up by language with the default
// language after it, the missing-file line, and notices handed to the companion server.
#include "lists/canned.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "intake/mailbox.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "platform/dates.h"
#include "platform/files.h"
#include "platform/log.h"
#include "support/companion_server.h"
#include "support/list_fixture.h"
#include "support/settings_support.h"
#include "support/test_support.h"
#include "text/language.h"

namespace vorna {
namespace {

// German is the list's language and 24 its confirmation hours, which %H shows.
class Canned : public test::ListFixture {
  protected:
    void SetUp() override {
        ListFixture::SetUp();
        list_.language = german_;
        list_.confirmationHours = 24;
    }

    // Copies one canned file into a fresh numbered file, with the sender and extra supplied for %S
    // and %X; found says whether the file was there, and a write failure fails the test.
    std::string Copy(const std::string& fileName, const LanguageHandle& language, bool* found) {
        std::string out = dir_ / ("copy" + std::to_string(++copies_) + ".txt");
        FileHandle file = FileCreateNew(out);
        bool failed = false;
        *found =
            CopyCannedFile(file, list_, language, fileName, "sender@example.net", "extra", &failed);
        EXPECT_FALSE(failed);
        file.Close();
        return test::ReadFile(out);
    }
    int copies_ = 0;
};

TEST_F(Canned, CodesAreReplacedAndOthersStay) {
    // The \x1A byte ends the text, so the %A after it is never copied; %% becomes one %, codes in
    // other or lower-case letters stay as written, and a % before a space stays too.
    test::WriteFile(dir_ / "codes.txt",
                    "A=%A D=%D H=%H L=%L S=%S X=%X pct=%% Q=%Q x=%x l=%l end 100%\x1A"
                    "after the end %A");
    bool found = false;
    EXPECT_EQ(Copy("codes.txt", english_, &found),
              "A=vorna@example.org D=example.org H=24 L=tech S=sender@example.net X=extra "
              "pct=% Q=%Q x=%x l=%l end 100%");
    EXPECT_TRUE(found);

    // A "%" at the very end and a code cut by the read blocks.
    test::WriteFile(dir_ / "tail.txt", std::string(4095, '.') + "%L and %");
    std::string tail = Copy("tail.txt", english_, &found);
    EXPECT_EQ(tail, std::string(4095, '.') + "tech and %");
}

TEST_F(Canned, LanguageCodeLookUpFallsBackToTheDefaultLanguage) {
    MakeDirectory(dir_ / "Canned");
    MakeDirectory(dir_ / "Canned/de");
    MakeDirectory(dir_ / "Canned/en");
    test::WriteFile(dir_ / "Canned/de/Welcome.txt", "Willkommen bei %L\r\n");
    test::WriteFile(dir_ / "Canned/en/Welcome.txt", "Welcome to %L\r\n");
    test::WriteFile(dir_ / "Canned/en/OnlyEnglish.txt", "English only\r\n");
    bool found = false;
    // The %L in the file name becomes the language's code, so German reads from de and English
    // from en.
    EXPECT_EQ(Copy("Canned\\%L\\Welcome.txt", german_, &found), "Willkommen bei tech\r\n");
    EXPECT_TRUE(found);
    EXPECT_EQ(Copy("Canned\\%L\\Welcome.txt", english_, &found), "Welcome to tech\r\n");
    // No German file of that name, so the default language's copy is used and found stays true.
    EXPECT_EQ(Copy("Canned\\%L\\OnlyEnglish.txt", german_, &found), "English only\r\n");
    EXPECT_TRUE(found);

    // Missing in both languages: nothing is written, found is false and the log names the list and
    // the path as given.
    EXPECT_EQ(Copy("Canned\\%L\\Nowhere.txt", german_, &found), "");
    EXPECT_FALSE(found);
    EXPECT_NE(Log().find("tech      Missing message file Canned\\%L\\Nowhere.txt"),
              std::string::npos)
        << Log();

    // A list's language code becomes part of a path only as a safe code: an unsafe one is
    // the default language.
    MakeDirectory(dir_ / "secret");
    test::WriteFile(dir_ / "secret/Welcome.txt", "must not be read\r\n");
    // A language whose code would climb out of the Canned folder; the copy comes from the default
    // language instead.
    LanguageHandle unsafe = OpenLanguage(kLanguageStem, "../secret");
    EXPECT_EQ(Copy("Canned/%L/Welcome.txt", unsafe, &found), "Welcome to tech\r\n");
}

TEST_F(Canned, NoticesReachTheCompanionServer) {
    // Notices are handed over to the companion server, so the events path and local delivery are
    // set here and undone at the end.
    setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
    test::CompanionServer server(dir_ / "MailRoot");
    test::UseLocalDelivery(dir_.Path() + "/MailRoot/");
    test::WriteFile(dir_ / "notice.txt", "Subject: About %S\r\n\r\nHello %X\r\n");

    // The last argument fills %S and no %X is given, so the body reads Hello with only a trailing
    // space.
    SendListNotice("member@example.net", list_, "notice.txt", english_, "member@example.net");
    MemberSet owners;
    owners.AddMember("olga@example.org", kOrdinaryMember);
    owners.AddMember("oscar@example.org", kMayPost);  // owners get notices whatever their flags
    // The new member's address fills both %S and %X in the owners' notice, and both owners share
    // one copy.
    NotifyOwners(owners, list_, "notice.txt", "new@example.net");
    // The file does not exist; a notice is still sent, with empty strings for the remaining codes.
    SendCannedTo("vorna@example.org", "someone@example.net", list_, english_, "missing.txt", "",
                 "");

    std::vector<test::ForwardFile> files = server.TakeForwardFiles();
    ASSERT_EQ(files.size(), 3u);
    // The workers send the three side by side: taken in the order they were handed over.
    auto rank = [](const test::ForwardFile& f) {
        const std::string& first = f.recipients.empty() ? std::string() : f.recipients.front();
        return first == "member@example.net" ? 0 : first == "olga@example.org" ? 1 : 2;
    };
    std::sort(
        files.begin(), files.end(),
        [&](const test::ForwardFile& a, const test::ForwardFile& b) { return rank(a) < rank(b); });
    EXPECT_EQ(files[0].sender, "<>");  // an answer from the list: the null sender
    EXPECT_EQ(files[0].recipients, std::vector<std::string>{"member@example.net"});
    EXPECT_EQ(files[0].message.rfind("Message-ID: <", 0), 0u);
    EXPECT_NE(files[0].message.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(files[0].message.find("\r\nFrom: tech@example.org\r\nTo: member@example.net\r\n"
                                    "Auto-Submitted: auto-replied\r\n"
                                    "X-Loop: tech@example.org\r\n"
                                    "Subject: About member@example.net\r\n\r\nHello \r\n"),
              std::string::npos)
        << files[0].message;

    EXPECT_EQ(files[1].sender, "vorna@example.org");
    EXPECT_EQ(files[1].recipients,
              (std::vector<std::string>{"olga@example.org", "oscar@example.org"}));
    EXPECT_NE(
        files[1].message.find("From: vorna@example.org\r\n"
                              "To: olga@example.org, oscar@example.org\r\n"
                              "Auto-Submitted: auto-replied\r\n"
                              "X-Loop: vorna@example.org\r\n"
                              "Subject: About new@example.net\r\n\r\nHello new@example.net\r\n"),
        std::string::npos)
        << files[1].message;

    // A missing file still gives a notice with its Date, From, To, Auto-Submitted and X-Loop
    // lines.
    EXPECT_EQ(files[2].recipients, std::vector<std::string>{"someone@example.net"});
    const std::string lines =
        "\r\nFrom: vorna@example.org\r\nTo: someone@example.net\r\nAuto-Submitted: "
        "auto-replied\r\nX-Loop: vorna@example.org\r\n";
    size_t from = files[2].message.find(lines);
    ASSERT_NE(from, std::string::npos);
    // The message ends right after those header lines: no subject and no body.
    EXPECT_EQ(files[2].message.size(), from + lines.size());

    // No ".###" file stays behind.
    DirSearch search;
    // A search for leftover .### files in the data directory must find none.
    EXPECT_FALSE(search.First(dir_ / "*.###", false, true));
    // Restores remote delivery and unsets the events path so later tests do not inherit them.
    test::UseRemoteDelivery();
    unsetenv("VORNA_EVENTS");
}

}  // namespace
}  // namespace vorna
