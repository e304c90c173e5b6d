// The operator's dump and convert commands over real store files, and their errors.
#include "config/config_tool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/config_store.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A bare number (four bytes), a one-byte flag written with "(1)", a text key and a list key whose
// second member keeps its "(D)" prefix; each is written as the writer writes it, so later dumps
// can be compared with it exactly.
const std::string kText =
    "[$SYS]\r\n   BatchLimit=50\r\n   LocalPilcor=(1)1\r\n   MailDomain=example.org\r\n[/$SYS]\r\n"
    "[alpha]\r\n   [Members]\r\n      a@x.org\r\n      (D)b@y.org\r\n   [/Members]\r\n[/alpha]\r\n";

// Exit code plus what the command wrote to its two streams; Convert leaves out empty.
struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

ToolRun Dump(const std::string& file) {
    std::ostringstream out, err;
    int code = RunConfigDump(file, out, err);
    return {code, out.str(), err.str()};
}

ToolRun Convert(const std::string& source, const std::string& target) {
    std::ostringstream err;
    int code = RunConfigConvert(source, target, err);
    return {code, "", err.str()};
}

TEST(ConfigTool, ConvertsBothWaysAndDumpsEitherForm) {
    TempDir dir;
    WriteFile(dir / "VORNA.TNI", kText);
    ToolRun toBinary = Convert(dir / "VORNA.TNI", dir / "vorna.ini");
    ASSERT_EQ(toBinary.code, 0) << toBinary.err;
    // The binary store written by convert starts with four 0xFF bytes.
    EXPECT_EQ(ReadFile(dir / "vorna.ini").substr(0, 4), "\xFF\xFF\xFF\xFF");

    // Opened as "VORNA.INI" though it was written as "vorna.ini"; reading BatchLimit back as 50
    // shows the text value became a four-byte number.
    ConfigHandle handle = ConfigOpen(dir / "VORNA.INI", false);
    uint32_t limit = 0;
    EXPECT_TRUE(ConfigReadExact(handle, "$SYS", "BatchLimit", limit));
    EXPECT_EQ(limit, 50u);
    EXPECT_TRUE(ConfigClose(handle));

    ToolRun dumped = Dump(dir / "vorna.ini");
    EXPECT_EQ(dumped.code, 0) << dumped.err;
    EXPECT_EQ(dumped.out, kText);

    // Converting back to text and dumping that copy both give kText again, so both directions keep
    // these keys unchanged.
    ToolRun back = Convert(dir / "vorna.ini", dir / "Copy.tni");
    ASSERT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(ReadFile(dir / "Copy.tni"), kText);
    EXPECT_EQ(Dump(dir / "Copy.tni").out, kText);
}

TEST(ConfigTool, ClearErrorsAndNothingWrittenOnFailure) {
    TempDir dir;
    WriteFile(dir / "BAD.INI", "not a profile at all");
    WriteFile(dir / "TARGET.INI", "old");

    ToolRun missing = Dump(dir / "NONE.TNI");
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;

    ToolRun damaged = Dump(dir / "BAD.INI");
    EXPECT_EQ(damaged.code, 1);
    EXPECT_NE(damaged.err.find("damaged"), std::string::npos) << damaged.err;
    EXPECT_EQ(damaged.out, "");

    ToolRun unknown = Dump(dir / "notes.txt");
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find(".INI or .TNI"), std::string::npos) << unknown.err;
    // A target ending in neither .INI nor .TNI is refused with 2 even though the source is
    // damaged, so names are judged before the source is read.
    EXPECT_EQ(Convert(dir / "BAD.INI", dir / "out.cfg").code, 2);

    // A damaged source with a valid target gives 1, and TARGET.INI still holds "old".
    EXPECT_EQ(Convert(dir / "BAD.INI", dir / "TARGET.INI").code, 1);
    EXPECT_EQ(ReadFile(dir / "TARGET.INI"), "old");

    // A value the binary form cannot hold: named in the error, target untouched.
    WriteFile(dir / "BIG.TNI",
              "[list]\r\n   Members='" + std::string(50, 'x') + "'\r\n[/list]\r\n");
    {
        // The store API writes 70000 bytes, more than one text line could carry (lines are cut at
        // 512); the braces end the handle's life before the convert.
        ConfigHandle big = ConfigOpen(dir / "BIG.TNI", true);
        ASSERT_TRUE(ConfigWrite(big, "list", "Members", std::string(70000, 'm')));
    }
    ToolRun tooBig = Convert(dir / "BIG.TNI", dir / "TARGET.INI");
    EXPECT_EQ(tooBig.code, 1);
    // The error names the key as "application / key".
    EXPECT_NE(tooBig.err.find("list / Members"), std::string::npos) << tooBig.err;
    EXPECT_EQ(ReadFile(dir / "TARGET.INI"), "old");
}

TEST(ConfigTool, DoesNotReplaceAStoreHeldByARunningWriter) {
    TempDir dir;
    WriteFile(dir / "VORNA.TNI", kText);
    WriteFile(dir / "HELD.TNI", "[x]\r\n[/x]\r\n");
    // The writing handle stays open for the rest of the test, so the convert into HELD.TNI must
    // fail and leave its bytes as they were.
    ConfigHandle held = ConfigOpen(dir / "HELD.TNI", true);
    ASSERT_TRUE(held);
    ToolRun run = Convert(dir / "VORNA.TNI", dir / "HELD.TNI");
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("held for writing"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(dir / "HELD.TNI"), "[x]\r\n[/x]\r\n");
    // Reading needs no lock: a held store can still be dumped.
    EXPECT_EQ(Dump(dir / "HELD.TNI").code, 0);
}

}  // namespace
}  // namespace vorna
