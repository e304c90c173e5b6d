// The charset a message this system writes declares for text it passes on (digests,
// archive copies, replies): told from the bytes themselves, since the text comes from
// posts and files in any charset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr std::string_view kAsciiCharset = "us-ascii";
inline constexpr std::string_view kUtf8Charset = "utf-8";

// Fed the text in pieces of any size. The charset is:
// - "us-ascii" when every byte is below 0x80;
// - "utf-8" when the bytes are valid UTF-8 (no overlong forms, surrogates or cut sequence);
// - else the one charset the text declares itself in "Content-Type:" lines (the part
//   headers of MIME posts), when they all agree;
// - else the fallback given.
class CharsetScan {
  public:
    void Add(std::string_view bytes);
    bool IsAscii() const { return !eightBit_; }
    std::string Charset(std::string_view fallback) const;

  private:
    void TakeLine();

    bool eightBit_ = false;
    bool validUtf8_ = true;
    int need_ = 0;  // continuation bytes still due
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
    std::string line_;
    bool lineCut_ = false;
    std::string declared_;
    bool disagree_ = false;
};

// The file through the scan, after its first `skip` bytes (a header block); false when it
// cannot be read.
[[nodiscard]] bool ScanFileCharset(std::string_view path, CharsetScan& scan, size_t skip = 0);

// "7bit" for "us-ascii", "8bit" for any other charset.
std::string_view TransferEncodingFor(std::string_view charset);

}  // namespace vorna
