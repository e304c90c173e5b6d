// vornactl's "dump" and "convert" as an operator runs them: exit codes and output.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorna {
namespace {

using test::TempDir;

// The built vornactl runs as a child process, so these are its real exit codes: 0 on success, 1
// for a missing or damaged store, 2 for a name that is neither form.
TEST(VornactlConfig, DumpAndConvertFromTheCommandLine) {
    TempDir dir;
    test::WriteFile(dir / "VORNA.TNI", "[$SYS]\r\n   BatchLimit=50\r\n[/$SYS]\r\n");
    const std::string vornactl = test::BuiltProgram("vornactl");
    std::string output;

    // The source is named in lower case but was written as "VORNA.TNI", and the test still expects
    // success; the target's ".INI" ending makes it binary.
    EXPECT_EQ(test::RunProgram({vornactl, "convert", dir / "vorna.tni", dir / "VORNA.INI"}, {}), 0);
    EXPECT_EQ(test::RunProgram({vornactl, "dump", dir / "VORNA.INI"}, {}, std::chrono::seconds(20),
                               &output),
              0);
    // Dumping the converted binary store gives the original text back byte for byte, CRLF line
    // ends included.
    EXPECT_EQ(output, "[$SYS]\r\n   BatchLimit=50\r\n[/$SYS]\r\n");

    EXPECT_EQ(test::RunProgram({vornactl, "dump", dir / "MISSING.INI"}, {},
                               std::chrono::seconds(20), &output),
              1);
    EXPECT_NE(output.find("no such file"), std::string::npos) << output;
    test::WriteFile(dir / "BAD.INI", "garbage");
    EXPECT_EQ(test::RunProgram({vornactl, "convert", dir / "BAD.INI", dir / "OUT.TNI"}, {},
                               std::chrono::seconds(20), &output),
              1);
    EXPECT_NE(output.find("damaged"), std::string::npos) << output;
    // A failed convert leaves no target file behind.
    EXPECT_FALSE(test::Exists(dir / "OUT.TNI"));
    // notes.txt was never written: the name alone earns code 2.
    EXPECT_EQ(test::RunProgram({vornactl, "dump", dir / "notes.txt"}, {}), 2);
}

}  // namespace
}  // namespace vorna
