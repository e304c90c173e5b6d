// One 4 KB post through ProcessListMailbox to a list of 10,000 members in local mode:
// the header rewriting, the working copy and every forward file. Prints the wall time of
// each run and the peak resident memory of the process.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "delivery/hand_off.h"
#include "intake/mailbox.h"
#include "lists/distribution.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "platform/files.h"
#include "settings/global_settings.h"
#include "text/language.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMembers = 10000;
// The post grows by whole lines only up to this size, so it ends up at most 4096 bytes and within
// one line of it.
constexpr size_t kPostBytes = 4096;
constexpr int kRuns = 5;

std::string Post() {
    std::string post =
        "Return-Path: <member17@example.org>\r\n"
        "Received: from mx.example.org by list.example.org\r\n"
        "\tfor <bench@example.org>; Thu, 10 Dec 2026 20:45:07 +0100\r\n"
        "From: Member Seventeen <member17@example.org>\r\n"
        "To: bench@example.org\r\n"
        "Subject: Re: the benchmark\r\n"
        "Message-ID: <bench@example.org>\r\n"
        "Disposition-Notification-To: member17@example.org\r\n"
        "\r\n";
    const std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
    while (post.size() + line.size() <= kPostBytes) post += line;
    return post;
}

// ru_maxrss is the peak for the whole process so far, in kilobytes on Linux, so the final figure
// spans all runs together; main divides by 1024 to print MB.
long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    std::random_device random;
    fs::path root = fs::temp_directory_path() / ("vorna-bench-" + std::to_string(random()));
    fs::create_directories(root / "work");
    fs::create_directories(root / "MailRoot" / "bench");
    fs::create_directories(root / "MailRoot" / "forward");
    setenv("VORNA_EVENTS", (root / "events").c_str(), 1);
    // Running from work/ inside root keeps anything written relative to the current directory
    // under root, so the remove_all at the end takes it away too.
    fs::current_path(root / "work");
    // The language files are looked for one level above the directory of the benchmark program.
    vorna::SetLanguageDirectory(vorna::GetProgramDirectory() + "/..");

    vorna::LanguageHandle english = vorna::OpenLanguage(vorna::kLanguageStem, "en");
    vorna::EditSettings([&](vorna::GlobalSettings& s) {
        s.adminAddress = "vorna@example.org";
        s.adminLanguageHandle = english;
        s.defaultLanguageHandle = english;
        s.mailDomain = "example.org";
        s.logDetail = 1;
        vorna::UseLocalMailRoot(s, (root / "MailRoot").string() + "/", "");
    });

    vorna::ListRecord list;
    list.name = "bench";
    list.address = "bench@example.org";
    list.abbreviation = "bench";
    list.language = english;
    list.errorsAddress = "bench-errors@example.org";
    list.add2369Headers = true;
    // The mailbox name matches the MailRoot/bench directory made above, where each run stores
    // POST.MSG.
    list.mailbox = vorna::OpenMailbox("bench");
    for (int i = 0; i < kMembers; ++i)
        list.members->AddMember("member" + std::to_string(i) + "@example.org",
                                vorna::kOrdinaryMember);
    // memberCount is set by hand to match the members added in the loop above.
    list.memberCount = kMembers;
    list.owners->AddMember("owner@example.org", vorna::kOrdinaryMember);

    const std::string post = Post();
    std::printf("distribution: %zu-byte post to %d members, batches of %u\n", post.size(), kMembers,
                vorna::BatchLimit());
    for (int run = 0; run < kRuns; ++run) {
        {
            // A new POST.MSG is written before each run; the block closes the handle before
            // ProcessListMailbox runs, and a failure ends the program with 1, leaving root in
            // place.
            vorna::FileHandle stored =
                vorna::FileCreateNew((root / "MailRoot" / "bench" / "POST.MSG").string());
            if (!stored || !stored.WriteString(post)) return 1;
        }
        // Only ProcessListMailbox is timed; writing the post and counting the files stay outside.
        auto start = std::chrono::steady_clock::now();
        vorna::ProcessListMailbox(list);
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();

        size_t files = 0;
        uintmax_t bytes = 0;
        // Counting and removing the forward files after each run keeps every run's count and bytes
        // to its own output.
        for (const auto& entry : fs::directory_iterator(root / "MailRoot" / "forward")) {
            ++files;
            bytes += entry.file_size();
            fs::remove(entry.path());
        }
        std::printf("run %d: %.1f ms wall, %zu forward files, %ju bytes\n", run + 1, ms, files,
                    bytes);
    }
    std::printf("peak memory: %.1f MB\n", PeakKilobytes() / 1024.0);
    // The current directory is moved out of root before root is removed.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);
    return 0;
}
