// Pages as text: everything that came from mail or from a request is escaped here, and a
// page never carries a script or an inline style (the Content-Security-Policy forbids
// both), so it works, and is safe, without JavaScript.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http_server.h"

namespace vorna {

// Text for an element's content or a quoted attribute value: & < > " ' escaped, bytes that
// are no UTF-8 replaced by U+FFFD, control characters but tab and line feed dropped.
std::string EscapeHtml(std::string_view text);

// The address masked for a page that must not give it away: "a…@example.org".
std::string MaskAddress(std::string_view address);
// Every address in free text masked (the body of an archived message).
std::string MaskAddressesInText(std::string_view text);

struct Crumb {
    std::string label;  // plain text
    std::string href;   // already a safe path ("" for the current page)
};

// A whole page: title and trail escaped here; content is HTML made by the caller from
// escaped parts. root: the path prefix the proxy serves the site under ("" or "/vorna").
std::string RenderPage(std::string_view root, std::string_view title,
                       const std::vector<Crumb>& trail, std::string_view content);

// The fields every answer carries: a policy that allows no script, no inline style, no
// frames, forms only to this site; no sniffing; no Referer (links hold tokens).
void AddSafetyFields(HttpResponse& response);

// A plain page for an error or refusal, with its status.
HttpResponse ErrorPage(std::string_view root, int status, std::string_view message);

// A moment (seconds since 1970) as pages show it, "2026-12-13 21:40 UTC", and as Atom
// wants it, "2026-12-13T21:40:00Z".
std::string DateText(int64_t seconds);
std::string Rfc3339(int64_t seconds);

// The site's one style sheet.
std::string_view StyleSheet();

}  // namespace vorna
