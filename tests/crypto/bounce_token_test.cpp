// Keyed return paths: a token names its post and member and reads back only with the
// secret it was made with; any change to it, or another secret, names nobody.
#include "crypto/bounce_token.h"

#include <gtest/gtest.h>

#include <set>

namespace vorna {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

TEST(BounceToken, ATokenReadsBackWithItsSecretOnly) {
    std::string token = MakeBounceToken(kSecret, 4000000123u, "Alice@Example.org");
    ASSERT_EQ(token.size(), kBounceTokenLength);
    EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    // "LIST-bounces+TOKEN" fits the 64 octets of a local part for a list name of 22.
    EXPECT_LE(std::string(22, 'l').size() + std::string("-bounces+").size() + token.size(), 64u);

    std::optional<BounceToken> read = ReadBounceToken(kSecret, token);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->post, 4000000123u);
    EXPECT_TRUE(TokenNamesMember(*read, "alice@example.org"));
    EXPECT_FALSE(TokenNamesMember(*read, "bob@example.org"));

    // Mail systems may change the case of a local part.
    std::string upper = token;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_TRUE(ReadBounceToken(kSecret, upper));

    EXPECT_FALSE(ReadBounceToken("another secret", token));
    for (size_t i = 0; i < token.size(); ++i) {
        std::string changed = token;
        changed[i] = changed[i] == 'a' ? 'b' : 'a';
        EXPECT_FALSE(ReadBounceToken(kSecret, changed)) << "changed at " << i;
    }
    for (std::string_view bad : {std::string_view(""), std::string_view(token).substr(1),
                                 std::string_view("0000000000000000000000000000!")})
        EXPECT_FALSE(ReadBounceToken(kSecret, bad)) << bad;
}

TEST(BounceToken, MembersAndPostsGetTokensOfTheirOwn) {
    std::set<std::string> tokens;
    for (int member = 0; member < 200; ++member)
        for (uint32_t post : {1u, 2u})
            tokens.insert(
                MakeBounceToken(kSecret, post, "m" + std::to_string(member) + "@example.org"));
    EXPECT_EQ(tokens.size(), 400u);
    // Any address length gives the same token length.
    EXPECT_EQ(MakeBounceToken(kSecret, 7, std::string(240, 'x') + "@example.org").size(),
              kBounceTokenLength);
}

}  // namespace
}  // namespace vorna
