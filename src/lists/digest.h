// Digests: digest members get each archive period of a list as one message whose body is
// the period's archive file.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

namespace vorna {

struct ListRecord;

// Builds the digest of the archive file (Date, From, To, Subject, MIME headers, the list
// headers, then the file) and hands it to the list's digest members only. Nothing when the
// list has no digest members or is being removed. False when a digest was due but could not
// be built or handed over to everyone (logged). Takes the list's lock. A non-empty
// owedRecord is deleted once nothing is owed any more: by the delivery queue as soon as it
// holds the digest (so a crash in between cannot send it twice), or here when no digest
// was due; it stays when the digest could not be put into the queue, or when the stop came
// while the list's lock was awaited (the next start sends it).
bool SendDigest(ListRecord& list, std::string_view archiveFile, std::string_view owedRecord = {},
                const std::stop_token& stop = {});

// The charset the digest of the archive file declares: what the archived posts hold
// (CharsetScan), else the list's charset setting, else ISO-8859-1.
std::string DigestCharset(const ListRecord& list, std::string_view archiveFile);

}  // namespace vorna
