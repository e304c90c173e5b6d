// One-click unsubscribe tokens: a token reads back as its list and member with the secret
// that made it; an altered character, another secret or a token spliced from two others
// names nobody.
#include "crypto/unsubscribe_token.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherSecret = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(UnsubscribeToken, ReadsBackAsItsListAndMemberInUrlSafeCharacters) {
    for (std::string_view address :
         {"alice@example.org", "Bob.O'Neil+lists@Sub.Example.COM", "x@y", "a\"b c\"@example.org"}) {
        std::string token = MakeUnsubscribeToken(kSecret, "Demo-List", address);
        ASSERT_FALSE(token.empty()) << address;
        EXPECT_EQ(token.find_first_not_of(kUrlSafe), std::string::npos) << token;
        UnsubscribeTokenCheck check = UnsubscribeTokenCheck::kMalformed;
        std::optional<UnsubscribeToken> read = ReadUnsubscribeToken(kSecret, token, &check);
        ASSERT_TRUE(read) << address;
        EXPECT_EQ(check, UnsubscribeTokenCheck::kGood);
        EXPECT_EQ(read->list, "Demo-List");
        EXPECT_EQ(read->address, address);
    }
    // The same member of another list has another token.
    EXPECT_NE(MakeUnsubscribeToken(kSecret, "demo", "alice@example.org"),
              MakeUnsubscribeToken(kSecret, "other", "alice@example.org"));
}

TEST(UnsubscribeToken, EveryAlteredCharacterIsRefused) {
    std::string token = MakeUnsubscribeToken(kSecret, "demo", "alice@example.org");
    for (size_t i = 0; i < token.size(); ++i) {
        for (char c : kUrlSafe) {
            if (c == token[i]) continue;
            std::string changed = token;
            changed[i] = c;
            std::optional<UnsubscribeToken> read = ReadUnsubscribeToken(kSecret, changed);
            EXPECT_FALSE(read) << "position " << i << " as " << c << " reads as "
                               << (read ? read->list + " " + read->address : "");
        }
    }
    // Cut, lengthened, padded or with characters outside the alphabet.
    for (std::string bad :
         {token.substr(1), token.substr(0, token.size() - 1), token + "A", token + "=",
          "+" + token.substr(1), token.substr(0, 5) + "/" + token.substr(6), std::string(),
          std::string("AAAA"), std::string(2000, 'A')}) {
        EXPECT_FALSE(ReadUnsubscribeToken(kSecret, bad)) << bad;
    }
}

TEST(UnsubscribeToken, AnotherSecretOrKeyIdNamesNobody) {
    std::string token = MakeUnsubscribeToken(kSecret, "demo", "alice@example.org");
    UnsubscribeTokenCheck check = UnsubscribeTokenCheck::kGood;
    // A rotated secret refuses old tokens as another key's, not as forgeries.
    EXPECT_FALSE(ReadUnsubscribeToken(kOtherSecret, token, &check));
    EXPECT_EQ(check, UnsubscribeTokenCheck::kOtherKey);
    EXPECT_NE(UnsubscribeKeyId(kSecret), UnsubscribeKeyId(kOtherSecret));
    EXPECT_FALSE(ReadUnsubscribeToken("", token));
    EXPECT_TRUE(MakeUnsubscribeToken("", "demo", "alice@example.org").empty());

    // Another key's token given this key's id keeps its own HMAC: a forgery.
    std::string other = MakeUnsubscribeToken(kOtherSecret, "demo", "mallory@example.org");
    // The key id is the first 4 bytes: the first 5 characters hold 30 of its 32 bits, the
    // sixth its last 2 and 4 bits of the HMAC; the splice keeps the rest of "other".
    std::string spliced = token.substr(0, 5) + other.substr(5);
    EXPECT_FALSE(ReadUnsubscribeToken(kSecret, spliced, &check));
    EXPECT_NE(check, UnsubscribeTokenCheck::kGood);
}

TEST(UnsubscribeToken, NamesThatCannotBeCarriedMakeNoToken) {
    EXPECT_TRUE(MakeUnsubscribeToken(kSecret, "", "alice@example.org").empty());
    EXPECT_TRUE(MakeUnsubscribeToken(kSecret, "demo", "").empty());
    EXPECT_TRUE(MakeUnsubscribeToken(kSecret, "demo", std::string("a\0b@x", 5)).empty());
    EXPECT_TRUE(MakeUnsubscribeToken(kSecret, std::string(kUnsubscribeNameLimit + 1, 'l'),
                                     "alice@example.org")
                    .empty());
    std::string longest = MakeUnsubscribeToken(kSecret, std::string(kUnsubscribeNameLimit, 'l'),
                                               std::string(kUnsubscribeNameLimit, 'a'));
    ASSERT_FALSE(longest.empty());
    EXPECT_LE(longest.size(), kUnsubscribeTokenLimit);
    EXPECT_TRUE(ReadUnsubscribeToken(kSecret, longest));
}

}  // namespace
}  // namespace vorna
