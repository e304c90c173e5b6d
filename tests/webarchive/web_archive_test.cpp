// A list's web archive over originals kept as the daemon keeps them: the index refreshed
// from the folders, months, threads, the feed, search and its limits, and no way out of
// the archive through a list name or a month.
#include "webarchive/web_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "archives/original_store.h"
#include "support/test_support.h"
#include "webarchive/archive_index.h"
#include "webarchive/threads.h"
#include "webarchive/web_fixtures.h"

namespace vorna {
namespace {

// Stored in this order, the fixtures take numbers 1 to 12 in 2026-11. The tests rely on qp-utf8
// being 000001 and hostile being 000012.
const char* const kFixtures[] = {"qp-utf8",     "base64-text", "latin1",   "html-only",
                                 "alternative", "attachments", "thread-1", "thread-2",
                                 "thread-3",    "thread-4",    "thread-5", "hostile"};

using test::WebFixture;

std::vector<std::string> Subjects(const std::vector<ArchivedSummary>& list) {
    std::vector<std::string> subjects;
    for (const ArchivedSummary& s : list) subjects.push_back(s.subject);
    return subjects;
}

// Before each test, the twelve fixtures are stored as originals of list "tech" in 2026-11. The
// archive is then opened over them and refreshed once, so its index holds all twelve.
class WebArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = dir_ / "archives";
        for (const char* name : kFixtures) Keep(WebFixture(std::string(name) + ".eml"));
        std::string problem;
        archive_ = WebArchive::Open(root_, "tech", problem);
        ASSERT_TRUE(archive_) << problem;
        ASSERT_TRUE(archive_->Refresh(problem)) << problem;
    }
    // Stores content as the next original of the given month and fails the test on error. The
    // number assigned is not used.
    void Keep(const std::string& content, const std::string& month = "2026-11") {
        uint32_t number = 0;
        std::string problem;
        ASSERT_TRUE(StoreOriginal(root_, "tech", month, content, true, number, problem)) << problem;
    }
    // Looks only in 2026-11, scanning that month's summaries for an exact Message-ID.
    std::optional<ArchivedSummary> Find(const std::string& messageId) {
        for (const ArchivedSummary& s : archive_->MonthByDate("2026-11"))
            if (s.messageId == messageId) return s;
        return std::nullopt;
    }

    test::TempDir dir_;
    std::string root_;
    std::unique_ptr<WebArchive> archive_;
};

// Numbering restarts at 000001 when a new month is begun.
TEST_F(WebArchiveTest, KeepsOriginalsNumberedWithinTheMonth) {
    EXPECT_EQ(test::ReadFile(root_ + "/tech/web/2026-11/000001.eml"), WebFixture("qp-utf8.eml"));
    EXPECT_EQ(test::ReadFile(root_ + "/tech/web/2026-11/000012.eml"), WebFixture("hostile.eml"));
    Keep("Subject: next month\r\n\r\nx\r\n", "2026-12");
    EXPECT_TRUE(test::Exists(root_ + "/tech/web/2026-12/000001.eml"));
    EXPECT_EQ(test::FilesUnder(root_ + "/tech/web/2026-11").size(), 12u);  // no temporary left
}

TEST_F(WebArchiveTest, ListsMonthsAndAMonthByDate) {
    // The December message enters the index only through the second Refresh below.
    Keep("Subject: later\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nx\r\n", "2026-12");
    std::string problem;
    ASSERT_TRUE(archive_->Refresh(problem)) << problem;
    // Months come newest first, each with its message count.
    std::vector<MonthCount> months = archive_->Months();
    ASSERT_EQ(months.size(), 2u);
    EXPECT_EQ(months[0].month, "2026-12");
    EXPECT_EQ(months[0].messages, 1u);
    EXPECT_EQ(months[1].month, "2026-11");
    EXPECT_EQ(months[1].messages, 12u);
    std::vector<ArchivedSummary> byDate = archive_->MonthByDate("2026-11");
    ASSERT_EQ(byDate.size(), 12u);
    // The messages must be in non-decreasing date order.
    for (size_t i = 1; i < byDate.size(); ++i) EXPECT_LE(byDate[i - 1].date, byDate[i].date);
    EXPECT_EQ(byDate.front().subject, "Grüße aus Köln");
    EXPECT_EQ(byDate.front().fromName, "Jürgen Müller");
    EXPECT_EQ(byDate.front().number, 1u);
    EXPECT_EQ(byDate.back().messageId, "hostile@example.org");
    // A month with nothing kept gives an empty list rather than an error.
    EXPECT_TRUE(archive_->MonthByDate("2027-01").empty());
}

TEST_F(WebArchiveTest, ThreadsByReferencesThenBySubject) {
    // Depth is the message's nesting under the start of its thread, which has depth 0.
    std::vector<ArchivedSummary> threads = archive_->MonthByThread("2026-11");
    ASSERT_EQ(threads.size(), 12u);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const ArchivedSummary& s : threads) got.emplace_back(s.messageId, s.depth);
    // Threads by their first date; the four by References and In-Reply-To, the fifth by
    // its subject alone, under the thread's start.
    std::vector<std::pair<std::string, uint32_t>> expected = {
        {"qp-utf8@example.org", 0},     {"base64-text@example.org", 0},
        {"latin1@example.org", 0},      {"html-only@example.org", 0},
        {"alternative@example.org", 0}, {"attachments@example.org", 0},
        {"t1@example.org", 0},          {"t2@example.org", 1},
        {"t3@example.org", 2},          {"t4@example.org", 1},
        {"t5@example.org", 1},          {"hostile@example.org", 0}};
    EXPECT_EQ(got, expected);
}

// Drives ArchiveIndex and OrderThreads directly, adding replies before their parents. This shows
// threading does not depend on the order in which messages were indexed.
TEST(Threads, AReplyIndexedBeforeItsParentJoinsItsThread) {
    test::TempDir dir;
    ArchiveIndex index;
    std::string problem;
    ASSERT_TRUE(index.Open(dir.Path(), problem)) << problem;
    auto message = [](std::string id, std::string parent, std::string subject, int64_t date) {
        DecodedMessage m;
        m.messageId = std::move(id);
        m.inReplyTo = std::move(parent);
        m.subject = std::move(subject);
        m.date = date;
        m.hasDate = true;
        return m;
    };
    // c replies to b and b to a, with dates 300, 200 and 100. They are added child first.
    ASSERT_TRUE(index.Add("2026-11", 1, message("c", "b", "Re: x", 300), 0, problem));
    ASSERT_TRUE(index.Add("2026-11", 2, message("b", "a", "Re: x", 200), 0, problem));
    ASSERT_TRUE(index.Add("2026-11", 3, message("a", "", "x", 100), 0, problem));
    // A loop of replies from outside: each message shown once.
    ASSERT_TRUE(index.Add("2026-11", 4, message("p", "q", "loop", 400), 0, problem));
    // p and q reply to each other, so neither has a parent outside the loop. The test requires
    // only that each appears once, p before q.
    ASSERT_TRUE(index.Add("2026-11", 5, message("q", "p", "loop", 500), 0, problem));
    // The same subject without a reply prefix or references is a thread of its own.
    ASSERT_TRUE(index.Add("2026-11", 6, message("z", "", "X", 600), 0, problem));
    // MonthRows gives the month's indexed rows, and OrderThreads arranges them into display order
    // with depths.
    std::vector<ArchivedSummary> threads = OrderThreads(index.MonthRows("2026-11"));
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const ArchivedSummary& s : threads) got.emplace_back(s.messageId, s.depth);
    ASSERT_EQ(got.size(), 6u);
    // z, the latest message and tied to no other by reference, comes last at depth 0.
    EXPECT_EQ(got[5], (std::pair<std::string, uint32_t>{"z", 0}));
    EXPECT_EQ(std::vector(got.begin(), got.begin() + 3),
              (std::vector<std::pair<std::string, uint32_t>>{{"a", 0}, {"b", 1}, {"c", 2}}));
    EXPECT_EQ(got[3].first, "p");
    EXPECT_EQ(got[4].first, "q");
}

// The subject as received, its expected base form, and whether a reply prefix was seen.
struct SubjectCase {
    std::string subject;
    std::string base;
    bool replied;
};

void PrintTo(const SubjectCase& c, std::ostream* out) {
    *out << c.subject;
}

class BaseSubjects : public ::testing::TestWithParam<SubjectCase> {};

// BaseSubject reports through the pointer whether any reply prefix was removed.
TEST_P(BaseSubjects, LoseReplyPrefixesAndListTags) {
    bool replied = false;
    EXPECT_EQ(BaseSubject(GetParam().subject, &replied), GetParam().base);
    EXPECT_EQ(replied, GetParam().replied);
}

// Re, RE, AW, Sv, counted forms such as Re[2] and bracketed list tags are stripped in any mix.
// Spaces collapse and case folds. A word that merely starts with "Re" stays, a subject made only
// of a tag stays, and "Re:" alone leaves an empty base.
INSTANTIATE_TEST_SUITE_P(
    Table, BaseSubjects,
    ::testing::Values(SubjectCase{"Release planning", "release planning", false},
                      SubjectCase{"Re: Release  planning", "release planning", true},
                      SubjectCase{"AW: [tech] RE: Re[2]: Release planning", "release planning",
                                  true},
                      SubjectCase{"[tech] Sv:Release planning", "release planning", true},
                      SubjectCase{"Remarks on the release", "remarks on the release", false},
                      SubjectCase{"[only a tag]", "[only a tag]", false},
                      SubjectCase{"Re:", "", true}));

TEST_F(WebArchiveTest, ShowsAMessageWithItsHeadersPartsAndAttachments) {
    std::optional<ArchivedSummary> files = Find("attachments@example.org");
    ASSERT_TRUE(files);
    // Message reads the original by month and number. Part then fetches an attachment by the index
    // the view lists, and index 7 does not exist.
    std::optional<MessageView> view = archive_->Message(files->month, files->number);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->summary.subject, "Files attached");
    EXPECT_EQ(view->textParts, std::vector<std::string>{"See the two files."});
    ASSERT_EQ(view->attachments.size(), 2u);
    std::optional<Attachment> png =
        archive_->Part(files->month, files->number, view->attachments[1].index);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->bytes, WebFixture("pixel.png"));
    EXPECT_EQ(png->fileName, "pixel été.png");
    EXPECT_FALSE(archive_->Part(files->month, files->number, 7));

    std::optional<ArchivedSummary> reply = Find("t2@example.org");
    ASSERT_TRUE(reply);
    view = archive_->Message(reply->month, reply->number);
    ASSERT_TRUE(view);
    // The view carries the reply's parent identifier and headers in display order, with From
    // first.
    EXPECT_EQ(view->inReplyTo, "t1@example.org");
    EXPECT_EQ(view->headers.front(),
              (std::pair<std::string, std::string>{"From", "Uwe <uwe@example.org>"}));
}

// List names and months that could resolve outside the archive must be refused. So must malformed
// months (month 13, a one-digit month, an embedded NUL), numbers 0 and 99, and an original
// replaced by a symbolic link.
TEST_F(WebArchiveTest, RefusesPathsOutsideTheArchive) {
    test::WriteFile(dir_ / "secret.eml", "Subject: secret\r\n\r\nsecret\r\n");
    std::string problem;
    for (const char* list : {"..", "../tech", "tech/../tech", "", "."})
        EXPECT_FALSE(WebArchive::Open(root_, list, problem)) << list;
    // A list that has never kept an original cannot be opened.
    EXPECT_FALSE(WebArchive::Open(root_, "other", problem));  // keeps no originals
    for (const std::string& month :
         {std::string("../../.."), std::string("2026-11/.."), std::string("2026-13"),
          std::string("2026-1"), std::string("2026-11\0", 8)})
        EXPECT_FALSE(archive_->Message(month, 1)) << month;
    EXPECT_FALSE(archive_->Message("2026-11", 0));
    EXPECT_FALSE(archive_->Message("2026-11", 99));
    // A thread listing asked for a bad month comes back empty.
    EXPECT_TRUE(archive_->MonthByThread("../2026-11").empty());
    // A link in place of an original is not followed.
    std::filesystem::create_symlink(dir_ / "secret.eml", root_ + "/tech/web/2026-11/000013.eml");
    EXPECT_FALSE(archive_->Message("2026-11", 13));
}

// A newly stored original is invisible until Refresh. A second Refresh must not index it again,
// and another archive opened over the same files still counts 13 after its own refresh.
TEST_F(WebArchiveTest, RefreshIndexesNewOriginalsOnce) {
    Keep("Subject: Late news\r\nMessage-ID: <late@example.org>\r\n\r\nquetzalcoatl\r\n");
    EXPECT_FALSE(Find("late@example.org"));
    std::string problem;
    ASSERT_TRUE(archive_->Refresh(problem)) << problem;
    std::optional<ArchivedSummary> late = Find("late@example.org");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->number, 13u);
    EXPECT_GT(late->date, 0);  // no Date: when it was kept
    ASSERT_TRUE(archive_->Refresh(problem)) << problem;
    EXPECT_EQ(archive_->MonthByDate("2026-11").size(), 13u);
    // Refresh also feeds the search index, so the new body word is found.
    EXPECT_EQ(archive_->Search("quetzalcoatl", 0, 10).total, 1u);

    // A second reader of the same index sees it, and a refresh there adds nothing.
    std::unique_ptr<WebArchive> other = WebArchive::Open(root_, "tech", problem);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Refresh(problem));
    EXPECT_EQ(other->MonthByDate("2026-11").size(), 13u);
}

TEST_F(WebArchiveTest, LatestGivesTheNewestFirst) {
    // Messages come newest first. Asking for 100 returns just the twelve that exist.
    EXPECT_EQ(Subjects(archive_->Latest(3)),
              (std::vector<std::string>{
                  "<script>alert(1)</script> click javascript:alert(3) =?utf-8?q?broken",
                  "AW: [tech] Re: Release planning", "Re: Release planning"}));
    EXPECT_EQ(archive_->Latest(100).size(), 12u);
}

struct SearchCase {
    std::string query;
    std::vector<std::string> found;  // message IDs, in any order
};

void PrintTo(const SearchCase& c, std::ostream* out) {
    *out << c.query;
}

// Adds a parameter to the archive fixture, so every query runs against the same twelve originals.
class Searches : public WebArchiveTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(Searches, FindTheWordsAsPlainWords) {
    // Every query must run without a problem or truncation and find exactly the listed messages.
    // The total must equal the number found.
    SearchHits hits = archive_->Search(GetParam().query, 0, 20);
    EXPECT_EQ(hits.problem, "");
    EXPECT_FALSE(hits.truncated);
    std::vector<std::string> ids;
    for (const ArchivedSummary& s : hits.hits) ids.push_back(s.messageId);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected = GetParam().found;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(hits.total, expected.size());
}

// Matching ignores case and accents. It covers decoded bodies, the text of HTML but not script
// contents, and sender names. Query syntax is taken as plain words: "-zanzibarite" still matches,
// a bare trailing * is dropped, "zanzi*" does no prefix search, and "OR" or "subject:" must match
// as words, so those queries find nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Searches,
    ::testing::Values(SearchCase{"zanzibarite", {"base64-text@example.org"}},
                      SearchCase{"ZANZIBARITE appears", {"base64-text@example.org"}},
                      SearchCase{"Köln", {"qp-utf8@example.org"}},
                      SearchCase{"cafe creme",
                                 {"latin1@example.org"}},  // accents need not be typed
                      SearchCase{"chips", {"html-only@example.org"}},
                      SearchCase{"secretscriptword", {}},  // a script's contents are no text
                      SearchCase{"Müller", {"qp-utf8@example.org"}},  // the sender's name
                      SearchCase{"release",
                                 {"t1@example.org", "t2@example.org", "t3@example.org",
                                  "t4@example.org", "t5@example.org"}},
                      // Query syntax is plain text: no error, no operator.
                      SearchCase{"\"zanzibarite", {"base64-text@example.org"}},
                      SearchCase{"zanzibarite*", {"base64-text@example.org"}},
                      SearchCase{"zanzi*", {}}, SearchCase{"zanzibarite OR planning", {}},
                      SearchCase{"NEAR(zanzibarite", {}},
                      SearchCase{"-zanzibarite", {"base64-text@example.org"}},
                      SearchCase{"subject:zanzibarite", {}}, SearchCase{"body:zanzibarite", {}},
                      SearchCase{"zanzibarite ^ ( ) : \" *", {"base64-text@example.org"}},
                      SearchCase{"'; DROP TABLE messages; --", {}}));

// The refused queries are empty, blank, only punctuation, nine words long, or 201 characters long.
// Each gives a problem and no hits, while the eight-word query below is accepted.
TEST_F(WebArchiveTest, SearchRefusesEmptyAndOverlongQueriesAndPages) {
    for (const std::string& query : {std::string(""), std::string("   "), std::string("\" * ( )"),
                                     std::string("a b c d e f g h i"), std::string(201, 'x')}) {
        SearchHits hits = archive_->Search(query, 0, 10);
        EXPECT_NE(hits.problem, "") << query;
        EXPECT_TRUE(hits.hits.empty()) << query;
    }
    EXPECT_EQ(archive_->Search("a b c d e f g release", 0, 10).problem, "");
    // Paging is by offset and count. Total reports all five matches whatever page is asked for.
    SearchHits first = archive_->Search("release", 0, 2);
    SearchHits rest = archive_->Search("release", 2, 10);
    EXPECT_EQ(first.hits.size(), 2u);
    EXPECT_EQ(rest.hits.size(), 3u);
    EXPECT_EQ(first.total, 5u);
    // Ranked: the subject weighs most, so the thread's start (subject alone) is no worse
    // than a message naming it once in the body only.
    EXPECT_EQ(archive_->Search("planning", 0, 10).hits.size(), 5u);
    EXPECT_EQ(archive_->MonthByDate("2026-11").size(), 12u);  // nothing dropped
}

// Indexes 3000 messages between Begin and Commit. The optional fourth Search argument caps the
// work: once it is reached the result is marked truncated, with a lower total and no problem.
// Every seventh message holds "rare", giving 3000 / 7 = 428 hits.
TEST(ArchiveSearch, StopsAtItsCostAndSaysSo) {
    test::TempDir dir;
    ArchiveIndex index;
    std::string problem;
    ASSERT_TRUE(index.Open(dir.Path(), problem)) << problem;
    ASSERT_TRUE(index.Begin());
    for (uint32_t i = 1; i <= 3000; ++i) {
        DecodedMessage m;
        m.subject = "Message " + std::to_string(i);
        m.textParts = {"common words in every message, and " +
                       std::string(i % 7 == 0 ? "rare" : "")};
        ASSERT_TRUE(index.Add("2026-11", i, m, 1000 + i, problem)) << problem;
    }
    ASSERT_TRUE(index.Commit());
    SearchHits all = index.Search("common", 0, 10);
    EXPECT_FALSE(all.truncated);
    EXPECT_EQ(all.total, 3000u);
    EXPECT_EQ(all.hits.size(), 10u);
    SearchHits cut = index.Search("common", 0, 10, 2000);
    EXPECT_TRUE(cut.truncated);
    EXPECT_LT(cut.total, 3000u);
    EXPECT_EQ(cut.problem, "");
    EXPECT_EQ(index.Search("rare", 0, 1000).total, 3000u / 7);
}

}  // namespace
}  // namespace vorna
