// The events directory holds the named events, the daemon's "vorna.pid" and the log FIFO
// "TransLog". Whoever can write there can stop or reload the daemon, or plant a symlink
// that makes it write elsewhere, so it must be private to the user the programs run as.
#pragma once

#include <string>

namespace vorna {

// $VORNA_EVENTS when set; else "vorna" in $XDG_RUNTIME_DIR when that is set; else
// "events" in the current directory, which is the data directory of every program.
std::string EventsDirectory();

// Creates the events directory (mode 0700) when it is missing and create is set, and
// checks that it is a directory of this user's that no other user may write to (not a
// symbolic link). False with the reason when it is refused or cannot be made; a missing
// directory is no fault when create is not set.
[[nodiscard]] bool CheckEventsDirectory(bool create, std::string& problem);

}  // namespace vorna
