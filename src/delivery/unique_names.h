// Unique file names: eight characters from a process-wide counter over 0-9 and A-Z,
// "00000000" first, plus an extension.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

namespace vorna {

// Takes the counter's value and steps it, under one lock.
std::string NextUniqueStem();
// Restarts the counter at "00000000" (tests).
void ResetUniqueNames();

// directory + stem + extension for the first counter value whose file does not exist.
// The directory is given with its trailing separator; the name comes with the directory as
// PosixPath gives it.
std::string UniqueFileName(std::string_view directory, std::string_view extension);
// Creates a new file under the first free unique name; path receives its name.
FileHandle CreateUniqueFile(std::string_view directory, std::string_view extension,
                            std::string& path);

}  // namespace vorna
