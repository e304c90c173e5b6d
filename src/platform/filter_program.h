// Filter programs: a list's (or the administrator's) program that looks at one waiting
// message and answers with its exit code, 0 to accept and anything else to reject.
#pragma once

#include <string_view>

namespace vorna {

// Runs "/bin/sh -c '<program> "$1"'" with the message's path as the separate argument $1
// (never pasted into the command text), waits for it and gives its exit code. An empty
// program, and a program that could not be run (no shell, or the shell's 126 and 127),
// give 0: such a filter accepts. A child killed by a signal gives 128 plus the signal.
int RunFilter(std::string_view program, std::string_view messagePath);

}  // namespace vorna
