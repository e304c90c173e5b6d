// Whether a child process has gone to sleep in a futex wait (a named event's Wait), read
// from /proc, so that a test kills or wakes it at that point without a fixed sleep.
#pragma once

#include <chrono>

namespace vorna::test {

// Polls until some thread of the process sleeps in a futex wait (where the kernel does not
// show that: until every thread of it sleeps). False when the time runs out.
bool WaitUntilAsleep(int pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vorna::test
