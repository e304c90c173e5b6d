// Signing benchmark: one 4 KB post to 10,000 members in local mode (BatchLimit 50: 200
// forward files), through the delivery queue, with DKIM signing off and then on (an RSA 2048
// and an Ed25519 key side by side), in one run. The signature is made once per message at
// the hand-off, so its cost must not grow with the member count: the difference between the
// two runs is about one signing of the message. Also times the signing stage alone.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_local_mode.h"
#include "crypto/dkim_keys.h"
#include "delivery/delivery_queue.h"
#include "delivery/hand_off.h"
#include "delivery/outgoing_message.h"
#include "lists/members.h"
#include "settings/global_settings.h"

int main() {
    namespace fs = std::filesystem;
    using namespace vorna;
    bench::LocalModeDirectory local = bench::MakeLocalModeDirectory(
        "From: poster@example.org\r\nTo: list@example.org\r\nSubject: benchmark\r\n");
    std::string dir = local.path;
    std::string message = local.message;
    std::vector<DkimKeyEntry> keys = bench::MakeDkimKeys(dir);
    if (keys.empty()) return 1;
    EditSettings([&](GlobalSettings& s) {
        UseLocalMailRoot(s, dir + "/MailRoot/", "");
        s.queueDirectory = dir + "/queue/";
        s.mailDomain = "example.org";
        s.batchLimit = kDefaultBatchLimit;
    });
    StartDeliveryQueue(nullptr, LogIdentity{});
    MemberSet members;
    for (int i = 0; i < 10000; ++i)
        members.AddMember("member" + std::to_string(i) + "@example.org", kOrdinaryMember);
    int failures = 0;
    for (bool signing : {false, true, false, true}) {
        EditSettings(
            [&](GlobalSettings& s) { s.dkimKeys = signing ? keys : std::vector<DkimKeyEntry>(); });
        auto start = std::chrono::steady_clock::now();
        DeliveryResult result = DeliverToSet("list-bounces@example.org", message,
                                             members.Addresses(true), 1, LogIdentity{});
        bool drained = WaitForDeliveryQueue(600000);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t files = 0;
        size_t signedFiles = 0;
        for (const auto& entry : fs::directory_iterator(dir + "/MailRoot/forward")) {
            ++files;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string head(4096, '\0');
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            if (head.find("DKIM-Signature: ") != std::string::npos) ++signedFiles;
            fs::remove(entry.path());
        }
        std::printf("10,000 members, signing %s: %zu forward files (%zu signed), %.3f s\n",
                    signing ? "on (RSA 2048 + Ed25519)" : "off", files, signedFiles, seconds);
        failures += (result.taken && drained && (signing ? signedFiles == files : signedFiles == 0))
                        ? 0
                        : 1;
    }
    StopDeliveryQueue();

    GlobalSettings settings;
    settings.mailDomain = "example.org";
    settings.dkimKeys = keys;
    constexpr int kRounds = 200;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        OutgoingFields out;
        std::string problem;
        if (!CompleteAndSign(settings, message, out, problem) || !out.signed_) ++failures;
    }
    double each =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        kRounds;
    std::printf(
        "The signing stage alone (read the key files, read the message twice, sign with "
        "both keys): %.2f ms a message\n",
        each);
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
