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

// The daemon writes where its events are ("vorna.events" in its data directory), so that
// vornactl run there without VORNA_EVENTS (a shell beside a systemd unit) still reaches it.
inline constexpr const char* kEventsRecordFile = "vorna.events";
// Writes the absolute path of EventsDirectory() into the data directory's record.
[[nodiscard]] bool RecordEventsDirectory(const std::string& dataDirectory);
// When VORNA_EVENTS is not set and the data directory holds a record of an absolute path,
// this process uses that directory from now on. True when it does.
bool AdoptRecordedEventsDirectory(const std::string& dataDirectory);

}  // namespace vorna
