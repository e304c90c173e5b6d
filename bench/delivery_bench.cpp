// Hand-off benchmark: one 4 KB message to 10,000 and then 100,000 members in local mode, as
// forward files of BatchLimit recipients each, through the delivery queue and its workers
// (the message and its journal flushed before the first batch, the forward files flushed
// and journaled a unit at a time), timed from DeliverToSet until the queue is empty. Prints
// wall time and peak memory.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_local_mode.h"
#include "delivery/delivery_queue.h"
#include "delivery/hand_off.h"
#include "intake/mailbox.h"
#include "lists/members.h"
#include "settings/global_settings.h"

namespace {

double ResidentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    using namespace vorna;
    bench::LocalModeDirectory local =
        bench::MakeLocalModeDirectory("From: poster@example.org\r\nSubject: benchmark\r\n");
    std::string dir = local.path;
    std::string message = local.message;
    EditSettings([&](GlobalSettings& s) {
        UseLocalMailRoot(s, dir + "/MailRoot/", "");
        s.queueDirectory = dir + "/queue/";
    });
    StartDeliveryQueue(nullptr, LogIdentity{});
    size_t failures = 0;
    for (int count : {10000, 100000}) {
        MemberSet members;
        for (int i = 0; i < count; ++i)
            members.AddMember("member" + std::to_string(i) + "@example.org", kOrdinaryMember);
        std::printf("%d members loaded: %.1f MB resident\n", count, ResidentMegabytes());
        for (uint32_t limit : {kDefaultBatchLimit, kMaxBatchLimit}) {
            EditSettings([limit](GlobalSettings& s) { s.batchLimit = limit; });
            auto start = std::chrono::steady_clock::now();
            // As a list hands its members over: the address list made for the call.
            DeliveryResult result = DeliverToSet("list-errors@example.org", message,
                                                 members.Addresses(true), 1, LogIdentity{});
            bool drained = WaitForDeliveryQueue(600000);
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
                "DeliverToSet, BatchLimit %u: 4 KB message to %d members in %zu forward files: "
                "%.3f s, peak memory %.1f MB%s\n",
                limit, count, files, seconds, usage.ru_maxrss / 1024.0,
                drained ? "" : " (the queue did not drain)");
            failures += result.failures + (drained ? 0 : 1);
        }
    }
    StopDeliveryQueue();
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
