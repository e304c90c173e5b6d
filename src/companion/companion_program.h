// The command line of vorna-companion: "deliver ACCOUNT [-f SENDER]" stores one message
// from standard input, "run" is the sending daemon.
#pragma once

namespace vorna {

// The process's exit code.
int CompanionMain(int argc, char** argv);

}  // namespace vorna
