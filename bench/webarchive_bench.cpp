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

#include "webarchive/mbox_import.h"
#include "webarchive/web_archive.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultMessages = 100000;
constexpr int kVocabulary = 5000;
constexpr int64_t kStart = 1735689600;  // 2025-01-01
constexpr int64_t kSpacing = 600;       // a message every ten minutes: 100,000 in two years

long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class Generator {
  public:
    Generator() : random_(25) {
        const char* syllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "ta",  "vo",  "zen", "qui",
                                   "bar", "del", "for", "gar", "hel", "jun", "pax", "sol", "tri"};
        std::uniform_int_distribution<int> pick(0, 17);
        std::uniform_int_distribution<int> length(2, 4);
        for (int i = 0; i < kVocabulary; ++i) {
            std::string word;
            for (int n = length(random_); n > 0; --n) word += syllables[pick(random_)];
            words_.push_back(word);
        }
    }

    const std::string& Word() {
        // Zipf-like: a few words are common, most are rare.
        std::uniform_real_distribution<double> u(0, 1);
        size_t index = static_cast<size_t>(std::pow(u(random_), 3) * kVocabulary);
        return words_[std::min(index, words_.size() - 1)];
    }
    std::string Sentence(int words) {
        std::string text;
        for (int i = 0; i < words; ++i) text += (i ? " " : "") + Word();
        return text + ".";
    }
    std::string Paragraphs() {
        std::uniform_int_distribution<int> count(2, 8), length(6, 18);
        std::string text;
        for (int i = count(random_); i > 0; --i) text += Sentence(length(random_)) + "\r\n";
        return text;
    }

    // One message; its Message-ID and subject are remembered for replies.
    std::string Message(int n) {
        std::uniform_int_distribution<int> kind(0, 99);
        std::string id = "m" + std::to_string(n) + "@bench.example.org";
        std::string subject = "About " + Word() + " " + Word();
        std::string threading;
        if (n > 10 && kind(random_) < 35) {
            std::uniform_int_distribution<int> back(1, std::min(n - 1, 200));
            const Sent& parent = sent_[n - back(random_)];
            subject = "Re: " + parent.subject.substr(parent.subject.rfind("Re: ", 0) == 0 ? 4 : 0);
            threading = "In-Reply-To: <" + parent.id + ">\r\nReferences: " + parent.references +
                        " <" + parent.id + ">\r\n";
            sent_.push_back({id, subject,
                             parent.references.size() > 400
                                 ? "<" + parent.id + ">"
                                 : parent.references + " <" + parent.id + ">"});
        } else {
            sent_.push_back({id, subject, ""});
        }
        time_t when = kStart + static_cast<int64_t>(n) * kSpacing;
        char date[64];
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&when));
        std::string head = "From: Member " + std::to_string(n % 900) + " <member" +
                           std::to_string(n % 900) + "@example.org>\r\nTo: bench@example.org\r\n" +
                           "Subject: " + subject + "\r\nDate: " + date + "\r\nMessage-ID: <" + id +
                           ">\r\n" + threading + "MIME-Version: 1.0\r\n";
        std::string body = Paragraphs();
        int k = kind(random_);
        if (k < 55) return head + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + body;
        if (k < 70)
            return head +
                   "Content-Type: text/plain; charset=utf-8\r\n"
                   "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe: " +
                   body;
        if (k < 82)
            return head +
                   "Content-Type: text/plain; charset=utf-8\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" +
                   Base64(body);
        if (k < 94)
            return head +
                   "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
                   "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                   body +
                   "--alt\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><body><p>" +
                   body + "</p><script>x()</script></body></html>\r\n--alt--\r\n";
        return head +
               "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
               "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
               body +
               "--mix\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
               "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               Base64(std::string(2048, static_cast<char>(n))) + "--mix--\r\n";
    }

  private:
    struct Sent {
        std::string id;
        std::string subject;
        std::string references;
    };

    static std::string Base64(const std::string& data) {
        static const char* table =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        size_t line = 0;
        for (size_t i = 0; i < data.size(); i += 3) {
            uint32_t v = static_cast<uint8_t>(data[i]) << 16;
            if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
            if (i + 2 < data.size()) v |= static_cast<uint8_t>(data[i + 2]);
            out += table[(v >> 18) & 63];
            out += table[(v >> 12) & 63];
            out += i + 1 < data.size() ? table[(v >> 6) & 63] : '=';
            out += i + 2 < data.size() ? table[v & 63] : '=';
            if ((line += 4) >= 76) {
                out += "\r\n";
                line = 0;
            }
        }
        return out + "\r\n";
    }

    std::mt19937 random_;
    std::vector<std::string> words_;
    std::vector<Sent> sent_;
};

struct Times {
    std::vector<double> ms;
    void Add(Clock::time_point start) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    void Print(const char* what) {
        std::sort(ms.begin(), ms.end());
        double median = ms[ms.size() / 2];
        double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        std::printf("%-34s %6zu calls  median %8.3f ms  p99 %8.3f ms\n", what, ms.size(), median,
                    p99);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : kDefaultMessages;
    std::random_device device;
    fs::path root = fs::temp_directory_path() / ("vorna-bench-" + std::to_string(device()));
    fs::create_directories(root);
    std::string mbox = (root / "history.mbox").string();
    Generator generator;
    {
        std::ofstream out(mbox, std::ios::binary);
        for (int n = 0; n < messages; ++n) {
            out << "From member@example.org Mon Jan  1 00:00:00 2025\n"
                << generator.Message(n) << "\n";
        }
    }
    std::printf("mbox: %d messages, %.1f MB\n", messages, fs::file_size(mbox) / 1e6);

    vorna::MboxImportReport report;
    auto start = Clock::now();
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
    Times refresh;
    for (int i = 0; i < 20; ++i) {
        auto t = Clock::now();
        if (!archive->Refresh(problem)) std::fprintf(stderr, "%s\n", problem.c_str());
        refresh.Add(t);
    }
    std::vector<vorna::MonthCount> months = archive->Months();
    std::printf("index: %zu months, %.1f MB\n", months.size(),
                fs::file_size(root / "archives/bench/web/index.sqlite") / 1e6);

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
    archive.reset();
    fs::remove_all(root);
    return 0;
}
