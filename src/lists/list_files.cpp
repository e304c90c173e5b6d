// List file names; see list_files.h.
#include "lists/list_files.h"

#include "platform/conversions.h"

namespace vorna {

std::string ListFileStem(std::string_view listName) {
    // A leading "." or an empty name is never safe, so "." and ".." cannot become stems.
    bool safe = !listName.empty() && listName.front() != '.';
    for (char c : listName) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '_' && c != '.') safe = false;
    }
    if (safe) return ToLowerAscii(listName);
    // Each byte becomes two digits, high half first: "a/b" gives "x-612f62", and an empty name
    // gives "x-".
    static const char kHex[] = "0123456789abcdef";
    std::string stem = "x-";
    for (unsigned char c : listName) {
        stem.push_back(kHex[c >> 4]);
        stem.push_back(kHex[c & 15]);
    }
    return stem;
}

}  // namespace vorna
