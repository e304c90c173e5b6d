// Confirmation codes: HMAC-MD5 of the time, the list and the address under the key, and the
// key file that is made once, kept private and read back.
#include "commands/confirmation_code.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "transport/encodings.h"

namespace vorna {
namespace {

std::string HmacMd5Hex(std::string_view text, std::string_view key) {
    uint8_t digest[kDigestSize];
    HMACMD5(text, key, digest);
    return DigestToHex(digest);
}

TEST(ConfirmationCode, IsHmacMd5OfTheTimeTheListAndTheAddressUnderTheKey) {
    ConfirmationKey key(std::string(16, '\x0b'), HmacMd5Hex);
    EXPECT_EQ(key.Code("2026-12-12 10:00:00", "Tech", "a@example.org"),
              HmacMd5Hex("2026-12-12 10:00:00\ntech\na@example.org", std::string(16, '\x0b')));
}

// The same address asked for in the same second gets another code on another list, so a
// code mailed for one list confirms nothing on another.
TEST(ConfirmationCode, DiffersByList) {
    ConfirmationKey key(std::string(32, 'k'), HmacMd5Hex);
    const char* stamp = "2026-12-12 10:00:00";
    std::string tech = key.Code(stamp, "tech", "a@example.org");
    EXPECT_NE(tech, key.Code(stamp, "news", "a@example.org"));
    EXPECT_EQ(tech, key.Code(stamp, "TECH", "a@example.org"));  // list names ignore case
    // The parts cannot slide into each other.
    EXPECT_NE(key.Code(stamp, "ab", "c@x"), key.Code(stamp, "a", "bc@x"));
}

unsigned Mode(const std::string& path) {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

TEST(ConfirmationKey, IsMadeOncePrivateAndReadBack) {
    test::TempDir dir;
    std::string reason;
    std::optional<ConfirmationKey> first =
        ConfirmationKey::LoadOrCreate(dir.Path(), HmacMd5Hex, reason);
    ASSERT_TRUE(first) << reason;
    std::string file = dir / kConfirmationKeyFile;
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(test::ReadFile(file).size(), kConfirmationKeyBytes);
    std::string code = first->Code("2026-12-12 10:00:00", "l", "a@example.org");
    ASSERT_EQ(code.size(), 32u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(code, first->Code("2026-12-12 10:00:01", "l", "a@example.org"));
    EXPECT_NE(code, first->Code("2026-12-12 10:00:00", "l", "b@example.org"));

    // A restart reads the same key; a key file others could read is made private.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    std::optional<ConfirmationKey> again =
        ConfirmationKey::LoadOrCreate(dir.Path(), HmacMd5Hex, reason);
    ASSERT_TRUE(again) << reason;
    EXPECT_EQ(again->Code("2026-12-12 10:00:00", "l", "a@example.org"), code);
    EXPECT_EQ(Mode(file), 0600u);

    // Another installation has another key.
    test::TempDir other;
    std::optional<ConfirmationKey> foreign =
        ConfirmationKey::LoadOrCreate(other.Path(), HmacMd5Hex, reason);
    ASSERT_TRUE(foreign);
    EXPECT_NE(foreign->Code("2026-12-12 10:00:00", "l", "a@example.org"), code);
}

TEST(ConfirmationKey, AShortOrUnreadableKeyIsRefused) {
    test::TempDir dir;
    test::WriteFile(dir / kConfirmationKeyFile, "12345678");
    std::string reason;
    EXPECT_FALSE(ConfirmationKey::LoadOrCreate(dir.Path(), HmacMd5Hex, reason));
    EXPECT_NE(reason.find("fewer than 16 bytes"), std::string::npos) << reason;
    reason.clear();
    EXPECT_FALSE(ConfirmationKey::LoadOrCreate(dir / "missing-directory", HmacMd5Hex, reason));
    EXPECT_FALSE(reason.empty());
}

}  // namespace
}  // namespace vorna
