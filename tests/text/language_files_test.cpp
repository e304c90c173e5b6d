// The shipped texts: every language file defines every message key the program expands,
// with the arguments it is given; the code expands no key missing from the table; the
// canned files have the form the senders expect.
// GCC 12 warns falsely inside <regex> (the std::function of its compiled automaton); the
// warning points into <functional>, so it is silenced before the first include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "support/test_support.h"
#include "text/language.h"
#include "text/message_keys.h"

namespace vorna {
namespace {

const std::string kData = std::string(VORNA_SOURCE_DIR) + "/data";

size_t Occurrences(std::string_view text, std::string_view escape) {
    size_t count = 0;
    for (size_t at = text.find(escape); at != std::string_view::npos;
         at = text.find(escape, at + 1))
        ++count;
    return count;
}

// Keys defined by the file: each line that starts a key, read by the same parser.
std::set<std::string> DefinedKeys(const std::string& content) {
    std::set<std::string> defined;
    std::regex keyLine(R"(^ *([A-Za-z]+\.[^ \r\n]+))");
    bool inQuote = false;
    char quote = 0;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        if (inQuote) {
            if (!line.empty() && line.back() == quote) inQuote = false;
            continue;
        }
        std::smatch match;
        if (line.empty() || line[0] == '#' || !std::regex_search(line, match, keyLine)) continue;
        defined.insert(match[1]);
        size_t space = line.find(' ', match.position(1));
        if (space == std::string::npos) continue;
        size_t value = line.find_first_not_of(' ', space);
        if (value != std::string::npos && (line[value] == '"' || line[value] == '\'')) {
            quote = line[value];
            std::string rest = line.substr(value + 1);
            inQuote = rest.empty() || rest.back() != quote;
        }
    }
    return defined;
}

class ShippedLanguageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ShippedLanguageTest, DefinesEveryKeyWithItsArguments) {
    std::string path = kData + "/" + GetParam();
    std::string content = test::ReadFile(path);
    LanguageHandle language = ParseLanguage("x", content);
    ASSERT_TRUE(language) << path;
    for (const MessageKey& entry : MessageKeys()) {
        std::optional<std::string_view> text = FindText(language, entry.key);
        ASSERT_TRUE(text) << GetParam() << " lacks " << entry.key;
        EXPECT_FALSE(text->empty()) << entry.key;
        size_t a = Occurrences(*text, "%a");
        size_t b = Occurrences(*text, "%b");
        size_t n = Occurrences(*text, "%1");
        EXPECT_EQ(a > 0, entry.a) << entry.key << ": " << *text;
        EXPECT_EQ(b > 0, entry.b) << entry.key << ": " << *text;
        EXPECT_EQ(n > 0, entry.n) << entry.key << ": " << *text;
        if (entry.form == MessageForm::Buffer) {
            // A buffer replaces only the first of each; a log line is one line.
            EXPECT_LE(std::max({a, b, n}), 1u) << entry.key;
            EXPECT_EQ(text->find_first_of("\r\n"), std::string_view::npos) << entry.key;
        }
    }
    for (const char* headerText :
         {"Commands.reply.Subject", "ListChecker.digest.Subject", "ListChecker.ismoderated"}) {
        EXPECT_EQ(FindText(language, headerText)->find_first_of("\r\n"), std::string_view::npos)
            << headerText << " goes into a header line";
    }
    // Nothing misspelt: every key in the file is one the program expands.
    for (const std::string& key : DefinedKeys(content))
        EXPECT_NE(FindMessageKey(key), nullptr) << GetParam() << " defines unknown key " << key;
}

INSTANTIATE_TEST_SUITE_P(Files, ShippedLanguageTest, ::testing::Values("VV.EN.lng", "VV.DE.lng"));

TEST(ShippedLanguage, BuiltProgramFindsItsFilesBesideIt) {
    SetLanguageDirectory(VORNA_BUILD_DIR);
    LanguageHandle english = OpenLanguage(kLanguageStem, "en");
    LanguageHandle german = OpenLanguage(kLanguageStem, "de");
    SetLanguageDirectory("");
    ASSERT_TRUE(english) << "the build places data/ beside the programs (target vorna_data)";
    ASSERT_TRUE(german);
    EXPECT_NE(TextToBuffer(english, "Vorna.started"), TextToBuffer(german, "Vorna.started"));
}

// Every key written in the program's sources is in the table, so the check above covers
// all that the program can expand.
TEST(MessageKeyTable, CoversEveryKeyInTheSources) {
    std::regex quotedKey(
        R"re("((Vorna|ListChecker|ListAdmin|Commands|Archives|POPClient|SMTPOut)\.[A-Za-z0-9_.]+)")re");
    size_t seen = 0;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::string(VORNA_SOURCE_DIR) + "/src")) {
        std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
        std::string source = test::ReadFile(entry.path().string());
        for (std::sregex_iterator it(source.begin(), source.end(), quotedKey), end; it != end;
             ++it) {
            ++seen;
            EXPECT_NE(FindMessageKey((*it)[1].str()), nullptr)
                << entry.path().string() << " expands " << (*it)[1].str() << ", not in the table";
        }
    }
    EXPECT_GT(seen, 0u);
}

struct CannedCase {
    const char* file;
    bool ownHeaders;
    std::vector<const char*> codes;
};

void PrintTo(const CannedCase& c, std::ostream* out) {
    *out << c.file;
}

class ShippedCannedTest : public ::testing::TestWithParam<std::tuple<const char*, CannedCase>> {};

TEST_P(ShippedCannedTest, HasTheFormTheSenderExpects) {
    auto [language, c] = GetParam();
    std::string path = kData + "/Canned/" + language + "/" + c.file;
    ASSERT_TRUE(test::Exists(path)) << path;
    std::string content = test::ReadFile(path);
    // Copied byte by byte into mail: every line ends in CR LF.
    EXPECT_EQ(std::regex_search(content, std::regex("[^\r]\n|^\n")), false) << path;
    if (c.ownHeaders) {
        EXPECT_TRUE(std::regex_search(content, std::regex("^Subject: [^\r\n]+\r\n\r\n")))
            << path << " begins with its headers and an empty line";
    } else {
        // Copied into the body of a reply, whose headers are already written.
        EXPECT_FALSE(std::regex_search(content, std::regex("^[A-Za-z-]+: "))) << path;
    }
    for (const char* code : c.codes)
        EXPECT_NE(content.find(code), std::string::npos) << path << code;
    std::regex anyCode("%(.)");
    for (std::sregex_iterator it(content.begin(), content.end(), anyCode), end; it != end; ++it)
        EXPECT_NE(std::string("ADHLSX%").find((*it)[1].str()), std::string::npos) << path;
    EXPECT_EQ(content.find('\x1A'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ShippedCannedTest,
    ::testing::Combine(
        ::testing::Values("en", "de"),
        ::testing::Values(CannedCase{"DefaultHelp.txt", false, {"%A"}},
                          CannedCase{"DefaultPlainTextFile.txt", false, {}},
                          CannedCase{"NotSubscribed.txt", true, {"%L", "%S"}},
                          CannedCase{"SampleConfReqMessage.txt", true, {"%X", "%S", "%H"}})));

TEST(ShippedCanned, HelpDocumentsEveryCommandAndOption) {
    for (const char* language : {"en", "de"}) {
        std::string help = test::ReadFile(kData + "/Canned/" + language + "/DefaultHelp.txt");
        for (const char* word :
             {"CONFIRM", "END", "GET", "HELP", "INDEX", "LANG", "LISTS", "SUBSCRIBE", "UNSUBSCRIBE",
              "VERSION", "WHICH", "WHO", "READONLY", "WRITEONLY", "DIGEST"}) {
            EXPECT_TRUE(
                std::regex_search(help, std::regex(std::string("(^|\n)") + word + "( |\r)")) ||
                std::regex_search(help, std::regex(std::string(" ") + word + " ")))
                << language << " help lacks " << word;
        }
    }
}

}  // namespace
}  // namespace vorna
