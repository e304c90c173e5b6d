// Base64, MD5, HMAC-MD5 and the digest's hexadecimal form: the published vectors and the
// capacity, skipping and stopping rules.
#include "transport/encodings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vorna {
namespace {

// Checks the digest and Base64 helpers against fixed vectors and against their own edge rules.
// Md5Hex and HmacHex wrap the MD5Init, MD5Update, MD5Final sequence and the HMACMD5 call, and turn
// the 16-byte digest into 32 hexadecimal characters with DigestToHex. The MD5 tests feed input
// whole and in pieces, and check that finishing consumes the context. The HMAC tests cover keys
// shorter than, equal to and longer than the 64-byte block. DigestToHex and the Base64 functions
// take a capacity, counted in output characters or bytes, that cuts what they return.
std::string Md5Hex(std::string_view bytes) {
    std::unique_ptr<MD5Context> context = MD5Init();
    MD5Update(*context, bytes);
    uint8_t digest[kDigestSize];
    MD5Final(context, digest);
    return DigestToHex(digest);
}

// The text comes first and the key second; the vector loops pass c.text before c.key to match.
std::string HmacHex(std::string_view text, std::string_view key) {
    uint8_t digest[kDigestSize];
    HMACMD5(text, key, digest);
    return DigestToHex(digest);
}

TEST(Md5, Rfc1321Vectors) {
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.input), c.digest) << '"' << c.input << '"';
}

TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
    std::string input;
    // Multiplying by 7 spreads the bytes over many values through char wrap-around, and 200 bytes
    // span more than three 64-byte blocks.
    for (int i = 0; i < 200; ++i) input += static_cast<char>(i * 7);
    std::string whole = Md5Hex(input);
    // Piece sizes 63, 64 and 65 sit on either side of the 64-byte block, so buffered partial
    // blocks get carried across calls.
    for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
        std::unique_ptr<MD5Context> context = MD5Init();
        for (size_t at = 0; at < input.size(); at += piece)
            MD5Update(*context, std::string_view(input).substr(at, piece));
        MD5Update(*context, {});  // no bytes, no change
        uint8_t digest[kDigestSize];
        MD5Final(context, digest);
        // MD5Final takes the unique_ptr by reference and must leave it null once the digest is
        // out.
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(DigestToHex(digest), whole) << "pieces of " << piece;
    }
}

TEST(Md5, FinalOnAnEmptyContextGivesZeros) {
    std::unique_ptr<MD5Context> context;
    uint8_t digest[kDigestSize];
    // The 0xAB fill proves that MD5Final writes zeros for a null context instead of leaving the
    // buffer untouched.
    std::fill(std::begin(digest), std::end(digest), 0xAB);
    MD5Final(context, digest);
    EXPECT_EQ(DigestToHex(digest), std::string(32, '0'));
}

TEST(HmacMd5, Rfc2202Vectors) {
    struct Case {
        std::string key;
        std::string text;
        const char* digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
         "\x16\x17\x18\x19",
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const Case& c : cases) EXPECT_EQ(HmacHex(c.text, c.key), c.digest) << c.text;
}

TEST(HmacMd5, CramMd5ExampleOfRfc2195) {
    EXPECT_EQ(HmacHex("<1896.697170952@postoffice.reston.mci.net>", "tanstaaftanstaaf"),
              "b913a602c7eda7a495b4e6e7334d3890");
}

TEST(HmacMd5, KeyOverTheBlockActsAsItsDigest) {
    // Keys of 65 and 300 bytes exceed the block, so the HMAC must equal the HMAC keyed with their
    // 16-byte MD5 digest, built here by hand.
    for (size_t size : {65u, 300u}) {
        std::string key(size, 'k');
        key[size - 1] = 'z';
        std::unique_ptr<MD5Context> context = MD5Init();
        MD5Update(*context, key);
        uint8_t keyDigest[kDigestSize];
        MD5Final(context, keyDigest);
        std::string_view hashed(reinterpret_cast<const char*>(keyDigest), kDigestSize);
        EXPECT_EQ(HmacHex("challenge", key), HmacHex("challenge", hashed)) << size;
    }
    // A key of exactly one block is used as it is.
    std::string block(64, 'k');
    // At 64 bytes the key is used raw, while 65 bytes gets hashed, so the two results must differ.
    EXPECT_NE(HmacHex("challenge", block), HmacHex("challenge", block + "k"));
    EXPECT_EQ(HmacHex("", ""), "74e6f7298a9c2d168935f58c001bad88");
}

TEST(DigestToHex, CapacityCases) {
    uint8_t digest[kDigestSize];
    // Byte i is i*17+10, so byte 0 is 0x0a and byte 15 wraps from 265 to 0x09, giving the string
    // below.
    for (size_t i = 0; i < kDigestSize; ++i) digest[i] = static_cast<uint8_t>(i * 17 + 10);
    const std::string all = "0a1b2c3d4e5f708192a3b4c5d6e7f809";
    EXPECT_EQ(DigestToHex(digest), all);
    // Capacity counts hex characters: 32 or more returns everything, and 31 cuts inside the last
    // byte, leaving "0" of "09".
    EXPECT_EQ(DigestToHex(digest, 32), all);
    EXPECT_EQ(DigestToHex(digest, SIZE_MAX), all);
    EXPECT_EQ(DigestToHex(digest, 31), all.substr(0, 31));
    EXPECT_EQ(DigestToHex(digest, 1), "0");
    EXPECT_EQ(DigestToHex(digest, 0), "");
}

struct EncodeCase {
    std::string source;
    size_t capacity;
    std::string expected;
};
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.source.size() << " bytes into " << c.capacity << " characters";
}

class Base64EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(Base64EncodeTest, Encodes) {
    EXPECT_EQ(Base64Encode(GetParam().source, GetParam().capacity), GetParam().expected);
}

// Each 3-byte group encodes to 4 characters, padded at the end. Four bytes need 8 characters, so
// capacity 6 or 7 keeps only "AQID", and "f" with capacity 3 cannot hold its padded group and
// yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Rfc4648AndCapacity, Base64EncodeTest,
    testing::Values(EncodeCase{"", SIZE_MAX, ""}, EncodeCase{"f", SIZE_MAX, "Zg=="},
                    EncodeCase{"fo", SIZE_MAX, "Zm8="}, EncodeCase{"foo", SIZE_MAX, "Zm9v"},
                    EncodeCase{"foob", SIZE_MAX, "Zm9vYg=="},
                    EncodeCase{"fooba", SIZE_MAX, "Zm9vYmE="},
                    EncodeCase{"foobar", SIZE_MAX, "Zm9vYmFy"},
                    EncodeCase{std::string("\0\xff\xfe", 3), SIZE_MAX, "AP/+"},
                    // Cut to the whole groups that fit, never a partial group.
                    EncodeCase{"\x01\x02\x03\x04", 6, "AQID"},
                    EncodeCase{"\x01\x02\x03\x04", 8, "AQIDBA=="},
                    EncodeCase{"\x01\x02\x03\x04", 7, "AQID"}, EncodeCase{"foobar", 8, "Zm9vYmFy"},
                    EncodeCase{"f", 3, ""}, EncodeCase{"", 0, ""}, EncodeCase{"foo", 0, ""}),
    [](const testing::TestParamInfo<EncodeCase>& info) {
        // The names use the index because the sources hold raw bytes that cannot form test names.
        return "Case" + std::to_string(info.index);
    });

TEST(Base64Encode, NoLineBreaksInLongOutput) {
    std::string source(1000, 'x');
    std::string encoded = Base64Encode(source);
    // 1000 bytes make 334 groups (333 full and one padded), and 334 × 4 = 1336 characters, with no
    // line breaks added.
    EXPECT_EQ(encoded.size(), 1336u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
}

struct DecodeCase {
    const char* name;
    std::string text;
    size_t capacity;
    std::string expected;
};
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Base64DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, Decodes) {
    EXPECT_EQ(Base64Decode(GetParam().text, GetParam().capacity), GetParam().expected);
}

// Characters outside the alphabet are skipped, '=' or a NUL ends decoding, and a trailing group
// without padding still decodes. A lone "Z" is 25, shifted into the top six bits of one byte: 25 ×
// 4 = 100, which is 'd'. Capacity counts output bytes, so "Zm9vYmE=" stops at "foob" instead of
// "fooba".
INSTANTIATE_TEST_SUITE_P(
    SkipStopAndCapacity, Base64DecodeTest,
    testing::Values(DecodeCase{"Empty", "", SIZE_MAX, ""},
                    DecodeCase{"OneGroup", "Zm9v", SIZE_MAX, "foo"},
                    DecodeCase{"Padded1", "Zg==", SIZE_MAX, "f"},
                    DecodeCase{"Padded2", "Zm8=", SIZE_MAX, "fo"},
                    DecodeCase{"Unpadded1", "Zg", SIZE_MAX, "f"},
                    DecodeCase{"Unpadded2", "Zm8", SIZE_MAX, "fo"},
                    DecodeCase{"SingleCharacter", "Z", SIZE_MAX, "d"},  // 25 in the upper six bits
                    DecodeCase{"LongUnpadded", "Zm9vYmE", SIZE_MAX, "fooba"},
                    DecodeCase{"LineBreaks", "Zm9v\r\nYmFy\r\n", SIZE_MAX, "foobar"},
                    DecodeCase{"BlanksAndJunk", " Zm 9v\tY*m#F y", SIZE_MAX, "foobar"},
                    DecodeCase{"StopsAtPadding", "Zm9v=YmFy", SIZE_MAX, "foo"},
                    DecodeCase{"StopsAtFirstPadding", "Zg==Zm9v", SIZE_MAX, "f"},
                    DecodeCase{"StopsAtNul", std::string("Zm9v\0YmFy", 9), SIZE_MAX, "foo"},
                    DecodeCase{"OnlyJunk", "!!-_\r\n", SIZE_MAX, ""},
                    DecodeCase{"Binary", "AP/+", SIZE_MAX, std::string("\0\xff\xfe", 3)},
                    DecodeCase{"CutToCapacity", "Zm9vYmFy", 4, "foob"},
                    DecodeCase{"CutInsideFinalGroup", "Zm9vYmE=", 4, "foob"},
                    DecodeCase{"NoCapacity", "Zm9v", 0, ""}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Base64, EveryByteRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // Sizes run 0, 37, 74 and so on up to 222, and their remainders mod 3 change from step to
    // step, so every padding form is tried. Each part is a suffix of the 0–255 table, and the full
    // table is checked after the loop.
    for (size_t size = 0; size <= bytes.size(); size += 37) {
        std::string part = bytes.substr(bytes.size() - size);
        EXPECT_EQ(Base64Decode(Base64Encode(part)), part) << size;
    }
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
}

}  // namespace
}  // namespace vorna
