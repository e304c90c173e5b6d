// Event files as earlier builds made them: magic "VENT", a process-shared robust mutex and
// condition variable. A process killed while it waited stays counted as a waiter in such a
// file, and every later broadcast on it may wait for ever.
#pragma once

#include <string>

namespace vorna::test {

inline constexpr unsigned kOldEventMagic = 0x56454E54;  // "VENT"

// Writes the file (replacing any). withDeadWaiter: a child process waits on the condition
// variable and is killed with SIGKILL while it waits. False if that could not be done.
bool WriteOldLayoutEventFile(const std::string& path, bool withDeadWaiter);

// The size of such a file.
unsigned long OldLayoutEventFileSize();

}  // namespace vorna::test
