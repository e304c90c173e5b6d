// Filter programs: a list's (or the administrator's) program that looks at one waiting
// message and answers with its exit code, 0 to accept and anything else to reject.
#pragma once

#include <string>
#include <string_view>

namespace vorna {

// A filter that has not answered by then is stopped: a hung filter must not hold its list
// (or the command mail) for ever.
inline constexpr int kFilterTimeLimitMs = 60 * 1000;

struct FilterOutcome {
    enum class Verdict { kAccepted, kRejected, kUndecided };
    Verdict verdict = Verdict::kAccepted;
    int exitCode = 0;
    // For kUndecided: why ("timed out after 60 s", "killed by signal 9"); the message
    // then stays where it is and is filtered again at the next check.
    std::string problem;
};

// Runs "/bin/sh -c '<program> "$1"'" with the message's path as the separate argument $1
// (never pasted into the command text) in a process group of its own, and waits at most
// timeLimitMs for it. Exit code 0 accepts, any other rejects. An empty program, and a
// program that could not be run (no shell, or the shell's 126 and 127), accept. A filter
// killed by a signal, or stopped at the time limit (with its whole group), decides
// nothing.
[[nodiscard]] FilterOutcome RunFilter(std::string_view program, std::string_view messagePath,
                                      int timeLimitMs = kFilterTimeLimitMs);

}  // namespace vorna
