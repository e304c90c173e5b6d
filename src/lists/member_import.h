// Member lists as text, one member a line, for moving a list in and out in bulk: an
// address, then optionally its flag letters ("user@example.org RD"). "Name <address>"
// is read too, so an export of most list managers can be read as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lists/members.h"

namespace vorna {

struct RefusedLine {
    size_t line = 0;   // counted from 1
    std::string text;  // as shown: cut short, control characters replaced
    std::string why;
};

struct MemberImport {
    std::vector<Member> added;         // in the file's order
    std::vector<std::string> present;  // members already, left as they are
    std::vector<RefusedLine> refused;
};

// Reads the text against the list's present members. Blank lines and lines starting
// with "#" are skipped; an address given twice counts once (its later lines are refused).
MemberImport ReadMemberLines(std::string_view text, const MemberSet& present);

// One member as a line ReadMemberLines reads back with the same flags.
std::string MemberLine(const Member& member);

}  // namespace vorna
