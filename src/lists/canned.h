// Canned messages: text files with substitution codes (%A %D %H %L %S %X %%), copied into
// notices and replies, and the small notices built on them and sent to members and owners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "text/language.h"

namespace vorna {

struct ListRecord;
class MemberSet;

// A canned file is read up to this size; the rest is ignored.
inline constexpr size_t kCannedFileByteLimit = 4 * 1024 * 1024;

// The file actually read for a configured name: its first "%L" replaced by the code of the
// language, else by the default language's code. A relative name is looked for in the
// current directory, then beside the program, then in the installed share directory.
// Empty when none exists.
std::string FindCannedFile(std::string_view fileName, const LanguageHandle& language);

// Writes the canned file with its codes replaced: %A the administrator's address, %D the
// mail domain, %H the list's confirmation time in hours, %L the list name, %S and %X the two
// texts, %% one "%"; any other "%" stays with the character after it. A Ctrl-Z ends the
// file. False when no file was found ("Missing message file " is logged). writeFailed (when
// given) is set when a write to the output failed.
bool CopyCannedFile(FileHandle& output, ListRecord& list, const LanguageHandle& language,
                    std::string_view fileName, std::string_view textS, std::string_view textX,
                    bool* writeFailed = nullptr);

// A new ".###" file in the current directory with Date, From, To (when there are
// recipients), "Auto-Submitted: auto-replied" and "X-Loop:" the sender, then the canned
// file; handed to every recipient with the sender as the envelope sender, then deleted.
// True when every recipient was reached; what failed is logged. A note (when given) follows
// the canned file after an empty line.
bool SendCannedMessage(std::string_view sender, const std::vector<std::string>& recipients,
                       ListRecord& list, const LanguageHandle& language, std::string_view fileName,
                       std::string_view textS, std::string_view textX, std::string_view note = {});
// The same to one address.
void SendCannedTo(std::string_view sender, std::string_view recipient, ListRecord& list,
                  const LanguageHandle& language, std::string_view fileName, std::string_view textS,
                  std::string_view textX);
// From the list's address to one address, with the null envelope sender; X is empty.
void SendListNotice(std::string_view recipient, ListRecord& list, std::string_view fileName,
                    const LanguageHandle& language, std::string_view textS);
// From the list's address to one address, with the null envelope sender, in the list's
// language: the Subject is the text of key + ".Subject", the body the text of key, both
// expanded with a, b and n. True when it was handed over.
bool SendListTextNotice(std::string_view recipient, ListRecord& list, std::string_view key,
                        std::string_view a, std::string_view b, uint32_t n);
// The same from any address to any recipients with any envelope sender, with more text
// (taken as it is) after the key's.
bool SendListText(std::string_view from, std::string_view envelope,
                  const std::vector<std::string>& recipients, ListRecord& list,
                  std::string_view key, std::string_view a, std::string_view b, uint32_t n,
                  std::string_view more);
// From the administrator's address to the owners, in the list's language; S and X are both
// the address the notice is about.
void NotifyOwners(MemberSet& owners, ListRecord& list, std::string_view fileName,
                  std::string_view address);

}  // namespace vorna
