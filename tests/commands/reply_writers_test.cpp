// The list texts of replies: the directory of lists (all, or one address's with its kinds)
// and the member list, and a failed write that is remembered.
#include "commands/reply_writers.h"

#include <gtest/gtest.h>

#include "lists/list_table.h"
#include "lists/member_store.h"
#include "support/settings_support.h"
#include "support/test_support.h"

namespace vorna {
namespace {

TEST(ReplyWriters, DirectoryAndMemberList) {
    test::TempDir dir;
    SetLanguageDirectory(VORNA_SOURCE_DIR "/data");
    test::UseStore(dir / "VORNA.TNI", true);
    {
        ConfigHandle s = ConfigCreate(dir / "VORNA.TNI", true);
        ASSERT_TRUE(s);
        MemberSet open, digest;
        open.AddMember("me@x", kReceivesMail);
        open.AddMember("other@x", kOrdinaryMember);
        digest.AddMember("me@x", kDigest);
        ASSERT_TRUE(StoreMemberSet(s, "w5open", "Members", open));
        ASSERT_TRUE(StoreMemberSet(s, "w5digest", "Members", digest));
        ASSERT_TRUE(ConfigWriteVar(s, "w5digest", "EnableSubscribe", false));
        ASSERT_TRUE(ConfigWriteVar(s, "w5digest", "IsModerated", true));
        ASSERT_TRUE(ConfigWriteString(s, "w5other", "language", "en"));
        ASSERT_TRUE(ConfigClose(s));
    }
    RefreshLists();  // the table holds the newest list first
    LanguageHandle en = OpenLanguage(kLanguageStem, "en");
    {
        FileHandle file = FileCreateNew(dir / "which.txt");
        MessageOutput out(file);
        WriteListDirectory(out, en, "ME@x");
        EXPECT_FALSE(out.Failed());
    }
    EXPECT_EQ(test::ReadFile(dir / "which.txt"),
              "\r\nThe lists you belong to:\r\n\r\n"
              "    w5open (readonly)\r\n"
              "    w5digest (subscription by the owner only) (moderated) (digest readonly)\r\n"
              "\r\n2 list(s).\r\n\r\n");
    {
        FileHandle file = FileCreateNew(dir / "lists.txt");
        MessageOutput out(file);
        WriteListDirectory(out, en, "");
    }
    std::string all = test::ReadFile(dir / "lists.txt");
    EXPECT_NE(all.find("    w5other\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\r\n3 list(s).\r\n"), std::string::npos) << all;
    {
        FileHandle file = FileCreateNew(dir / "who.txt");
        MessageOutput out(file);
        WriteMemberList(en, out, *FindList("W5OPEN"));
    }
    EXPECT_EQ(test::ReadFile(dir / "who.txt"),
              "The members of w5open:\r\n\r\nme@x\r\nother@x\r\n\r\n2 member(s).\r\n");

    // A write that fails is remembered, so a short reply is known to be short.
    FileHandle readOnly = FileOpenExisting(dir / "who.txt", false);
    MessageOutput out(readOnly);
    WriteMemberList(en, out, *FindList("w5open"));
    EXPECT_TRUE(out.Failed());
}

}  // namespace
}  // namespace vorna
