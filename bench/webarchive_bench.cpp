// The web archive at 100,000 messages: an mbox of varied mail (plain, quoted-printable,
// base64, HTML alternatives, attachments, threads over two years) imported with
// ImportMbox, then the reading calls the pages make: search, a month by thread, a month
// by date, a message. Prints the import rate, the median and 99th percentile of each call,
// a refresh with nothing new, and the peak resident memory.
// webarchive_bench [MESSAGES]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mail_corpus.h"
#include "webarchive/mbox_import.h"
#include "webarchive/web_archive.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultMessages = 100000;

// On Linux ru_maxrss is in kilobytes. It is the peak of the whole process, so it includes writing
// the mbox and the import.
long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Collects durations in milliseconds. Print sorts them in place, so it belongs after the last Add.
struct Times {
    std::vector<double> ms;
    void Add(Clock::time_point start) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    void Print(const char* what) {
        std::sort(ms.begin(), ms.end());
        // For an even count this takes the upper middle: with 20 calls, index 10.
        double median = ms[ms.size() / 2];
        // The p99 index is clamped to the last element: 300 calls give index 297, 1000 give 990,
        // and 20 give 19.
        double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        std::printf("%-34s %6zu calls  median %8.3f ms  p99 %8.3f ms\n", what, ms.size(), median,
                    p99);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : kDefaultMessages;
    std::random_device device;
    // A random suffix keeps separate runs in separate directories.
    fs::path root = fs::temp_directory_path() / ("vorna-bench-" + std::to_string(device()));
    fs::create_directories(root);
    std::string mbox = (root / "history.mbox").string();
    vorna::bench::MailCorpus generator;
    if (!vorna::bench::WriteCorpusMbox(generator, mbox, messages)) {
        std::fprintf(stderr, "the mbox cannot be written\n");
        return 1;
    }
    std::printf("mbox: %d messages, %.1f MB\n", messages, fs::file_size(mbox) / 1e6);

    vorna::MboxImportReport report;
    auto start = Clock::now();
    // The import writes its problems to stderr. Its exit code is printed, not checked.
    int code = vorna::ImportMbox((root / "archives").string(), "bench", mbox, report, std::cerr);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "import: exit %d, %llu imported, %llu skipped, %llu refused in %.1f s: %.0f "
        "messages/s\n",
        code, static_cast<unsigned long long>(report.imported),
        static_cast<unsigned long long>(report.skipped),
        static_cast<unsigned long long>(report.refused), seconds, report.imported / seconds);

    std::string problem;
    std::unique_ptr<vorna::WebArchive> archive =
        vorna::WebArchive::Open((root / "archives").string(), "bench", problem);
    if (!archive) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    // The archive was just opened over the finished import, so each of these 20 calls finds
    // nothing new.
    Times refresh;
    for (int i = 0; i < 20; ++i) {
        auto t = Clock::now();
        if (!archive->Refresh(problem)) std::fprintf(stderr, "%s\n", problem.c_str());
        refresh.Add(t);
    }
    // The months and their message counts drive the reading loops below.
    std::vector<vorna::MonthCount> months = archive->Months();
    std::printf("index: %zu months, %.1f MB\n", months.size(),
                fs::file_size(root / "archives/bench/web/index.sqlite") / 1e6);

    // Fixed seed, so the same month and message numbers are drawn on every run.
    std::mt19937 random(7);
    Times search, searchTwo, byThread, byDate, message, latest;
    for (int i = 0; i < 300; ++i) {
        auto t = Clock::now();
        vorna::SearchHits hits = archive->Search(generator.Word(), 0, 20);
        search.Add(t);
        t = Clock::now();
        hits = archive->Search(generator.Word() + " " + generator.Word(), 0, 20);
        searchTwo.Add(t);
    }
    // Three passes over every month, each listing the month both by thread and by date.
    for (int i = 0; i < 3; ++i) {
        for (const vorna::MonthCount& month : months) {
            auto t = Clock::now();
            std::vector<vorna::ArchivedSummary> list = archive->MonthByThread(month.month);
            byThread.Add(t);
            t = Clock::now();
            list = archive->MonthByDate(month.month);
            byDate.Add(t);
        }
    }
    for (int i = 0; i < 1000; ++i) {
        const vorna::MonthCount& month = months[random() % months.size()];
        auto t = Clock::now();
        std::optional<vorna::MessageView> view =
            archive->Message(month.month, 1 + random() % month.messages);
        message.Add(t);
        // A missing message is reported, but its time still counts.
        if (!view) std::fprintf(stderr, "a message is missing\n");
    }
    for (int i = 0; i < 100; ++i) {
        auto t = Clock::now();
        (void)archive->Latest(50);
        latest.Add(t);
    }
    refresh.Print("Refresh (nothing new)");
    search.Print("Search (one word, 20 hits)");
    searchTwo.Print("Search (two words, 20 hits)");
    byThread.Print("MonthByThread (~4,000 messages)");
    byDate.Print("MonthByDate");
    message.Print("Message (read and decode)");
    latest.Print("Latest(50)");
    std::printf("peak resident memory: %ld MB\n", PeakKilobytes() / 1024);
    // The archive is released before the directory holding its index is removed.
    archive.reset();
    fs::remove_all(root);
    return 0;
}
