// Language files: every text meant for a person is looked up by a dotted message key
// ("Commands.reply.Subject") in the file "VV.<CODE>.lng" of a language, and expanded with
// up to two strings ("%a", "%b") and a number ("%1").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

class FileHandle;

inline constexpr size_t kLanguageCodeLimit = 32;
inline constexpr size_t kLanguageLineLimit = 1024;
inline constexpr size_t kMessageKeyComponentLimit = 63;
// A language file is read up to this size; the rest is ignored.
inline constexpr size_t kLanguageFileByteLimit = 4 * 1024 * 1024;
// The default for buffer expansions: a buffer of 1024 characters with its terminator.
inline constexpr size_t kTextBufferLimit = 1023;
inline constexpr const char* kLanguageStem = "VV";

class Language;  // a loaded language: its code and its message tree
// Shared by everybody who opened the same code; the tree goes with the last handle.
// A null handle is a language without texts: every lookup through it fails.
using LanguageHandle = std::shared_ptr<const Language>;

// A code may become part of a file name: 1 to 32 letters, digits, "-" or "_".
bool IsSafeLanguageCode(std::string_view code);

// The code whose file stands in for languages without a file of their own ("EN" at
// start). An unsafe code is refused (false) and the earlier one stays, so every code
// this module hands out is safe to use in a file name.
[[nodiscard]] bool SetDefaultLanguage(std::string_view code);
std::string DefaultLanguage();

// Where language files are looked for. Empty (the start): the program's directory, then
// the installed share directory. Tests name a directory of their own.
void SetLanguageDirectory(std::string_view directory);

// The language of code (cut to 32 characters, letter case ignored), loading its file on
// first use; a code without a file of its own (or an unsafe one) gets the default
// language's file. Null when no file defines any key. Stem: kLanguageStem.
LanguageHandle OpenLanguage(std::string_view stem, std::string_view code);
// Whether code has a language file of its own (else OpenLanguage gives the default's).
bool LanguageInstalled(std::string_view stem, std::string_view code);
// Drops the caller's reference; the handle becomes null.
void CloseLanguage(LanguageHandle& handle);
// The upper-case code the handle was opened under; the default code for a null handle.
std::string LanguageCodeOf(const LanguageHandle& handle);

// The text of a key, also when it is empty; nothing when the key is not defined.
std::optional<std::string_view> FindText(const LanguageHandle& handle, std::string_view key);

// Expansion into a buffer of at most limit characters: the first "%b", then the first
// "%a", then the first "%1" is replaced. A missing key gives a followed by b.
std::string TextToBuffer(const LanguageHandle& handle, std::string_view key,
                         size_t limit = kTextBufferLimit);
std::string TextToBufferA(const LanguageHandle& handle, std::string_view key, std::string_view a,
                          size_t limit = kTextBufferLimit);
std::string TextToBufferAB(const LanguageHandle& handle, std::string_view key, std::string_view a,
                           std::string_view b, size_t limit = kTextBufferLimit);
std::string TextToBufferN(const LanguageHandle& handle, std::string_view key, uint32_t n,
                          size_t limit = kTextBufferLimit);
std::string TextToBufferAN(const LanguageHandle& handle, std::string_view key, std::string_view a,
                           uint32_t n, size_t limit = kTextBufferLimit);
std::string TextToBufferABN(const LanguageHandle& handle, std::string_view key, std::string_view a,
                            std::string_view b, uint32_t n, size_t limit = kTextBufferLimit);

// Expansion into an open file: every "%a", "%b" and "%1" is replaced in one pass; a
// missing key writes nothing. False when a write failed.
bool TextToFile(const LanguageHandle& handle, FileHandle& file, std::string_view key);
bool TextToFileA(const LanguageHandle& handle, FileHandle& file, std::string_view key,
                 std::string_view a);
bool TextToFileAB(const LanguageHandle& handle, FileHandle& file, std::string_view key,
                  std::string_view a, std::string_view b);
bool TextToFileN(const LanguageHandle& handle, FileHandle& file, std::string_view key, uint32_t n);
bool TextToFileAN(const LanguageHandle& handle, FileHandle& file, std::string_view key,
                  std::string_view a, uint32_t n);

// The file expansion into a string (for texts that end up inside a header line).
std::string TextToString(const LanguageHandle& handle, std::string_view key,
                         std::string_view a = {}, std::string_view b = {}, uint32_t n = 0);

// Reads the content of a language file into a language of that code without registering
// it; null when it defines no key. For tests and the fuzz target.
LanguageHandle ParseLanguage(std::string_view code, std::string_view content);

}  // namespace vorna
