// Hand-off benchmark: one 4 KB message to 10,000 members in local mode, as forward files
// of BatchLimit recipients each, through the delivery queue (the message and its journal
// flushed before the first batch, each batch recorded and flushed). Prints wall time and
// peak memory.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "delivery/hand_off.h"
#include "intake/mailbox.h"
#include "lists/members.h"
#include "settings/global_settings.h"

int main() {
    namespace fs = std::filesystem;
    using namespace vorna;
    char pattern[] = "/tmp/vorna-bench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    setenv("VORNA_EVENTS", (dir + "/events").c_str(), 1);
    fs::create_directories(dir + "/MailRoot/forward");
    std::string message = dir + "/message.txt";
    {
        std::ofstream out(message, std::ios::binary);
        out << "From: poster@example.org\r\nSubject: benchmark\r\n\r\n";
        std::string line(78, 'x');
        for (int i = 0; i < 50; ++i) out << line << "\r\n";
    }
    MemberSet members;
    for (int i = 0; i < 10000; ++i)
        members.AddMember("member" + std::to_string(i) + "@example.org", kOrdinaryMember);
    EditSettings([&](GlobalSettings& s) {
        UseLocalMailRoot(s, dir + "/MailRoot/", "");
        s.queueDirectory = dir + "/queue/";
    });
    size_t failures = 0;
    for (uint32_t limit : {kDefaultBatchLimit, kMaxBatchLimit}) {
        EditSettings([limit](GlobalSettings& s) { s.batchLimit = limit; });
        auto start = std::chrono::steady_clock::now();
        DeliveryResult result = DeliverToSet("list-errors@example.org", message,
                                             members.Addresses(true), 1, LogIdentity{});
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(dir + "/MailRoot/forward")) {
            ++files;
            fs::remove(entry.path());
        }
        std::printf(
            "DeliverToSet, BatchLimit %u: 4 KB message to %zu members in %zu forward files: %.3f "
            "s, "
            "peak memory %.1f MB\n",
            limit, result.delivered, files, seconds, usage.ru_maxrss / 1024.0);
        failures += result.failures;
    }
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
