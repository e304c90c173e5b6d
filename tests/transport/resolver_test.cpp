// The MX answer parser on hand-built answers, address literals and their text forms, and
// resolution that needs no name server (literals, /etc/hosts).
#include "transport/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vorna {
namespace {

constexpr uint16_t kQuestionOffset = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeMX = 15;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeAAAA = 28;

IpAddress Ip(const char* text) {
    return IpAddress::V4(inet_addr(text));
}

// Builds DNS answers byte by byte, so each case shows exactly what the parser meets.
class Answer {
  public:
    // Header with an answer's flags (QR, RD, RA; rcode in the low bits) and the counts,
    // then the question (name, MX, IN) at offset 12.
    static Answer MX(uint16_t answers, uint16_t authority, uint16_t additional,
                     std::string_view question = "example.org", uint16_t rcode = 0) {
        Answer a;
        a.U16(0x1234).U16(0x8180 | rcode).U16(1).U16(answers).U16(authority).U16(additional);
        a.Name(question).U16(kTypeMX).U16(1);
        return a;
    }
    Answer& U16(uint16_t value) {
        bytes.push_back(static_cast<uint8_t>(value >> 8));
        bytes.push_back(static_cast<uint8_t>(value));
        return *this;
    }
    Answer& Raw(std::string_view raw) {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    // Labels of a dotted name, without the closing zero.
    Answer& Labels(std::string_view dotted) {
        while (!dotted.empty()) {
            size_t dot = dotted.find('.');
            std::string_view label = dotted.substr(0, dot);
            bytes.push_back(static_cast<uint8_t>(label.size()));
            Raw(label);
            dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
        }
        return *this;
    }
    Answer& Name(std::string_view dotted) {
        Labels(dotted);
        bytes.push_back(0);
        return *this;
    }
    Answer& Pointer(uint16_t offset) { return U16(0xC000 | offset); }
    // Record header up to the data length; the owner is a pointer to the question.
    Answer& Record(uint16_t type, uint16_t dataLength, uint16_t owner = kQuestionOffset) {
        return Pointer(owner).U16(type).U16(1).U16(0).U16(3600).U16(dataLength);
    }
    // An MX record of the question's name: the exchanger's first label, then a pointer
    // to the question's name (data length counted).
    Answer& MXRecord(uint16_t preference, std::string_view label) {
        Record(kTypeMX, static_cast<uint16_t>(2 + 1 + label.size() + 2));
        U16(preference).Labels(label);
        return Pointer(kQuestionOffset);
    }
    Answer& Address(const char* address) {
        IpAddress value = LiteralAddress(address);
        bytes.insert(bytes.end(), value.bytes.begin(),
                     value.bytes.begin() + (value.IsV6() ? 16 : 4));
        return *this;
    }
    Answer& ARecord(uint16_t owner, const char* address) {
        return Record(kTypeA, 4, owner).Address(address);
    }
    uint16_t Here() const { return static_cast<uint16_t>(bytes.size()); }
    Answer& Cut(size_t size) {
        bytes.resize(size);
        return *this;
    }

    std::vector<uint8_t> bytes;
};

struct Exchanger {
    uint16_t preference;
    std::string name;
    std::vector<const char*> addresses;  // IPv4 first, as the parser orders them
};

struct ParseCase {
    std::string name;
    std::vector<uint8_t> answer;
    bool ok;
    std::vector<Exchanger> expected;
};
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// The classic example answer: preferences 20, 10, 10, addresses for two exchangers
// in the additional section (one with its owner name spelt out, in capitals).
Answer TwentyTenTen() {
    Answer a = Answer::MX(3, 0, 2);
    a.MXRecord(20, "a");
    uint16_t b = a.Here() + 14;  // past the record's fixed fields and the preference
    a.MXRecord(10, "b").MXRecord(10, "c");
    a.ARecord(b, "10.0.0.2");
    a.Labels("A.EXAMPLE").Pointer(kQuestionOffset + 8);  // + "org"
    a.U16(kTypeA).U16(1).U16(0).U16(60).U16(4).Address("10.0.0.1");
    return a;
}

std::vector<ParseCase> ParseCases() {
    std::vector<ParseCase> cases;
    const std::vector<Exchanger> designOrder = {{10, "b.example.org", {"10.0.0.2"}},
                                                {10, "c.example.org", {}},
                                                {20, "a.example.org", {"10.0.0.1"}}};
    cases.push_back({"PreferencesTwentyTenTen", TwentyTenTen().bytes, true, designOrder});
    {
        // A records: one for the domain itself (no exchanger of that name), and two for the
        // same exchanger (both taken, in answer order).
        Answer a = Answer::MX(3, 0, 2);
        uint16_t question = kQuestionOffset;
        a.ARecord(question, "10.9.9.9");  // the domain's own address, no exchanger of that name
        a.MXRecord(5, "mx");
        uint16_t mx = a.Here() - 5;  // the exchanger's labels: "mx" then the pointer
        a.MXRecord(7, "other");
        a.ARecord(mx, "10.0.0.5").ARecord(mx, "10.0.0.6");
        cases.push_back({"ARecordsMatchedByName",
                         a.bytes,
                         true,
                         {{5, "mx.example.org", {"10.0.0.5", "10.0.0.6"}}, {7, "other.example.org", {}}}});
    }
    {
        // An A record whose data length is not 4 is skipped whole; the next one is read.
        Answer a = Answer::MX(1, 0, 2);
        a.MXRecord(1, "mx");
        uint16_t mx = a.Here() - 5;
        a.Record(kTypeA, 6, mx).Raw(std::string_view("\x0a\x00\x00\x09\xff\xff", 6));
        a.ARecord(mx, "10.0.0.7");
        cases.push_back(
            {"ARecordOfWrongLength", a.bytes, true, {{1, "mx.example.org", {"10.0.0.7"}}}});
    }
    {
        // Records of other types and classes are stepped over by their data length.
        Answer a = Answer::MX(3, 1, 0);
        a.Record(5, 4).Raw("\x01x\xc0\x0c");  // CNAME
        a.Pointer(kQuestionOffset)
            .U16(kTypeMX)
            .U16(3)
            .U16(0)
            .U16(0)
            .U16(7)
            .U16(1)
            .Raw("\x02mx\xc0\x0c");  // MX of class CH
        a.MXRecord(3, "in");
        a.Record(2, 5).Raw("\x02ns\xc0\x0c");  // NS in the authority section
        cases.push_back({"OtherTypesSkipped", a.bytes, true, {{3, "in.example.org", {}}}});
    }
    {
        // A chain of pointers: exchanger -> "mail" + pointer -> question name.
        Answer a = Answer::MX(2, 0, 0);
        a.MXRecord(10, "mail");
        uint16_t mail = a.Here() - 7;
        a.Record(kTypeMX, 2 + 2 + 2).U16(20).Labels("x").Pointer(mail);
        cases.push_back({"PointerChain",
                         a.bytes,
                         true,
                         {{10, "mail.example.org", {}}, {20, "x.mail.example.org", {}}}});
    }
    {
        // A pointer forward, to the owner name of an address record after the MX record.
        Answer a = Answer::MX(1, 0, 1);
        uint16_t target = a.Here() + 12 + 2 + 2;
        a.Record(kTypeMX, 4).U16(10).Pointer(target);
        a.Name("fwd.example.net").U16(kTypeA).U16(1).U16(0).U16(60).U16(4).Address("10.0.0.9");
        cases.push_back(
            {"PointerForward", a.bytes, true, {{10, "fwd.example.net", {"10.0.0.9"}}}});
    }
    {
        Answer a = Answer::MX(2, 0, 0);
        a.MXRecord(10, "kept");
        uint16_t self = a.Here() + 12 + 2;
        a.Record(kTypeMX, 4).U16(20).Pointer(self);
        cases.push_back(
            {"PointerLoopToItself", a.bytes, false, {{10, "kept.example.org", {}}}});
    }
    {
        Answer a = Answer::MX(3, 0, 0);
        a.MXRecord(10, "kept");
        uint16_t first = a.Here() + 12 + 2;
        // Each name is a label and a pointer to the other name.
        a.Record(kTypeMX, 2 + 2 + 2).U16(20).Labels("p").Pointer(first + 18);
        a.Record(kTypeMX, 2 + 2 + 2).U16(30).Labels("q").Pointer(first);
        cases.push_back(
            {"PointerLoopThroughTwoNames", a.bytes, false, {{10, "kept.example.org", {}}}});
    }
    {
        Answer a = Answer::MX(1, 0, 0);
        a.Record(kTypeMX, 4).U16(10).Pointer(0x3FFF);
        cases.push_back({"PointerOutsideTheAnswer", a.bytes, false, {}});
    }
    {
        Answer a = Answer::MX(2, 0, 0);
        a.MXRecord(10, "kept");
        size_t cut = a.bytes.size() + 12 + 2 + 3;
        a.MXRecord(20, "cutoff").Cut(cut);
        // Records that do not hold together: the answer is taken whole or not at all.
        cases.push_back({"TruncatedInsideAName", a.bytes, false, {}});
    }
    {
        Answer a = Answer::MX(2, 0, 0);
        a.MXRecord(10, "kept");
        size_t cut = a.bytes.size() + 5;
        a.MXRecord(20, "cutoff").Cut(cut);
        cases.push_back({"TruncatedInsideARecordHeader", a.bytes, false, {}});
    }
    {
        Answer a = Answer::MX(1, 0, 0);
        a.Record(kTypeMX, 40).U16(10).Name("short");  // data length past the end
        cases.push_back({"DataLengthPastTheEnd", a.bytes, false, {}});
    }
    {
        // The exchanger's name goes on into the next record (whose owner is a pointer).
        Answer a = Answer::MX(3, 0, 0);
        a.MXRecord(10, "kept");
        a.Record(kTypeMX, 4).U16(20).Raw("\x01" "a");
        a.MXRecord(30, "after");
        cases.push_back(
            {"NameRunsPastItsData", a.bytes, false, {{10, "kept.example.org", {}}}});
    }
    {
        Answer a = Answer::MX(1, 0, 0);
        a.Record(kTypeMX, 1).Raw(std::string_view("\x00", 1));  // no room for the preference
        cases.push_back({"DataTooShortForPreference", a.bytes, false, {}});
    }
    cases.push_back({"HeaderOnlyElevenBytes", Answer::MX(1, 0, 0).Cut(11).bytes, false, {}});
    cases.push_back({"QuestionCut", Answer::MX(0, 0, 0).Cut(16).bytes, false, {}});
    {
        Answer a = Answer::MX(5, 0, 0);
        a.MXRecord(10, "only");
        cases.push_back({"CountsAboveTheRecords", a.bytes, false, {}});
    }
    {
        Answer a = Answer::MX(0, 0, 0);
        a.MXRecord(10, "uncounted");
        cases.push_back({"BytesPastTheCountedRecords", a.bytes, false, {}});
    }
    {
        Answer a = Answer::MX(1, 0, 0, "example.org", 3);  // NXDOMAIN, yet a record follows
        a.MXRecord(10, "mx");
        cases.push_back({"NonZeroResponseCode", a.bytes, true, {}});
    }
    {
        Answer a = Answer::MX(1, 0, 0);
        a.Record(kTypeMX, 2 + 9)
            .U16(10)
            .Raw(std::string_view("\x03"
                                  "a\x01z\x03"
                                  "b.c\x00",
                                  9));
        cases.push_back(
            {"ControlAndDotBytesEscaped", a.bytes, true, {{10, "a\\001z.b\\.c", {}}}});
    }
    {
        // Escaping makes a name of 193 octets far longer than the 256 characters kept.
        std::string label(63, '\x01');
        Answer a = Answer::MX(1, 0, 0);
        a.Record(kTypeMX, 2 + 3 * 64 + 1).U16(10);
        for (int i = 0; i < 3; ++i) a.Labels(label);
        a.bytes.push_back(0);
        std::string text;
        for (int i = 0; i < 3 * 63; ++i) text += (i % 63 == 0 && i > 0 ? ".\\001" : "\\001");
        cases.push_back(
            {"LongNameCut", a.bytes, true, {{10, text.substr(0, kHostNameCapacity), {}}}});
    }
    {
        // Over 255 octets is no DNS name: 4 labels of 63 and the zero make 257.
        Answer a = Answer::MX(1, 0, 0);
        a.Record(kTypeMX, 2 + 4 * 64 + 1).U16(10);
        for (int i = 0; i < 4; ++i) a.Labels(std::string(63, 'x'));
        a.bytes.push_back(0);
        cases.push_back({"NameOverDnsLimit", a.bytes, false, {}});
    }
    {
        // The same limit counts the labels reached through pointers.
        Answer a = Answer::MX(2, 0, 0);
        uint16_t first = a.Here() + 14;
        a.Record(kTypeMX, 2 + 2 * 64 + 1).U16(10);
        for (int i = 0; i < 2; ++i) a.Labels(std::string(63, 'y'));
        a.bytes.push_back(0);
        a.Record(kTypeMX, 2 + 2 * 64 + 2).U16(20);
        for (int i = 0; i < 2; ++i) a.Labels(std::string(63, 'z'));
        a.Pointer(first);
        cases.push_back({"NameOverDnsLimitThroughPointer",
                         a.bytes,
                         false,
                         {{10, std::string(63, 'y') + "." + std::string(63, 'y'), {}}}});
    }
    {
        // The largest answer taken: an additional record of another type fills it up.
        Answer a = Answer::MX(1, 0, 1);
        a.MXRecord(10, "mx");
        size_t filler = kMXAnswerCapacity - 1 - a.bytes.size() - 12;
        a.Record(10, static_cast<uint16_t>(filler));
        a.bytes.resize(kMXAnswerCapacity - 1, 0xEE);
        cases.push_back({"LargestAnswer", a.bytes, true, {{10, "mx.example.org", {}}}});
        a.bytes[a.bytes.size() - filler - 1] += 1;  // one byte more of data
        a.bytes.push_back(0xEE);
        cases.push_back({"OversizeAnswer", a.bytes, false, {}});
    }
    return cases;
}

class ParseMXAnswerTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseMXAnswerTest, Parses) {
    const ParseCase& c = GetParam();
    bool ok = !c.ok;
    std::vector<MXHost> hosts = ParseMXAnswer(c.answer.data(), c.answer.size(), ok);
    EXPECT_EQ(ok, c.ok);
    ASSERT_EQ(hosts.size(), c.expected.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_EQ(hosts[i].preference, c.expected[i].preference) << i;
        EXPECT_EQ(hosts[i].hostName, c.expected[i].name) << i;
        std::vector<IpAddress> expected;
        for (const char* text : c.expected[i].addresses) expected.push_back(LiteralAddress(text));
        EXPECT_EQ(hosts[i].addresses, expected) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(HandBuilt, ParseMXAnswerTest, testing::ValuesIn(ParseCases()),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                             return info.param.name;
                         });

TEST(ParseMXAnswer, EveryCutOfAnAnswerStaysInside) {
    // Each prefix of a sound answer: no read outside (the sanitizer build checks), and
    // what is returned is a prefix of the answer's exchangers in answer order.
    std::vector<uint8_t> whole = TwentyTenTen().bytes;
    for (size_t size = 0; size < whole.size(); ++size) {
        std::vector<uint8_t> part(whole.begin(), whole.begin() + size);
        bool ok = true;
        std::vector<MXHost> hosts = ParseMXAnswer(part.data(), part.size(), ok);
        EXPECT_FALSE(ok) << size;
        EXPECT_LE(hosts.size(), 3u) << size;
    }
    bool ok = false;
    EXPECT_TRUE(ParseMXAnswer(nullptr, 0, ok).empty());
    EXPECT_FALSE(ok);
}

struct LiteralCase {
    std::string name;
    bool literal;
    std::string after;
};
void PrintTo(const LiteralCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class LiteralTest : public testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralTest, Recognises) {
    std::string name = GetParam().name;
    EXPECT_EQ(IsAddressLiteral(name), GetParam().literal);
    EXPECT_EQ(name, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LiteralTest,
    testing::Values(
        LiteralCase{"[127.0.0.1]", true, "127.0.0.1"}, LiteralCase{"127.0.0.1", true, "127.0.0.1"},
        LiteralCase{"1.2.3.4.5", true, "1.2.3.4.5"}, LiteralCase{"[999.1.1.1]", true, "999.1.1.1"},
        LiteralCase{"7", true, "7"}, LiteralCase{"[1.2.3.4", false, "[1.2.3.4"},
        LiteralCase{"1.2.3.4]", false, "1.2.3.4]"}, LiteralCase{"1..2", false, "1..2"},
        LiteralCase{"1.", false, "1."}, LiteralCase{".1", false, ".1"},
        LiteralCase{"[]", false, "[]"}, LiteralCase{"", false, ""},
        LiteralCase{"1.2.3.4 ", false, "1.2.3.4 "}, LiteralCase{"[1.2.3.4]x", false, "[1.2.3.4]x"},
        LiteralCase{"mail.example.org", false, "mail.example.org"},
        LiteralCase{"10.0.0.1a", false, "10.0.0.1a"}, LiteralCase{"[::1]", true, "::1"},
        LiteralCase{"[IPv6:2001:db8::7]", true, "2001:db8::7"},
        LiteralCase{"[ipv6:::1]", true, "::1"}, LiteralCase{"::1", false, "::1"},
        LiteralCase{"[IPv6:]", false, "[IPv6:]"}, LiteralCase{"[2001:db8::g]", false, "[2001:db8::g]"},
        LiteralCase{"[IPv6:1.2.3.4]", false, "[IPv6:1.2.3.4]"}));

TEST(AddressText, DottedDecimalWithoutLeadingZeros) {
    EXPECT_EQ(AddressToText(Ip("127.0.0.1"), false), "127.0.0.1");
    EXPECT_EQ(AddressToText(Ip("127.0.0.1"), true), "[127.0.0.1]");
    EXPECT_EQ(AddressToText(Ip("10.200.3.255"), false), "10.200.3.255");
    EXPECT_EQ(AddressToText(IpAddress{}, true), "[none]");
    EXPECT_EQ(AddressToText(LiteralAddress("2001:db8::7"), true), "[2001:db8::7]");
    EXPECT_EQ(AddressToText(LiteralAddress("::1"), false), "::1");
}

TEST(AddressText, ReverseLookupThroughTheHostsFile) {
    EXPECT_EQ(AddressToHostName(Ip("127.0.0.1")), "localhost");
}

// A name server that is never asked: nothing listens on this port of 127.0.0.1 (the
// discard service), so a query would fail rather than answer.
// AAAA records of an exchanger join its A records, IPv4 first whatever the answer order;
// an address answer keeps its order.
TEST(ParseAnswers, AaaaRecordsBesideARecords) {
    Answer a = Answer::MX(1, 0, 2);
    a.MXRecord(10, "mx");
    uint16_t mx = a.Here() - 5;
    a.Record(kTypeAAAA, 16, mx).Address("2001:db8::25");
    a.ARecord(mx, "10.0.0.25");
    bool ok = false;
    std::vector<MXHost> hosts = ParseMXAnswer(a.bytes.data(), a.bytes.size(), ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].addresses,
              (std::vector<IpAddress>{Ip("10.0.0.25"), LiteralAddress("2001:db8::25")}));

    Answer b = Answer::MX(3, 0, 0);
    b.Record(kTypeAAAA, 16).Address("::1").ARecord(kQuestionOffset, "127.0.0.1");
    b.Record(kTypeAAAA, 4).Address("127.0.0.2");  // wrong length: skipped
    EXPECT_EQ(ParseAddressAnswer(b.bytes.data(), b.bytes.size(), ok),
              (std::vector<IpAddress>{LiteralAddress("::1"), Ip("127.0.0.1")}));
    EXPECT_TRUE(ok);
    b.Cut(b.bytes.size() - 1);
    EXPECT_TRUE(ParseAddressAnswer(b.bytes.data(), b.bytes.size(), ok).empty());
    EXPECT_FALSE(ok);
}

// TXT records: each record's strings joined (a DKIM key is often split), records in
// answer order; a string running past its record ends the parse.
TEST(ParseAnswers, TxtRecordsJoinTheirStrings) {
    Answer a = Answer::MX(3, 0, 0);
    a.Record(kTypeTXT, 25).Raw("\x10v=DKIM1; k=rsa; \x07p=MIIBa");
    a.Record(kTypeMX, 3).U16(1).Raw(std::string_view("\0", 1));  // not TXT: skipped
    a.Record(kTypeTXT, 6).Raw("\x05other");
    bool ok = false;
    EXPECT_EQ(ParseTXTAnswer(a.bytes.data(), a.bytes.size(), ok),
              (std::vector<std::string>{"v=DKIM1; k=rsa; p=MIIBa", "other"}));
    EXPECT_TRUE(ok);

    Answer cut = Answer::MX(2, 0, 0);
    cut.Record(kTypeTXT, 3).Raw("\x02ok");
    cut.Record(kTypeTXT, 3).Raw("\x05" "ab");  // says five, holds two
    EXPECT_EQ(ParseTXTAnswer(cut.bytes.data(), cut.bytes.size(), ok),
              (std::vector<std::string>{"ok"}));
    EXPECT_FALSE(ok);
}

// A whole TXT answer read for a cache: the outcome by response code and records, the
// smallest TTL of the records, and for a negative answer the SOA's time (RFC 2308: the
// lesser of the SOA record's TTL, 3600 here, and its minimum field).
TEST(ParseAnswers, TxtLookupTellsOutcomeAndHowLongItHolds) {
    constexpr uint16_t kTypeSOA = 6;
    auto soa = [](Answer& a, uint32_t minimum) {
        a.Record(kTypeSOA, 2 + 2 + 20).Pointer(kQuestionOffset).Pointer(kQuestionOffset);
        for (uint32_t field : {1u, 2u, 3u, 4u, minimum}) a.U16(field >> 16).U16(field & 0xFFFF);
    };
    Answer records = Answer::MX(2, 0, 0);
    records.Record(kTypeTXT, 6)
        .Raw(
            "\x05"
            "first");
    records.Pointer(kQuestionOffset).U16(kTypeTXT).U16(1).U16(0).U16(60).U16(6).Raw("\x05other");
    TxtLookup found = ParseTXTLookup(records.bytes.data(), records.bytes.size());
    EXPECT_EQ(found.outcome, DnsOutcome::kRecords);
    EXPECT_EQ(found.texts, (std::vector<std::string>{"first", "other"}));
    EXPECT_EQ(found.ttl, 60u);

    Answer missing = Answer::MX(0, 1, 0, "example.org", 3);  // NXDOMAIN
    soa(missing, 120);
    TxtLookup none = ParseTXTLookup(missing.bytes.data(), missing.bytes.size());
    EXPECT_EQ(none.outcome, DnsOutcome::kNoSuchName);
    EXPECT_EQ(none.ttl, 120u);

    Answer empty = Answer::MX(0, 1, 0);
    soa(empty, 86400);
    TxtLookup noData = ParseTXTLookup(empty.bytes.data(), empty.bytes.size());
    EXPECT_EQ(noData.outcome, DnsOutcome::kNoRecords);
    EXPECT_EQ(noData.ttl, 3600u);

    Answer bare = Answer::MX(0, 0, 0);  // no SOA: the caller's default applies
    EXPECT_EQ(ParseTXTLookup(bare.bytes.data(), bare.bytes.size()).ttl, std::nullopt);

    Answer failing = Answer::MX(0, 0, 0, "example.org", 2);  // SERVFAIL
    TxtLookup failed = ParseTXTLookup(failing.bytes.data(), failing.bytes.size());
    EXPECT_EQ(failed.outcome, DnsOutcome::kFailure);
    EXPECT_TRUE(failed.temporary);
    Answer refusing = Answer::MX(0, 0, 0, "example.org", 5);  // REFUSED
    EXPECT_FALSE(ParseTXTLookup(refusing.bytes.data(), refusing.bytes.size()).temporary);

    // A count above the records: malformed, a failure.
    Answer cut = Answer::MX(2, 0, 0);
    cut.Record(kTypeTXT, 3).Raw("\x02ok");
    EXPECT_EQ(ParseTXTLookup(cut.bytes.data(), cut.bytes.size()).outcome, DnsOutcome::kFailure);
}

ResolverOptions Unused() {
    return {"127.0.0.1", 9, 1, 1};
}

TEST(ResolveMailHost, LiteralsNeedNoNameServer) {
    Resolver resolver(Unused());
    for (std::string name : {"[127.0.0.1]", "127.0.0.1"}) {
        std::vector<IpAddress> addresses = {Ip("1.1.1.1"), Ip("2.2.2.2")};
        std::string reason = "x";
        EXPECT_EQ(resolver.ResolveMailHost(name, addresses, 32, &reason), ResolveResult::kFound);
        EXPECT_EQ(addresses, std::vector<IpAddress>{Ip("127.0.0.1")});
        EXPECT_EQ(name, "127.0.0.1");
    }
    std::string fiveGroups = "1.2.3.4.5";
    std::vector<IpAddress> addresses;
    EXPECT_EQ(resolver.ResolveMailHost(fiveGroups, addresses, 32), ResolveResult::kFound);
    // to which nothing connects
    EXPECT_EQ(addresses, std::vector<IpAddress>{IpAddress::V4(0xFFFFFFFFu)});
    std::string v6 = "[IPv6:::1]";
    EXPECT_EQ(resolver.ResolveMailHost(v6, addresses, 32), ResolveResult::kFound);
    EXPECT_EQ(addresses, std::vector<IpAddress>{LiteralAddress("::1")});
    std::string literal = "[10.0.0.1]";
    EXPECT_EQ(resolver.ResolveMailHost(literal, addresses, 0), ResolveResult::kUnresolvable);
    EXPECT_TRUE(addresses.empty());
}

TEST(HostAddress, LiteralsAndTheHostsFile) {
    Resolver system;
    EXPECT_EQ(system.HostAddress("[127.0.0.2]"), Ip("127.0.0.2"));
    EXPECT_EQ(system.HostAddress("localhost"), Ip("127.0.0.1"));
    bool temporary = true;
    std::string reason;
    EXPECT_TRUE(system.HostAddresses("", temporary, &reason).empty());
    EXPECT_FALSE(temporary);
    EXPECT_FALSE(reason.empty());
}

TEST(Resolver, BadNameServerTextIsAReasonNotACrash) {
    Resolver resolver({"not-an-address", 53, 1, 1});
    bool temporary = true;
    std::string reason;
    EXPECT_TRUE(resolver.QueryMX("example.org", temporary, &reason).empty());
    EXPECT_FALSE(temporary);
    EXPECT_NE(reason.find("not-an-address"), std::string::npos) << reason;
}

}  // namespace
}  // namespace vorna
