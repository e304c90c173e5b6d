// Member lines; see member_import.h. Present members and the file's own addresses are
// looked up in hashed sets, so a file of many thousand lines reads in linear time.
#include "lists/member_import.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/conversions.h"
#include "text/address_check.h"

namespace vorna {

namespace {

constexpr size_t kShownLine = 80;
// The letters are compared after UpperAscii, so lower case is accepted too; "-" is one of the
// letters.
constexpr std::string_view kFlagLetters = "RWDMXP-";

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string Shown(std::string_view line) {
    std::string shown;
    for (char c : line.substr(0, kShownLine))
        shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    if (line.size() > kShownLine) shown += "...";
    return shown;
}

// Splits a line into its address and its flag letters; false with the reason when it is
// neither "address [LETTERS]" nor "Name <address> [LETTERS]".
bool SplitLine(std::string_view line, std::string_view& address, std::string_view& letters,
               std::string& why) {
    size_t open = line.find('<');
    if (open != std::string_view::npos) {
        size_t close = line.find('>', open);
        if (close == std::string_view::npos) {
            why = "a \"<\" without its \">\"";
            return false;
        }
        address = Trimmed(line.substr(open + 1, close - open - 1));
        letters = Trimmed(line.substr(close + 1));
    } else {
        // In the plain form, the address runs to the first blank and the trimmed rest is the
        // letters; with no blank there are no letters.
        size_t blank = line.find_first_of(" \t");
        address = line.substr(0, blank);
        letters =
            blank == std::string_view::npos ? std::string_view() : Trimmed(line.substr(blank));
    }
    // A blank left inside the letters means a further word, which is refused.
    if (letters.find_first_of(" \t") != std::string_view::npos) {
        why = "more than an address and its flags";
        return false;
    }
    for (char c : letters) {
        if (kFlagLetters.find(UpperAscii(c)) == std::string_view::npos) {
            why = "unknown flag letters \"" + Shown(letters) + "\" (R, W, D, M, X, P or -)";
            return false;
        }
    }
    return true;
}

}  // namespace

MemberImport ReadMemberLines(std::string_view text, const MemberSet& present) {
    MemberImport result;
    std::unordered_set<std::string> members;
    for (const std::string& address : present.Addresses(false))
        members.insert(ToLowerAscii(address));
    std::unordered_map<std::string, size_t> seen;  // folded address -> its first line
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Blank and comment lines are counted too, so the numbers reported are the file's own line
        // numbers.
        ++number;
        std::string_view line = Trimmed(raw);
        if (line.empty() || line.front() == '#') continue;
        std::string_view address, letters;
        std::string why;
        if (!SplitLine(line, address, letters, why)) {
            result.refused.push_back({number, Shown(line), why});
            continue;
        }
        if (address.size() >= kMemberAddressLimit || !IsAcceptableAddress(address)) {
            result.refused.push_back({number, Shown(line), "not a plain address"});
            continue;
        }
        std::string folded = ToLowerAscii(address);
        // A repeat is refused and names the line of the first occurrence, which still counts.
        if (auto first = seen.find(folded); first != seen.end()) {
            result.refused.push_back(
                {number, Shown(line), "given before, on line " + std::to_string(first->second)});
            continue;
        }
        seen.emplace(folded, number);
        // An address already on the list goes to present, and the flag letters on its line are
        // ignored.
        if (members.contains(folded)) {
            result.present.emplace_back(address);
            continue;
        }
        std::string stored = "(" + std::string(letters) + ")" + std::string(address);
        result.added.push_back(ParseMemberEntry(letters.empty() ? address : stored));
    }
    return result;
}

std::string MemberLine(const Member& member) {
    std::string letters = FlagLetters(member.flags);
    // The address and its letters are joined by one space, the plain form that SplitLine reads
    // back.
    return letters.empty() ? member.address : member.address + " " + letters;
}

}  // namespace vorna
