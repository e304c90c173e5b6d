// The command line of vorna-companion: "deliver ACCOUNT [-f SENDER]" stores one message
// from standard input, "run" is the sending daemon.
#pragma once

namespace vorna {

// Held by "run" in the data directory for its lifetime: one sending side per directory.
inline constexpr const char* kCompanionLockFile = "vorna-companion.lock";

// The process's exit code.
int CompanionMain(int argc, char** argv);

}  // namespace vorna
