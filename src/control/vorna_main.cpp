// The daemon's entry point.
#include <string>
#include <vector>

#include "control/process.h"

// Drops the program name and returns RunVorna's result as the exit code.
int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return vorna::RunVorna(arguments);
}
