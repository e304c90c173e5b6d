// Saving a text store edits the file it was read from: what a change does not touch stays
// byte for byte (comments, blank lines, order, indentation, line ends).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_text_format.h"

namespace vorna {
namespace {

// A hand-written file: comments at every level, blank lines, odd indentation, LF ends,
// keys out of order, a list key.
const std::string kHandWritten =
    "# Vorna, by hand\n"
    "[$SYS]\n"
    "  # the domain of every list\n"
    "  MailDomain=lists.example.org\n"
    "\n"
    "  LocalPilcor=(1) 1\n"
    "  AdminName=VornaVorna\n"
    "[/$SYS]\n"
    "\n"
    "; the one list\n"
    "[demo]\n"
    "     interval=30\n"
    "     [Members]\n"
    "        alice@example.org\n"
    "     [/Members]\n"
    "[/demo]\n";

// One parameterized case holds a name shown in test output, the text as read, a change made to a
// copy of the loaded tree, and the exact text expected after the edit.
struct EditCase {
    const char* name;
    std::string original;
    std::function<void(ConfigTree&)> change;
    std::string expected;
};

// gtest uses this overload to name the parameter in failure messages, instead of dumping the
// struct's bytes.
void PrintTo(const EditCase& c, std::ostream* out) {
    *out << c.name;
}

// Only the first occurrence is replaced. If from is missing, the case fails at once and the text
// is returned unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A list value: each entry ends with a zero byte, and one more zero closes the list. For example,
// {"a"} gives "a", a zero, then a zero.
std::string MembersBytes(std::vector<std::string> entries) {
    std::string bytes;
    for (const std::string& e : entries) bytes += e + std::string(1, '\0');
    return bytes + std::string(1, '\0');
}

// By default the writer chooses the form itself (Automatic), with a width of 1.
ConfigValue Value(std::string bytes, Presentation presentation = Presentation::Automatic,
                  uint32_t width = 1) {
    ConfigValue value;
    value.bytes = std::move(bytes);
    value.presentation = presentation;
    value.width = width;
    return value;
}

std::vector<EditCase> Cases() {
    return {
        {"a changed key is rewritten where it stands, with its indentation", kHandWritten,
         [](ConfigTree& t) { t["$SYS"]["MailDomain"] = Value("lists.example.net"); },
         Replaced(kHandWritten, "MailDomain=lists.example.org", "MailDomain=lists.example.net")},
        {"a changed list key keeps its indentation", kHandWritten,
         [](ConfigTree& t) {
             t["demo"]["Members"].bytes = MembersBytes({"alice@example.org", "bob@example.org"});
         },
         // Its lines keep their depth below the key's own indentation.
         Replaced(kHandWritten, "     [Members]\n        alice@example.org\n     [/Members]\n",
                  "     [Members]\n        alice@example.org\n        bob@example.org\n     [/Members]\n")},
        {"a new key goes before the closing line of its section", kHandWritten,
         [](ConfigTree& t) {
             // These four bytes with Numbers width 4 are the number 2. The new line is written at
             // three-space indentation just before [/$SYS].
             t["$SYS"]["BatchLimit"] =
                 Value(std::string("\x02\0\0\0", 4), Presentation::Numbers, 4);
         },
         Replaced(kHandWritten, "[/$SYS]\n", "   BatchLimit=2\n[/$SYS]\n")},
        {"a removed key takes only its own lines; the comment above it stays", kHandWritten,
         [](ConfigTree& t) { t["$SYS"].erase("MailDomain"); },
         Replaced(kHandWritten, "  MailDomain=lists.example.org\n", "")},
        {"a removed list key takes its whole block", kHandWritten,
         [](ConfigTree& t) { t["demo"].erase("Members"); },
         Replaced(kHandWritten, "     [Members]\n        alice@example.org\n     [/Members]\n", "")},
        {"a new section goes at the end", kHandWritten,
         [](ConfigTree& t) {
             // These four bytes with width 4 read as 60, as the expected line shows.
             t["news"]["interval"] = Value(std::string("\x3c\0\0\0", 4), Presentation::Numbers, 4);
         },
         kHandWritten + "[news]\n   interval=60\n[/news]\n"},
        {"a removed section takes its block; comments outside it stay", kHandWritten,
         [](ConfigTree& t) { t.erase("demo"); },
         Replaced(kHandWritten,
                  "[demo]\n     interval=30\n     [Members]\n        alice@example.org\n     [/Members]\n"
                  "[/demo]\n",
                  "")},
        {"CR LF ends stay CR LF", "[A]\r\n   one=x\r\n   # note\r\n   two=y\r\n[/A]\r\n",
         [](ConfigTree& t) {
             // Text presentation makes these one-letter values appear as plain text in the
             // expected lines.
             t["A"]["two"] = Value("z", Presentation::Text);
             t["A"]["three"] = Value("w", Presentation::Text);
         },
         "[A]\r\n   one=x\r\n   # note\r\n   two=z\r\n   three=w\r\n[/A]\r\n"},
        {"a last line without its line end is ended before what follows", "[A]\n   one=x\n[/A]",
         [](ConfigTree& t) { t["B"]["k"] = Value("v", Presentation::Text); },
         "[A]\n   one=x\n[/A]\n[B]\n   k=v\n[/B]\n"},
        {"new sections go before the end mark, never after it",
         "[A]\n   one=x\n[/A]\n\x1A\nnotes after the end\n",
         [](ConfigTree& t) { t["B"]["k"] = Value("v", Presentation::Text); },
         "[A]\n   one=x\n[/A]\n[B]\n   k=v\n[/B]\n\x1A\nnotes after the end\n"},
        {"a key given twice: the one read is changed, the other left",
         "[A]\n   k=first\n   k=second\n[/A]\n",
         [](ConfigTree& t) { t["A"]["k"] = Value("third", Presentation::Text); },
         "[A]\n   k=first\n   k=third\n[/A]\n"},
        {"a key given twice is removed with both its lines",
         "[A]\n   k=first\n   other=1\n   k=second\n[/A]\n",
         [](ConfigTree& t) { t["A"].erase("k"); }, "[A]\n   other=1\n[/A]\n"},
        {"a section given twice takes new keys in its last block",
         "[A]\n   one=x\n[/A]\n[B]\n[/B]\n[A]\n   two=y\n[/A]\n",
         [](ConfigTree& t) { t["A"]["three"] = Value("z", Presentation::Text); },
         "[A]\n   one=x\n[/A]\n[B]\n[/B]\n[A]\n   two=y\n   three=z\n[/A]\n"},
        {"a section without its closing line takes new keys at the end", "[A]\n   one=x\n",
         [](ConfigTree& t) { t["A"]["two"] = Value("y", Presentation::Text); },
         "[A]\n   one=x\n   two=y\n"},
        {"a number continued on a second line is replaced whole",
         "[A]\n   n=(1) 1 2 +\n      3\n   after=x\n[/A]\n",
         [](ConfigTree& t) { t["A"]["n"] = Value("\x09", Presentation::Numbers, 1); },
         "[A]\n   n=(1)9\n   after=x\n[/A]\n"},
        {"nothing changed: the file stays as it is", kHandWritten, [](ConfigTree&) {},
         kHandWritten},
    };
}

class ConfigTextEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(ConfigTextEdit, ChangesOnlyWhatChanged) {
    const EditCase& c = GetParam();
    ConfigTree before;
    TextLayout layout;
    std::string reason;
    std::vector<UnplacedLine> unplaced;
    // The layout records where each key's lines lie in the original. Every case needs all lines
    // placed.
    ASSERT_TRUE(LoadTextFile(c.original, before, reason, &unplaced, &layout)) << reason;
    ASSERT_TRUE(unplaced.empty());
    // Both trees are kept: EditTextFile compares them to find which keys changed, were added or
    // were removed.
    ConfigTree after = before;
    c.change(after);
    std::string edited = EditTextFile(c.original, before, after, layout);
    EXPECT_EQ(edited, c.expected);
    // The layout given back is the edited file's: a second change edits it again.
    ConfigTree reread;
    TextLayout fresh;
    ASSERT_TRUE(LoadTextFile(edited, reread, reason, nullptr, &fresh));
    // Each key's begin and end in the layout handed back must match those of a fresh load of the
    // edited text.
    ASSERT_EQ(layout.keys.size(), fresh.keys.size());
    for (size_t i = 0; i < fresh.keys.size(); ++i) {
        EXPECT_EQ(layout.keys[i].begin, fresh.keys[i].begin);
        EXPECT_EQ(layout.keys[i].end, fresh.keys[i].end);
    }
}

// Each entry of Cases() runs as a separate test, named through PrintTo.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigTextEdit, ::testing::ValuesIn(Cases()));

TEST(ConfigTextEditFallback, AFileTheEditCannotFollowIsWrittenWhole) {
    // An edited file that would not read back as the tree (here a key name holding "=",
    // which no key line carries) is not written half-edited: the whole file is rendered.
    const std::string original = "[A]\n   keep=x\n[/A]\n";
    ConfigTree before;
    TextLayout layout;
    std::string reason;
    ASSERT_TRUE(LoadTextFile(original, before, reason, nullptr, &layout));
    ConfigTree after = before;
    after["A"]["eq=uals"] = Value("v", Presentation::Text);
    // Since the edit could not be followed, the result must equal rendering the whole tree from
    // scratch.
    EXPECT_EQ(EditTextFile(original, before, after, layout), RenderTextFile(after));
}

TEST(ConfigTextEditDuplicates, KeysGivenTwiceAreNamedWithTheirLines) {
    const std::string text =
        "[A]\n   k=1\n   j=2\n   k=3\n[/A]\n[B]\n   k=1\n[/B]\n[A]\n   j=4\n   k=5\n[/A]\n";
    ConfigTree tree;
    TextLayout layout;
    std::string reason;
    ASSERT_TRUE(LoadTextFile(text, tree, reason, nullptr, &layout));
    // Each message names a key's first line, the lines that repeat it, and says that the last one
    // is used.
    EXPECT_EQ(DuplicateKeyLines(layout),
              (std::vector<std::string>{
                  "line 2: [A] k is given again on line 4, 11; the last one is used",
                  "line 3: [A] j is given again on line 10; the last one is used"}));
    EXPECT_EQ(tree["A"]["k"].bytes, std::string("\x05\0\0\0", 4));
}

}  // namespace
}  // namespace vorna
