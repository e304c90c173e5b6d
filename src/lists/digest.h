// Digests: digest members get each archive period of a list as one message whose body is
// the period's archive file.
#pragma once

#include <string_view>

namespace vorna {

struct ListRecord;

// Builds the digest of the archive file (Date, From, To, Subject, MIME headers, the list
// headers, then the file) and hands it to the list's digest members only. Nothing when the
// list has no digest members or is being removed. False when a digest was due but could not
// be built or handed over to everyone (logged). Takes the list's lock.
bool SendDigest(ListRecord& list, std::string_view archiveFile);

}  // namespace vorna
