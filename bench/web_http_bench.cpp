// vorna-web at 100,000 archived messages, as its users meet it: the corpus imported from an
// mbox by "vornactl archive import" (the built program), then 20 clients at once asking for
// month pages, messages, searches and the feed. Prints the import rate, the median and 99th
// percentile of each kind of page, and vorna-web's peak and current resident memory.
// web_http_bench [MESSAGES] [CLIENTS] [keep]   ("keep": the data directory stays, for a look)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_processes.h"
#include "http_load.h"
#include "loopback_port.h"
#include "mail_corpus.h"

namespace {

namespace fs = std::filesystem;
using vorna::bench::FetchOnce;
using vorna::bench::PrintLoad;
using vorna::bench::RunLoad;

// A line of /proc/PID/status in kB ("VmHWM", "VmRSS").
long StatusKilobytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : 100000;
    size_t clients = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 20;
    fs::path programs = fs::canonical("/proc/self/exe").parent_path().parent_path();
    std::random_device device;
    fs::path root = fs::temp_directory_path() / ("vorna-web-bench-" + std::to_string(device()));
    fs::create_directories(root);
    fs::current_path(root);
    std::string vornactl = (programs / "vornactl").string();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"newlist", "bench", "--owner", "owner@example.org"},
          {"set", "bench", "ArcEnabled", "1"},
          {"set", "bench", "WebArchive", "1"}}) {
        args.insert(args.begin(), vornactl);
        if (vorna::bench::Wait(vorna::bench::Spawn(args)) != 0) {
            std::fprintf(stderr, "vornactl %s failed\n", args[1].c_str());
            return 1;
        }
    }
    vorna::bench::MailCorpus corpus;
    if (!vorna::bench::WriteCorpusMbox(corpus, "history.mbox", messages)) return 1;
    std::printf("mbox: %d messages, %.1f MB\n", messages, fs::file_size("history.mbox") / 1e6);
    auto start = std::chrono::steady_clock::now();
    int code = vorna::bench::Wait(vorna::bench::Spawn(
        {vornactl, "archive", "import", "bench", "history.mbox"}, "/dev/null", "import.out", true));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream importOut("import.out");
    std::string said((std::istreambuf_iterator<char>(importOut)), {});
    std::printf("vornactl archive import: exit %d in %.1f s, %.0f messages/s: %s", code, seconds,
                messages / seconds, said.c_str());

    for (const char* slots : {"4", "20"}) {
        uint16_t port = vorna::bench::FreeLoopbackPort();
        std::string listen = "127.0.0.1:" + std::to_string(port);
        pid_t web =
            vorna::bench::Spawn({(programs / "vorna-web").string(), "--listen", listen, "--rate",
                                 "0", "--search-rate", "0", "--searches-at-once", slots},
                                "/dev/null", "web.out", true);
        for (int i = 0; i < 100 && FetchOnce(port, "/") != 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The first visit brings the index up to date; it is not what a visitor waits for.
        (void)FetchOnce(port, "/lists/bench/");

        std::mt19937 random(11);
        std::vector<std::string> months, monthsByDate, pages, searches,
            feed = {"/lists/bench/feed.atom"};
        for (int n = 0; n < 23; ++n) {  // 100,000 messages fill 23 months
            int year = 2025 + n / 12;
            char month[16];
            std::snprintf(month, sizeof month, "%d-%02d", year, n % 12 + 1);
            months.push_back(std::string("/lists/bench/") + month + "/");
            monthsByDate.push_back(std::string("/lists/bench/") + month + "/date");
            for (int k = 0; k < 20; ++k)
                pages.push_back(std::string("/lists/bench/") + month + "/" +
                                std::to_string(1 + random() % 4000));
        }
        for (int i = 0; i < 200; ++i) searches.push_back("/lists/bench/search?q=" + corpus.Word());
        std::printf("== %zu clients, %s searches at once\n", clients, slots);
        PrintLoad("message page", RunLoad(port, pages, clients, 4000));
        PrintLoad("month by thread (~4,300)", RunLoad(port, months, clients, 400));
        PrintLoad("month by date", RunLoad(port, monthsByDate, clients, 400));
        PrintLoad("search (one word)", RunLoad(port, searches, clients, 2000));
        PrintLoad("Atom feed", RunLoad(port, feed, clients, 1000));
        std::printf("vorna-web resident memory: peak %ld MB, now %ld MB\n",
                    StatusKilobytes(web, "VmHWM") / 1024, StatusKilobytes(web, "VmRSS") / 1024);
        kill(web, SIGTERM);
        vorna::bench::Wait(web);
    }
    fs::current_path("/");
    if (argc > 3 && std::string(argv[3]) == "keep")
        std::printf("kept: %s\n", root.c_str());
    else
        fs::remove_all(root);
    return 0;
}
