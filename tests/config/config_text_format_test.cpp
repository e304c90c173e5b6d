// The text form of the configuration store: what hand-written lines store, how values are
// written back, the format file, temporary names, and a round trip over random trees.
#include "config/config_text_format.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config_random_tree.h"
#include "platform/config_file_io.h"

namespace vorna {
namespace {

ConfigTree Load(const std::string& content) {
    ConfigTree tree;
    std::string reason;
    EXPECT_TRUE(LoadTextFile(content, tree, reason)) << reason;
    return tree;
}

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) bytes.push_back(static_cast<char>(v));
    return bytes;
}

struct KeyLineCase {
    std::string lines;  // inside an application block
    std::string key;
    std::string bytes;
};

TEST(ConfigTextReader, KeyLinesStoreTheseBytes) {
    const std::vector<KeyLineCase> cases = {
        {"key = 5", "key ", "5"},  // no number: the leading space is not skipped
        {"k=(1)1", "k", Bytes({1})},
        {"k=1", "k", Bytes({1, 0, 0, 0})},
        {"k=(X) 0A ff", "k", Bytes({0x0A, 0xFF})},
        {"k=(2)1 65535 +\r\n   70000", "k", Bytes({1, 0, 0xFF, 0xFF, 0x70, 0x11})},
        {"k='abc'0", "k", std::string("abc\0", 4)},
        {"k=''0", "k", std::string("\0", 1)},
        {"k=abc 0", "k", std::string("abc\0", 4)},
        {"k='it''s'", "k", "it"},
        {"k=(2)", "k", "(2)"},
        {"k=(X) 0G", "k", Bytes({0x10})},  // digits beyond F count on
        {"k=4294967296", "k", Bytes({0, 0, 0, 0})},
        {"k=(0)7 8", "k", ""},
        {"k=(65)1", "k", "(65)1"},  // wider than any number element: text
        {"k=", "k", ""},
        {"k=1+2", "k", "1+2"},
        {"k=12 ab", "k", "12"},
        {"k=\"it's\"", "k", "it's"},
        {"k='a\"b' + \"'c\"", "k", "a\"b'c"},
        {"k='abc' +\r\n\r\n          def", "k", "abcdef"},
        {"k='unclosed text", "k", "unclosed text"},
        {"k=x\x1Ay", "k", "x"},
        {"k=1\r\n   k=2", "k", Bytes({2, 0, 0, 0})},
        {"[L]\r\n      a\r\n        b c\r\n   [/L]", "L", std::string("a\0b c\0\0", 7)},
        {"[L]\r\n   [/L]", "L", std::string("\0", 1)},
        {"[L", "?", std::string("\0", 1)},
        {"\x08\x08 k=1", "k", Bytes({1, 0, 0, 0})},
    };
    for (const KeyLineCase& c : cases) {
        ConfigTree tree = Load("[A]\r\n   " + c.lines + "\r\n[/A]\r\n");
        auto key = tree["A"].find(c.key);
        ASSERT_NE(key, tree["A"].end()) << c.lines;
        EXPECT_EQ(key->second.bytes, c.bytes) << c.lines;
    }
}

TEST(ConfigTextReader, FileStructure) {
    // Text before the first block is skipped (and reported), not taken as the end.
    EXPECT_EQ(Load("remark\r\n[A]\r\n   k=1\r\n[/A]\r\n")["A"].count("k"), 1u);
    // Ctrl-Z ends the file; blocks may lack their closing line; LF alone ends lines too.
    ConfigTree tree = Load("\n  [A]\n   k=1\n[B]\n   j=2\n\x1A\n[C]\n[/C]\n");
    ASSERT_EQ(tree.size(), 1u);  // [B] read as a list key of A, then the end
    EXPECT_EQ(tree["A"].count("k"), 1u);
    // A second block adds to the same application; a missing "]" names it "?".
    tree = Load("[A]\r\n   k=1\r\n[/A]\r\n[A]\r\n   j=2\r\n[/A]\r\n[bad\r\n[/x]\r\n");
    EXPECT_EQ(tree["A"].size(), 2u);
    EXPECT_EQ(tree.count("?"), 1u);
    // An unexpected line between blocks is skipped.
    tree = Load("[A]\r\n[/A]\r\njunk\r\n[B]\r\n[/B]\r\n");
    EXPECT_EQ(tree.size(), 2u);
    // Lines without "=" are ignored; key names are cut at 128 characters.
    tree = Load("[A]\r\n   no equals\r\n   " + std::string(200, 'n') + "=1\r\n[/A]\r\n");
    ASSERT_EQ(tree["A"].size(), 1u);
    EXPECT_EQ(tree["A"].begin()->first, std::string(128, 'n'));
}

// What an operator types comes back from a save as typed: comments where they were,
// text as text, numbers in their width; a line that cannot be placed is named by number.
TEST(ConfigTextReader, HandEditsSurviveASave) {
    const std::string typed =
        "# above everything\r\n"
        "[A]\r\n"
        "   Abbreviation=demo\r\n"
        "   ab=xy\r\n"
        "   n=(1) 7\r\n"
        "   w=(2)300\r\n"
        "   z='abc'0\r\n"
        "   no equals here\r\n"
        "   [Members]\r\n"
        "      ; a note\r\n"
        "      alice@example.org\r\n"
        "      # bob@example.org\r\n"
        "   [/Members]\r\n"
        "[/A]\r\n"
        "stray\r\n";
    ConfigTree tree;
    std::string reason;
    std::vector<UnplacedLine> unplaced;
    ASSERT_TRUE(LoadTextFile(typed, tree, reason, &unplaced));
    ASSERT_EQ(unplaced.size(), 2u);
    EXPECT_EQ(unplaced[0].number, 8u);
    EXPECT_EQ(unplaced[0].text, "no equals here");
    EXPECT_EQ(unplaced[1].number, 15u);
    EXPECT_EQ(tree["A"]["Members"].bytes, std::string("alice@example.org\0\0", 19));
    std::string saved = RenderTextFile(tree);
    for (const char* line : {"   Abbreviation=demo\r\n", "   ab=xy\r\n", "   n=(1)7\r\n",
                             "   w=(2)300\r\n", "   z='abc'0\r\n", "   ; a note\r\n",
                             "   # bob@example.org\r\n", "   # above everything\r\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    // A long text whose continuation begins with a comment mark still reads back whole.
    ConfigTree marks;
    marks["A"]["k"].bytes = "*" + std::string(100, '#');
    ConfigTree marksBack;
    ASSERT_TRUE(LoadTextFile(RenderTextFile(marks), marksBack, reason));
    EXPECT_EQ(marksBack["A"]["k"].bytes, marks["A"]["k"].bytes);
    // A list key named like a comment could not be written back: it is not placed.
    ConfigTree odd;
    unplaced.clear();
    ASSERT_TRUE(LoadTextFile("[;]\n.[\n[;]\n", odd, reason, &unplaced));
    EXPECT_EQ(odd[";"].size(), 0u);
    EXPECT_EQ(unplaced.size(), 2u);
    ConfigTree again;
    ASSERT_TRUE(LoadTextFile(saved, again, reason));
    for (const auto& [key, value] : tree["A"]) EXPECT_EQ(again["A"][key].bytes, value.bytes) << key;
    EXPECT_EQ(RenderTextFile(again), saved);  // a second save changes nothing
}

TEST(ConfigTextReader, LongLinesAreCutAndTheRestSkipped) {
    ConfigTree tree = Load("[A]\r\n   k='" + std::string(600, 'x') + "'\r\n   j=2\r\n[/A]\r\n");
    EXPECT_EQ(tree["A"]["k"].bytes, std::string(512 - 6, 'x'));
    EXPECT_EQ(tree["A"]["j"].bytes, Bytes({2, 0, 0, 0}));
}

std::string WrittenKey(const std::string& name, const std::string& bytes,
                       Presentation presentation = Presentation::Automatic, uint32_t width = 1) {
    ConfigTree tree;
    tree["A"][name] = ConfigValue{bytes, presentation, width};
    std::string file = RenderTextFile(tree);
    const std::string head = "[A]\r\n";
    const std::string tail = "[/A]\r\n";
    EXPECT_EQ(file.substr(0, head.size()), head);
    return file.substr(head.size(), file.size() - head.size() - tail.size());
}

TEST(ConfigTextWriter, PresentationsChosenFromTheBytes) {
    struct Case {
        std::string bytes;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"", "   k=\r\n"},
        {std::string("\0", 1), "   k=(1)0\r\n"},  // also what an empty list key holds
        {"ab", "   k=(2)25185\r\n"},
        {Bytes({1, 0, 0, 0}), "   k=1\r\n"},
        {"hello", "   k=hello\r\n"},
        {"hello world", "   k='hello world'\r\n"},
        {"12345", "   k='12345'\r\n"},
        {"(abc)", "   k='(abc)'\r\n"},
        {"it's me", "   k=\"it's me\"\r\n"},
        {"say \"hi\"", "   k='say \"hi\"'\r\n"},
        {"a\"b'c", "   k='a\"b' + \"'c\"\r\n"},
        {std::string("hello\0", 6), "   k='hello'0\r\n"},
        {std::string("a\0bc\0\0", 6), "   [k]\r\n      a\r\n      bc\r\n   [/k]\r\n"},
        {"h\xC3\xA9llo", "   k=(X) 68 C3 A9 6C 6C 6F\r\n"},
        // List lines the reader would strip or stop at are not written as a list.
        {std::string(" a\0b\0\0", 6), "   k=(X) 20 61 00 62 00 00\r\n"},
        {std::string("[/x\0\0", 5), "   k=(X) 5B 2F 78 00 00\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(WrittenKey("k", c.bytes), c.written) << c.written;
}

TEST(ConfigTextWriter, LongTextIsCutIntoSegments) {
    std::string text(100, 'x');
    EXPECT_EQ(WrittenKey("k", text), "   k='" + std::string(60, 'x') + "' +\r\n          " +
                                         std::string(40, 'x') + "\r\n");
}

TEST(ConfigTextWriter, NumbersAndHexWrapAtEightyColumns) {
    std::string numbers;
    for (int i = 0; i < 12; ++i) numbers += Bytes({0xFF, 0xFF, 0xFF, 0xFF});
    std::string written = WrittenKey("k", numbers, Presentation::Numbers, 4);
    // Eight ten-digit numbers reach column 85; the ninth goes to the next line.
    std::string first = written.substr(0, written.find("\r\n"));
    EXPECT_EQ(first.size(), 5 + 8 * 10 + 7 + 3u);
    EXPECT_EQ(first.substr(first.size() - 3), "  +");
    EXPECT_EQ(written.substr(first.size() + 2, 14), "    4294967295");

    std::string hex = WrittenKey("k", std::string(40, '\x01'));
    first = hex.substr(0, hex.find("\r\n"));
    EXPECT_EQ(first.substr(first.size() - 5), " 01 +");
    EXPECT_LE(first.size(), 90u);

    // A key name past column 80 still gets its first element on its own line.
    std::string longName(100, 'n');
    EXPECT_EQ(WrittenKey(longName, "ab"), "   " + longName + "=(2)25185\r\n");
}

TEST(ConfigTextFormatFile, SetsPresentationsOfExistingKeysOnly) {
    ConfigTree tree;
    tree["A"]["omit"].bytes = "secret value";
    tree["A"]["text"].bytes = "abcd";
    tree["A"]["term"].bytes = "abcd";
    tree["A"]["list"].bytes = std::string("x\0y\0\0", 5);
    tree["A"]["four"].bytes = "abcd";
    tree["A"]["two"].bytes = Bytes({1, 0, 2, 0});
    tree["A"]["back"].bytes = "abcd";
    tree["A"]["odd"].bytes = "abcde";
    tree["A"]["crlf"].bytes = "ab\r\ncd";
    ApplyFormatFile(
        "[A]\r\n   omit=*\r\n   text='\r\n   term='0\r\n   list=\"\r\n   four=()\r\n   two=(2)\r\n"
        "   back=(X)\r\n   odd=(2)\r\n   crlf='\r\n   missing='\r\n[/A]\r\n[Nope]\r\n   "
        "k='\r\n[/Nope]\r\n",
        tree);
    tree["A"]["back"].presentation = Presentation::Text;     // set, then...
    ApplyFormatFile("[A]\r\n   back=(x\r\n[/A]\r\n", tree);  // ...back to automatic
    EXPECT_EQ(tree["A"].count("missing"), 0u);
    EXPECT_EQ(tree.count("Nope"), 0u);

    std::string file = RenderTextFile(tree);
    EXPECT_EQ(file.find("omit"), std::string::npos);
    EXPECT_NE(file.find("   text=abcd\r\n"), std::string::npos);
    EXPECT_NE(file.find("   term='abcd'0\r\n"), std::string::npos);
    EXPECT_NE(file.find("   [list]\r\n      x\r\n      y\r\n   [/list]\r\n"), std::string::npos);
    EXPECT_NE(file.find("   four=1684234849\r\n"), std::string::npos);
    EXPECT_NE(file.find("   two=(2)1 2\r\n"), std::string::npos);
    EXPECT_NE(file.find("   back=1684234849\r\n"), std::string::npos);
    // A width that does not divide the value, and text with line breaks, fall back to
    // the presentation the bytes choose: nothing is cut or breaks the file.
    EXPECT_NE(file.find("   odd=abcde\r\n"), std::string::npos);
    EXPECT_NE(file.find("   crlf=(X) 61 62 0D 0A 63 64\r\n"), std::string::npos);
    ConfigTree back = Load(file);
    EXPECT_EQ(back["A"]["crlf"].bytes, "ab\r\ncd");
    EXPECT_EQ(back["A"]["odd"].bytes, "abcde");
}

TEST(ConfigTextNames, TemporaryNamesCountInBaseThirtySix) {
    TempNameCounter counter;
    std::vector<std::string> names;
    for (int i = 0; i < 37; ++i) names.push_back(counter.Next());
    EXPECT_EQ(names[0], "00000000");
    EXPECT_EQ(names[1], "00000001");
    EXPECT_EQ(names[10], "0000000A");
    EXPECT_EQ(names[35], "0000000Z");
    EXPECT_EQ(names[36], "00000010");
}

TEST(ConfigTextNames, StoreAndFormatFileNames) {
    EXPECT_EQ(TextStoreName("VORNA.INI"), "VORNA.TNI");
    EXPECT_EQ(TextStoreName("dir\\pilcor.ini"), "dir\\pilcor.Tni");
    EXPECT_EQ(TextStoreName("INI"), "INI");
    EXPECT_EQ(FormatFileName("dir/VORNA.TNI"), "dir/VORNA.FMT");
    EXPECT_EQ(FormatFileName("my.dir/VORNA"), "my.dir/VORNA.FMT");
}

TEST(ConfigTextRoundTrip, RandomTreesReadBackByteForByte) {
    std::map<Presentation, int> written;
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        test::RandomTreeMaker maker(seed);
        ConfigTree tree = maker.Tree();
        for (const auto& [application, keys] : tree) {
            for (const auto& [name, value] : keys)
                ++written[EffectivePresentation(name, value).kind];
        }
        std::string file = RenderTextFile(tree);
        ConfigTree back = Load(file);
        std::string difference = test::TreeDifference(tree, back);
        ASSERT_EQ(difference, "") << "seed " << seed << "\n" << file;
    }
    // The trees gave every presentation something to carry.
    for (Presentation kind :
         {Presentation::Numbers, Presentation::Text, Presentation::TerminatedText,
          Presentation::TextList, Presentation::HexBytes}) {
        EXPECT_GT(written[kind], 20) << static_cast<int>(kind);
    }
}

}  // namespace
}  // namespace vorna
