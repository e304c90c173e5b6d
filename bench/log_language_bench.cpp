// Cost of one log line to the disk target (an append to the open ".$$$" file) and of
// the two language expansions, with the shipped English file.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/log.h"
#include "text/language.h"

namespace {

using Clock = std::chrono::steady_clock;

// The total time since start divided by count gives the average per operation in microseconds.
double MicrosecondsEach(Clock::time_point start, int count) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

}  // namespace

int main() {
    // A fixed name is used, so it is cleared first and lines from an earlier run don't stay in the
    // log.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "vorna-log-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    constexpr int kLines = 200000;
    vorna::LogContextPtr context = vorna::LogContextCreate();
    vorna::SetLogTargets(context.get(), (dir / "VORNA.LOG").string(), 1);
    vorna::LogIdentity identity = vorna::LogIdentityCreate(context.get(), "mylist  ");
    // The per-line time covers only the LogLine calls; the flush that follows is timed on its own.
    auto start = Clock::now();
    for (int i = 0; i < kLines; ++i)
        vorna::LogLine(identity, "Mail from someone@example.org passed on to 1234 recipient(s)");
    std::printf("LogLine to disk: %.2f us per line (%d lines)\n", MicrosecondsEach(start, kLines),
                kLines);
    start = Clock::now();
    vorna::FlushLogFiles();
    std::printf("flush of %d lines into the log file: %.1f ms\n", kLines,
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    vorna::LogShutdown();

    // The build places data/ beside the programs, one level above the benchmarks.
    vorna::SetLanguageDirectory(vorna::GetProgramDirectory() + "/..");
    start = Clock::now();
    vorna::LanguageHandle english = vorna::OpenLanguage(vorna::kLanguageStem, "en");
    // With a count of 1 this is simply the time the load took.
    std::printf("loading VV.EN.lng: %.1f us\n", MicrosecondsEach(start, 1));
    if (!english) return 1;

    constexpr int kExpansions = 1000000;
    // The lengths of all expansions are summed so each result is used; the total is printed with
    // the second figure.
    size_t total = 0;
    start = Clock::now();
    for (int i = 0; i < kExpansions; ++i)
        total +=
            vorna::TextToBufferAN(english, "ListChecker.logmail.sent", "someone@example.org", 42)
                .size();
    std::printf("TextToBufferAN: %.3f us each\n", MicrosecondsEach(start, kExpansions));

    vorna::FileHandle out = vorna::FileCreateNew((dir / "reply.###").string());
    start = Clock::now();
    // Every expansion is appended to the same open file, so it grows by a million copies of the
    // text before the close.
    for (int i = 0; i < kExpansions; ++i)
        (void)vorna::TextToFileAB(english, out, "Commands.subscribe.success", "someone@example.org",
                                  "mylist");
    std::printf("TextToFileAB: %.3f us each (%zu bytes of buffer texts)\n",
                MicrosecondsEach(start, kExpansions), total);
    // The file is closed before its directory is removed.
    out.Close();
    std::filesystem::remove_all(dir);
    return 0;
}
