// One-click unsubscribe benchmark: one 4 KB post to 10,000 members in local mode, each
// member's copy with its own List-Unsubscribe link (a keyed token) and List-Unsubscribe-Post,
// signed per recipient over a body hashed once: through the delivery queue with signing
// off, with an RSA 2048 key, an Ed25519 key, and both; then the per-recipient stages alone
// (making the token, signing one recipient's header).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_local_mode.h"
#include "crypto/dkim_keys.h"
#include "crypto/unsubscribe_token.h"
#include "delivery/delivery_queue.h"
#include "delivery/hand_off.h"
#include "delivery/outgoing_message.h"
#include "settings/global_settings.h"

int main() {
    namespace fs = std::filesystem;
    using namespace vorna;
    // kMembers is also the divisor for the per-member times printed below.
    constexpr size_t kMembers = 10000;
    // A fixed key for the unsubscribe tokens, so the tokens are the same on every run.
    const std::string secret(64, 'k');
    bench::LocalModeDirectory local = bench::MakeLocalModeDirectory(
        "From: poster@example.org\r\nTo: list@example.org\r\nSubject: benchmark\r\n");
    std::string dir = local.path;
    // Exactly two keys are expected, RSA first and Ed25519 second, as the labels below assume; any
    // other count exits with 1.
    std::vector<DkimKeyEntry> both = bench::MakeDkimKeys(dir);
    if (both.size() != 2) return 1;
    std::vector<DkimKeyEntry> rsa{both[0]};
    std::vector<DkimKeyEntry> ed{both[1]};
    // The settings are fixed before the delivery queue starts; each pass later changes only
    // dkimKeys.
    EditSettings([&](GlobalSettings& s) {
        UseLocalMailRoot(s, dir + "/MailRoot/", "");
        s.queueDirectory = dir + "/queue/";
        s.mailDomain = "example.org";
        s.batchLimit = kDefaultBatchLimit;
    });
    std::vector<std::string> members;
    for (size_t i = 0; i < kMembers; ++i)
        members.push_back("member" + std::to_string(i) + "@example.org");

    auto start = std::chrono::steady_clock::now();
    PersonalFields personal;
    // The link holds kPersonalMark where each member's value goes. values is filled in member
    // order, so values[i] belongs to members[i].
    personal.fields = {"List-Unsubscribe: <https://lists.example.org/vorna/unsubscribe/" +
                           std::string(kPersonalMark) +
                           ">, <mailto:lists@example.org?body=unsubscribe%20list>",
                       "List-Unsubscribe-Post: List-Unsubscribe=One-Click"};
    for (const std::string& m : members)
        personal.values.push_back(MakeUnsubscribeToken(secret, "list", m));
    // Total microseconds divided by 10,000 gives the cost of one token.
    double tokens =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        kMembers;
    std::printf("Making the tokens: %.2f us a member\n", tokens);

    StartDeliveryQueue(nullptr, LogIdentity{});
    int failures = 0;
    // Four passes over the same 10,000 members: unsigned, each key alone, then both keys.
    for (auto [label, keys] :
         {std::pair{"off", std::vector<DkimKeyEntry>()}, std::pair{"RSA 2048", rsa},
          std::pair{"Ed25519", ed}, std::pair{"RSA 2048 + Ed25519", both}}) {
        EditSettings([&](GlobalSettings& s) { s.dkimKeys = keys; });
        start = std::chrono::steady_clock::now();
        DeliveryResult result = DeliverToEnvelopes("list-bounces@example.org", local.message,
                                                   members, {}, 1, LogIdentity{}, {}, personal);
        bool drained = WaitForDeliveryQueue(600000);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t files = 0;
        uintmax_t bytes = 0;
        // Each pass counts its forward files and removes them, so the next pass counts only its
        // own output.
        for (const auto& entry : fs::directory_iterator(dir + "/MailRoot/forward")) {
            ++files;
            bytes += entry.file_size();
            fs::remove(entry.path());
        }
        std::printf(
            "10,000 members, signing %s: %zu forward files, %.1f MB on disk, %.3f s "
            "(%.1f us a member)\n",
            label, files, static_cast<double>(bytes) / 1e6, seconds, seconds * 1e6 / kMembers);
        // A pass fails unless the hand-off was taken, the queue drained within the wait, and at
        // least one forward file appeared.
        failures += result.taken && drained && files > 0 ? 0 : 1;
    }
    StopDeliveryQueue();

    // One recipient's header alone, with both keys.
    GlobalSettings settings;
    settings.mailDomain = "example.org";
    for (auto [label, keys] : {std::pair{"RSA 2048", rsa}, std::pair{"Ed25519", ed}}) {
        settings.dkimKeys = keys;
        PersonalSigner signer;
        std::string problem;
        // Prepare runs once per key set and Sign once per recipient; if Prepare fails or the
        // signer reports it will not sign, the program exits with 1.
        if (!signer.Prepare(settings, local.message, problem) || !signer.Signs()) return 1;
        // 2000 rounds use values[0] to values[1999], all within the 10,000 tokens.
        constexpr int kRounds = 2000;
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            std::string block = PersonalBlock(personal.fields, personal.values[i]);
            // An empty signature counts as a failure, but the round still counts toward the
            // timing.
            if (signer.Sign(block, problem).empty()) ++failures;
        }
        double each =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count() /
            kRounds;
        std::printf("Signing one recipient's header with %s: %.1f us\n", label, each);
    }
    fs::remove_all(dir);
    // Any failed pass or signing round gives exit status 1.
    return failures == 0 ? 0 : 1;
}
