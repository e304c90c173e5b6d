// RFC 2047 encoded words: reading them out of display names, and writing display names
// and subjects that hold more than plain ASCII so that any reader shows them whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// One encoded word ("=?charset?B|Q?text?="), as UTF-8. Nothing when the text is not an
// encoded word or its charset is not one this reader knows (UTF-8, US-ASCII, ISO-8859-1,
// ISO-8859-15, Windows-1252); the caller then shows the word as it stands. Control bytes
// in the result become blanks: a decoded name must never break a header line.
std::optional<std::string> DecodeEncodedWord(std::string_view word);

// Text that is valid UTF-8 stays as it is; anything else is read as Windows-1252 (the
// old 8-bit files) and turned into UTF-8.
std::string AsUtf8(std::string_view text);

// Appends one code point as UTF-8 (U+FFFD for a value that is none).
void AppendUtf8(uint32_t code, std::string& out);

// One body line of a quoted-printable text decoded: trailing blanks removed, "=XX"
// (hexadecimal, either case) made the byte, any other "=" kept. softBreak tells that the
// line ended in "=", which is removed: the next line continues this one.
std::string DecodeQuotedPrintableLine(std::string_view line, bool& softBreak);

// A base64 body decoded: line ends and blanks passed over, padding or the first character
// outside the alphabet ends it.
std::string DecodeBase64Text(std::string_view text);

// A display name ready for a header: as it is when it is a plain phrase, in double quotes
// (with quoted-pairs) when it holds specials, as UTF-8 encoded words when it holds bytes
// outside printable ASCII. column is where the name starts on its line; encoded words
// are folded so that no line passes 76 octets.
std::string DisplayNameForHeader(std::string_view name, size_t column = 10);

// A Subject value: a printable ASCII subject comes back byte for byte; any other becomes
// UTF-8 encoded words, folded within 76 octets; column is where it starts ("Subject: ").
std::string SubjectForHeader(std::string_view subject, size_t column = 9);

}  // namespace vorna
