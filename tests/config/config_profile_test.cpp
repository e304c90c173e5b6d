// The binary profile form: a file laid out by hand from the OS/2 layout reads as it
// should, damaged files are refused with a reason, and our writer's output matches the
// layout and reads back.
#include "config/config_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config_random_tree.h"

namespace vorna {
namespace {

// Little-endian pieces for laying out profiles by hand.
class Layout {
  public:
    // Every writer appends in little-endian order and returns the offset it wrote at, so that a
    // pointer can be patched in there later. For example, U32(20) appends the bytes 14 00 00 00.
    size_t Size() const { return bytes_.size(); }
    size_t U32(uint32_t value) {
        size_t at = bytes_.size();
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return at;
    }
    size_t U16(uint16_t value) {
        size_t at = bytes_.size();
        bytes_.push_back(static_cast<char>(value & 0xFF));
        bytes_.push_back(static_cast<char>(value >> 8));
        return at;
    }
    size_t Raw(const std::string& data) {
        size_t at = bytes_.size();
        bytes_ += data;
        return at;
    }
    size_t CString(const std::string& text) { return Raw(text + std::string(1, '\0')); }
    // This overwrites four bytes already written. It is used to fill in chain pointers once the
    // records they point to have been placed.
    void Patch32(size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    void Patch16(size_t at, uint16_t value) {
        bytes_[at] = static_cast<char>(value & 0xFF);
        bytes_[at + 1] = static_cast<char>(value >> 8);
    }
    // The reference is mutable, so the damage lambdas can copy in a good file, append to it or
    // change bytes.
    std::string& Bytes() { return bytes_; }

  private:
    std::string bytes_;
};

// Offsets of the fields a damage test changes.
struct HandBuilt {
    std::string file;
    size_t sizeField = 0;
    size_t sysRecord = 0;
    size_t alphaRecord = 0;
    size_t batchKey = 0;
    size_t localKey = 0;
    size_t membersKey = 0;
};

// "$SYS" with BatchLimit (4 bytes) and LocalPilcor (1 byte), "alpha" with Members (a
// name list) and an empty value. Names and values come before the records and the
// chains are not in name order, as another writer may leave them.
HandBuilt BuildProfile() {
    // The header is five 4-byte fields, 20 bytes in all: the all-ones signature, the first
    // application's offset, the file size and two zero fields.
    HandBuilt built;
    Layout p;
    p.U32(0xFFFFFFFF);
    size_t firstApp = p.U32(0);
    built.sizeField = p.U32(0);
    p.U32(0);
    p.U32(0);
    size_t sysName = p.CString("$SYS");
    size_t alphaName = p.CString("alpha");
    size_t batchName = p.CString("BatchLimit");
    size_t localName = p.CString("LocalPilcor");
    size_t membersName = p.CString("Members");
    size_t emptyName = p.CString("Empty");
    // The Members value is 7 + 1 + 10 + 1 + 1 = 20 bytes: two NUL-ended names and a closing NUL.
    size_t batchValue = p.Raw(std::string("\x32\0\0\0", 4));
    size_t localValue = p.Raw(std::string("\x01", 1));
    size_t membersValue = p.Raw(std::string("a@x.org\0(D)b@y.org\0\0", 20));

    // A key record is 24 bytes. It holds next at +0, a zero field at +4, the name length twice at
    // +8 and +10, the name offset at +12, the value length twice at +16 and +18, and the value
    // offset at +20. Name lengths include the terminator, as in 11 for "BatchLimit".
    auto key = [&](size_t name, uint16_t nameLength, size_t value, uint16_t valueLength) {
        size_t at = p.U32(0);  // next
        p.U32(0);
        p.U16(nameLength);
        p.U16(nameLength);
        p.U32(static_cast<uint32_t>(name));
        p.U16(valueLength);
        p.U16(valueLength);
        p.U32(static_cast<uint32_t>(value));
        return at;
    };
    // An application record is 20 bytes. It holds next at +0, its first key at +4, a zero field at
    // +8, the name length twice at +12 and +14, and the name offset at +16.
    auto application = [&](size_t name, uint16_t nameLength) {
        size_t at = p.U32(0);  // next
        p.U32(0);              // first key
        p.U32(0);
        p.U16(nameLength);
        p.U16(nameLength);
        p.U32(static_cast<uint32_t>(name));
        return at;
    };
    built.membersKey = key(membersName, 8, membersValue, 20);
    // Empty's value has length 0 and points at the current end.
    size_t emptyKey = key(emptyName, 6, p.Size(), 0);
    built.alphaRecord = application(alphaName, 6);
    built.localKey = key(localName, 12, localValue, 1);
    built.batchKey = key(batchName, 11, batchValue, 4);
    built.sysRecord = application(sysName, 5);

    // The chains are alpha then $SYS, Members then Empty, and LocalPilcor then BatchLimit. The
    // last record in each chain keeps its zero next, which ends the chain.
    p.Patch32(firstApp, static_cast<uint32_t>(built.alphaRecord));  // alpha first, then $SYS
    p.Patch32(built.alphaRecord, static_cast<uint32_t>(built.sysRecord));
    p.Patch32(built.alphaRecord + 4, static_cast<uint32_t>(built.membersKey));
    p.Patch32(built.membersKey, static_cast<uint32_t>(emptyKey));
    p.Patch32(built.sysRecord + 4, static_cast<uint32_t>(built.localKey));
    p.Patch32(built.localKey, static_cast<uint32_t>(built.batchKey));
    // The size is written last because it must equal the final length of the file.
    p.Patch32(built.sizeField, static_cast<uint32_t>(p.Size()));
    built.file = p.Bytes();
    return built;
}

TEST(ConfigProfileReader, ReadsAHandBuiltProfile) {
    HandBuilt built = BuildProfile();
    ConfigTree tree;
    std::string reason;
    ASSERT_TRUE(ParseProfile(built.file, tree, reason)) << reason;
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree["$SYS"]["BatchLimit"].bytes, std::string("\x32\0\0\0", 4));
    EXPECT_EQ(tree["$SYS"]["LocalPilcor"].bytes, "\x01");
    EXPECT_EQ(tree["alpha"]["Members"].bytes, std::string("a@x.org\0(D)b@y.org\0\0", 20));
    // A key with an empty value is still read as a key.
    ASSERT_EQ(tree["alpha"].count("Empty"), 1u);
    EXPECT_EQ(tree["alpha"]["Empty"].bytes, "");
}

TEST(ConfigProfileReader, EmptyProfiles) {
    ConfigTree tree;
    std::string reason;
    Layout empty;
    empty.U32(0xFFFFFFFF);
    // The first application's offset is 20 here, pointing at the end of a 20-byte file. Further
    // down, 0 is accepted as "no application" too.
    empty.U32(20);  // the first record would start at the end: there is none
    empty.U32(20);
    empty.U32(0);
    empty.U32(0);
    EXPECT_TRUE(ParseProfile(empty.Bytes(), tree, reason)) << reason;
    empty.Patch32(4, 0);
    EXPECT_TRUE(ParseProfile(empty.Bytes(), tree, reason)) << reason;
    EXPECT_TRUE(tree.empty());
}

TEST(ConfigProfileReader, RefusesDamagedFiles) {
    const HandBuilt good = BuildProfile();
    struct Damage {
        const char* what;
        std::function<void(Layout&)> apply;
    };
    // Every damage case starts from an unchanged copy of the good file.
    auto from = [&](Layout& p) { p.Bytes() = good.file; };
    const std::vector<Damage> damages = {
        {"bad signature",
         [&](Layout& p) {
             from(p);
             p.Bytes()[0] = 0;
         }},
        {"one byte more than the header says",
         [&](Layout& p) {
             from(p);
             p.Bytes().push_back('\0');
         }},
        {"value offset past the end",
         [&](Layout& p) {
             from(p);
             // BatchLimit's 4-byte value now starts two bytes before the end, so it runs two bytes
             // past it.
             p.Patch32(good.batchKey + 20, static_cast<uint32_t>(good.file.size() - 2));
         }},
        {"value length past the end",
         [&](Layout& p) {
             from(p);
             p.Patch16(good.membersKey + 16, 60000);
             p.Patch16(good.membersKey + 18, 60000);
         }},
        {"name offset past the end",
         [&](Layout& p) {
             from(p);
             p.Patch32(good.sysRecord + 16, 0xFFFFFFF0u);
         }},
        {"key record past the end",
         [&](Layout& p) {
             from(p);
             // A 24-byte key record placed 10 bytes before the end cannot fit.
             p.Patch32(good.localKey, static_cast<uint32_t>(good.file.size() - 10));
         }},
        {"application record inside the header",
         [&](Layout& p) {
             from(p);
             p.Patch32(good.alphaRecord, 4);
         }},
        {"loop in the key chain",
         [&](Layout& p) {
             from(p);
             // BatchLimit, last in the $SYS chain, now points back to LocalPilcor, which closes a
             // loop.
             p.Patch32(good.batchKey, static_cast<uint32_t>(good.localKey));
         }},
        {"key chain pointing at itself",
         [&](Layout& p) {
             from(p);
             p.Patch32(good.localKey, static_cast<uint32_t>(good.localKey));
         }},
        {"loop in the application chain",
         [&](Layout& p) {
             from(p);
             p.Patch32(good.sysRecord, static_cast<uint32_t>(good.alphaRecord));
         }},
        {"unequal value lengths",
         [&](Layout& p) {
             from(p);
             // Only the second copy changes, so the two lengths read 4 and 3.
             p.Patch16(good.batchKey + 18, 3);
         }},
        {"unequal name lengths",
         [&](Layout& p) {
             from(p);
             p.Patch16(good.sysRecord + 14, 4);
         }},
        {"name without its terminator",
         [&](Layout& p) {
             from(p);
             // Both lengths read 4, so the name "$SYS" is taken without its terminating NUL.
             p.Patch16(good.sysRecord + 12, 4);
             p.Patch16(good.sysRecord + 14, 4);
         }},
        {"zero name length",
         [&](Layout& p) {
             from(p);
             p.Patch16(good.localKey + 8, 0);
             p.Patch16(good.localKey + 10, 0);
         }},
        {"two applications of one name",
         [&](Layout& p) {
             from(p);
             // $SYS's name now points at "alpha" with length 6, so two applications share the name
             // alpha.
             p.Patch16(good.sysRecord + 12, 6);
             p.Patch16(good.sysRecord + 14, 6);
             p.Patch32(good.sysRecord + 16, static_cast<uint32_t>(good.file.find("alpha")));
         }},
    };
    for (const Damage& damage : damages) {
        Layout p;
        damage.apply(p);
        ConfigTree tree;
        std::string reason;
        // A refused file must also give a reason and leave the tree empty.
        EXPECT_FALSE(ParseProfile(p.Bytes(), tree, reason)) << damage.what;
        EXPECT_FALSE(reason.empty()) << damage.what;
        EXPECT_TRUE(tree.empty()) << damage.what;
    }
    // Every truncation is refused too.
    for (size_t length = 0; length < good.file.size(); ++length) {
        ConfigTree tree;
        std::string reason;
        EXPECT_FALSE(ParseProfile(good.file.substr(0, length), tree, reason)) << length;
    }
}

// The writer places each record right before its name. The application record is at 20 and its
// name "A" at 40. The key record is at 42, its name "k" at 66 and the value at 68, which makes 70
// bytes in all.
TEST(ConfigProfileWriter, LaysOutTheOs2Records) {
    ConfigTree tree;
    tree["A"]["k"].bytes = "vv";
    std::string file;
    std::string reason;
    ASSERT_TRUE(RenderProfile(tree, file, reason)) << reason;
    Layout p;
    p.U32(0xFFFFFFFF);
    p.U32(20);
    p.U32(20 + 20 + 2 + 24 + 2 + 2);
    p.U32(0);
    p.U32(0);
    p.U32(0);   // application record: no next
    p.U32(42);  // its first key
    p.U32(0);
    p.U16(2);
    p.U16(2);
    p.U32(40);  // its name
    p.CString("A");
    p.U32(0);  // key record: no next
    p.U32(0);
    p.U16(2);
    p.U16(2);
    p.U32(66);
    p.U16(2);
    p.U16(2);
    p.U32(68);
    p.CString("k");
    p.Raw("vv");
    EXPECT_EQ(file, p.Bytes());
}

TEST(ConfigProfileWriter, RefusesValuesOverTheSixteenBitLimit) {
    ConfigTree tree;
    // A 65535-byte value is the largest a 16-bit length can hold, and it still renders and reads
    // back.
    tree["A"]["k"].bytes = std::string(65535, 'x');
    std::string file;
    std::string reason;
    ASSERT_TRUE(RenderProfile(tree, file, reason));
    ConfigTree back;
    ASSERT_TRUE(ParseProfile(file, back, reason)) << reason;
    EXPECT_EQ(back["A"]["k"].bytes.size(), 65535u);

    tree["B"]["big"].bytes = std::string(65536, 'x');
    std::string untouched = "before";
    // On refusal the output string is left untouched, and the reason names the application and key
    // that were too big.
    EXPECT_FALSE(RenderProfile(tree, untouched, reason));
    EXPECT_EQ(untouched, "before");
    EXPECT_NE(reason.find("B / big"), std::string::npos) << reason;
}

TEST(ConfigProfileRoundTrip, RandomTreesReadBackExactly) {
    // Each of the 400 fixed seeds builds a reproducible tree. An empty difference means the tree
    // read back matches the one written.
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        test::RandomTreeMaker maker(seed);
        ConfigTree tree = maker.Tree();
        std::string file;
        std::string reason;
        ASSERT_TRUE(RenderProfile(tree, file, reason)) << reason;
        ConfigTree back;
        ASSERT_TRUE(ParseProfile(file, back, reason)) << "seed " << seed << ": " << reason;
        ASSERT_EQ(test::TreeDifference(tree, back), "") << "seed " << seed;
    }
}

}  // namespace
}  // namespace vorna
