// Escaping and masking: the only way text from mail reaches a page.
#include "web/html.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(EscapeHtml, LeavesNoMarkupNoQuoteAndNoBrokenUtf8) {
    EXPECT_EQ(EscapeHtml("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;");
    EXPECT_EQ(EscapeHtml("a\"b'c&d"), "a&quot;b&#39;c&amp;d");
    // Bytes that are no UTF-8 become U+FFFD, control bytes go, tab and line feed stay.
    EXPECT_EQ(EscapeHtml("x\xFFy\xC3"), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
    EXPECT_EQ(EscapeHtml("a\x01\x1b[31mb\tc\n"), "a[31mb\tc\n");
    EXPECT_EQ(EscapeHtml("gr\xC3\xBC\xC3\x9F"), "gr\xC3\xBC\xC3\x9F");
}

TEST(MaskAddress, HidesTheLocalPartInHeadersAndText) {
    EXPECT_EQ(MaskAddress("anna@example.org"), "a…@example.org");
    EXPECT_EQ(MaskAddressesInText("Write to anna.b+x@example.org or bob@host.example."),
              "Write to a…@example.org or b…@host.example.");
    // Not addresses: left as they are.
    EXPECT_EQ(MaskAddressesInText("a @ b, x@y, @home"), "a @ b, x@y, @home");
}

TEST(Dates, AreShownInUtc) {
    EXPECT_EQ(DateText(0), "1970-01-01 00:00 UTC");
    EXPECT_EQ(Rfc3339(1797198000), "2026-12-13T21:40:00Z");
    EXPECT_EQ(Rfc3339(951782400), "2000-02-29T00:00:00Z");
}

TEST(Pages, CarryAPolicyThatAllowsNoScript) {
    HttpResponse response = ErrorPage("/vorna", 404, "<b>x</b>");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body.find("<b>"), std::string::npos);
    bool policy = false;
    for (const auto& [name, value] : response.headers)
        if (name == "Content-Security-Policy") {
            policy = true;
            EXPECT_NE(value.find("default-src 'none'"), std::string::npos);
            EXPECT_EQ(value.find("unsafe-inline"), std::string::npos);
        }
    EXPECT_TRUE(policy);
    EXPECT_NE(response.body.find("href=\"/vorna/style.css\""), std::string::npos);
}

}  // namespace
}  // namespace vorna
