// For the platform modules that keep files in the events directory: every file there is
// reached through the checked directory and never through a symbolic link.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace vorna {

// The checked events directory (see CheckEventsDirectory), opened without following a
// symbolic link in its last component. Closed with the reason in problem when refused;
// closed with problem empty when it is missing and create is not set.
UniqueFd OpenEventsDirectory(bool create, std::string& problem);

enum class EventsFileKind { kRegular, kFifo };

// Opens a file in the events directory without following a symbolic link. With create,
// a missing regular file is made exclusively with mode 0600. An existing file must be of
// the kind, this user's own and not writable by group or others; otherwise it is closed
// and problem says why (empty, with errno ENOENT, when it is missing). flags are open(2)
// access flags (O_CLOEXEC and O_NOFOLLOW are added).
UniqueFd OpenEventsFile(int directory, const std::string& name, int flags, bool create,
                        EventsFileKind kind, std::string& problem);

// The checks of OpenEventsFile on an open descriptor; name is for the reason.
[[nodiscard]] bool CheckEventsFile(int fd, const std::string& name, EventsFileKind kind,
                                   std::string& problem);

}  // namespace vorna
