/*
 * Serves a list's archive as HTML pages, an Atom feed and attachment downloads, all read from a
 * WebArchive. ArchivePage takes the path segments after the list's name and checks their shape: a
 * month as YYYY-MM, a positive message number, a part index. It then hands the request to one page
 * builder, and answers 404 for any other shape. Each builder gets its data from the archive, joins
 * escaped HTML fragments with links from ListPaths, and passes them to Page, which wraps them in
 * the site layout and adds the safety headers. Text from mail goes through Shown or Sender, so
 * masking follows the list's maskAddresses setting.
 */
#include "web/archive_pages.h"

#include <charconv>

#include "web/html.h"
#include "webarchive/web_archive.h"

namespace vorna {

namespace {

// Accepts only four digits, a dash at index 4 and two more digits. The month is compared as text,
// which works because it is always two digits, so "2024-13" and "2024-00" fall outside "01".."12".
// The year is not range-checked.
bool IsMonth(const std::string& text) {
    if (text.size() != 7 || text[4] != '-') return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != 4 && (text[i] < '0' || text[i] > '9')) return false;
    return text.substr(5) >= "01" && text.substr(5) <= "12";
}

// Digits only (no sign, no blank), at most nine of them.
bool ReadIndex(const std::string& text, uint32_t& number) {
    // Nine digits always fit in uint32_t (at most 999999999), so from_chars cannot report overflow
    // here. The leading-digit test also rules out a sign or a space, and the end check rejects
    // trailing text such as "12a".
    if (text.empty() || text.size() > 9 || text[0] < '0' || text[0] > '9') return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

// Message numbers must be at least 1, while a part index that ReadIndex accepts may be 0.
bool ReadNumber(const std::string& text, uint32_t& number) {
    return ReadIndex(text, number) && number > 0;
}

// Builds the links of one list's pages. Both members already carry the site prefix, so results
// only need HTML escaping to become hrefs. A month link ends in "/", and the by-date view is that
// link plus "date".
struct ListPaths {
    std::string root;  // the site's path prefix
    std::string list;  // "/lists/NAME" with the prefix

    std::string Month(const std::string& month) const { return list + "/" + month + "/"; }
    std::string Message(const std::string& month, uint32_t number) const {
        return list + "/" + month + "/" + std::to_string(number);
    }
};

// The list name is URL-escaped so that a name with '/' or spaces stays one path segment.
ListPaths PathsOf(const SiteSettings& site, const WebListSettings& list) {
    return {site.root, site.root + "/lists/" + EscapeUrlComponent(list.name)};
}

// A text from mail as the list shows it: addresses masked when the list asks.
std::string Shown(const WebListSettings& list, std::string_view text) {
    // Masking runs before escaping, so the address scan sees the raw characters and the masked
    // result is escaped like any other text.
    return EscapeHtml(list.maskAddresses ? MaskAddressesInText(text) : std::string(text));
}

// A display name goes through Shown, so an address inside it is masked too. With no name, the bare
// address is masked whole by MaskAddress. Both results are already escaped, so callers insert them
// as they are.
std::string Sender(const WebListSettings& list, const ArchivedSummary& m) {
    if (!m.fromName.empty()) return Shown(list, m.fromName);
    return EscapeHtml(list.maskAddresses ? MaskAddress(m.fromAddress) : m.fromAddress);
}

// Returns raw text; each caller escapes it.
std::string SubjectOf(const ArchivedSummary& m) {
    return m.subject.empty() ? std::string("(no subject)") : m.subject;
}

// Every HTML page of the archive is built here: RenderPage makes the layout and AddSafetyFields
// attaches the headers. The status is not set here, which is why SearchPage sets it afterwards.
HttpResponse Page(const SiteSettings& site, const std::string& title,
                  const std::vector<Crumb>& trail, const std::string& content) {
    HttpResponse response;
    response.body = RenderPage(site.root, title, trail, content);
    AddSafetyFields(response);
    return response;
}

// Breadcrumbs up to the list, plus the month when one is given. Callers push the current page's
// crumb with an empty href so that it renders as plain text.
std::vector<Crumb> Trail(const SiteSettings& site, const WebListSettings& list,
                         const std::string& month = {}) {
    ListPaths paths = PathsOf(site, list);
    std::vector<Crumb> trail = {{"Lists", site.root + "/"}, {list.name, paths.list + "/"}};
    if (!month.empty()) trail.push_back({month, paths.Month(month)});
    return trail;
}

HttpResponse MonthsPage(const SiteSettings& site, const WebListSettings& list,
                        WebArchive& archive) {
    ListPaths paths = PathsOf(site, list);
    std::string content = "<form class=\"search\" method=\"get\" action=\"" +
                          EscapeHtml(paths.list + "/search") +
                          "\"><input type=\"search\" name=\"q\" maxlength=\"200\" "
                          "aria-label=\"Search words\"> <button type=\"submit\">Search</button>"
                          "</form>\n";
    content += "<p><a href=\"" + EscapeHtml(paths.list + "/feed.atom") + "\">Atom feed</a></p>\n";
    std::vector<MonthCount> months = archive.Months();
    if (months.empty()) content += "<p>Nothing is archived yet.</p>\n";
    content += "<table class=\"months\">\n<tr><th>Month</th><th>Messages</th><th></th></tr>\n";
    // Each month links to its thread view and, through the added "date" segment, to its date view.
    for (const MonthCount& m : months) {
        content += "<tr><td><a href=\"" + EscapeHtml(paths.Month(m.month)) + "\">" +
                   EscapeHtml(m.month) + "</a></td><td>" + std::to_string(m.messages) +
                   "</td><td><a href=\"" + EscapeHtml(paths.Month(m.month) + "date") +
                   "\">by date</a></td></tr>\n";
    }
    content += "</table>\n";
    // The list's own crumb has an empty href because this is the list's page.
    return Page(site, list.name, {{"Lists", site.root + "/"}, {list.name, ""}}, content);
}

std::string MessageLine(const ListPaths& paths, const WebListSettings& list,
                        const ArchivedSummary& m) {
    return "<a href=\"" + EscapeHtml(paths.Message(m.month, m.number)) + "\">" +
           EscapeHtml(SubjectOf(m)) + "</a> <span class=\"muted\">" + Sender(list, m) + ", " +
           EscapeHtml(DateText(m.date)) + "</span>";
}

HttpResponse MonthPage(const SiteSettings& site, const WebListSettings& list, WebArchive& archive,
                       const std::string& month, bool byDate) {
    ListPaths paths = PathsOf(site, list);
    std::vector<ArchivedSummary> messages =
        byDate ? archive.MonthByDate(month) : archive.MonthByThread(month);
    // A month with nothing archived answers 404 rather than an empty list, even when the month is
    // well formed.
    if (messages.empty()) return ErrorPage(site.root, 404, "No message was archived that month.");
    std::string content = "<p>" + std::to_string(messages.size()) + " messages. ";
    content += byDate ? "<a href=\"" + EscapeHtml(paths.Month(month)) + "\">By thread</a>"
                      : "<a href=\"" + EscapeHtml(paths.Month(month) + "date") + "\">By date</a>";
    content += "</p>\n<ul class=\"thread\">\n";
    for (const ArchivedSummary& m : messages) {
        // Indentation is capped at 5 because the style sheet defines classes d1 to d5 only. The
        // date view is flat, so every item gets d0.
        uint32_t depth = byDate ? 0 : std::min<uint32_t>(m.depth, 5);
        content += "<li class=\"d" + std::to_string(depth) + "\">" + MessageLine(paths, list, m) +
                   "</li>\n";
    }
    content += "</ul>\n";
    std::vector<Crumb> trail = Trail(site, list);
    trail.push_back({month, ""});
    return Page(site, list.name + ", " + month + (byDate ? " by date" : " by thread"), trail,
                content);
}

// Rounds to the nearest unit: 1536 bytes gives (1536 + 512) / 1024 = 2 KB, and 1023 stays "1023
// bytes".
std::string SizeText(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    if (bytes < 1024 * 1024) return std::to_string((bytes + 512) / 1024) + " KB";
    return std::to_string((bytes + 512 * 1024) / (1024 * 1024)) + " MB";
}

HttpResponse MessagePage(const SiteSettings& site, const WebListSettings& list, WebArchive& archive,
                         const std::string& month, uint32_t number) {
    std::optional<MessageView> view = archive.Message(month, number);
    if (!view) return ErrorPage(site.root, 404, "There is no such message.");
    ListPaths paths = PathsOf(site, list);
    std::string content = "<dl class=\"headers\">\n";
    // Header names are only escaped, while values pass through Shown so that addresses in them are
    // masked.
    for (const auto& [name, value] : view->headers)
        content += "<dt>" + EscapeHtml(name) + "</dt><dd>" + Shown(list, value) + "</dd>\n";
    content += "</dl>\n";
    for (const std::string& text : view->textParts)
        content += "<pre class=\"body\">" + Shown(list, text) + "</pre>\n";
    if (!view->attachments.empty()) {
        content += "<h2>Attachments</h2>\n<ul class=\"attachments\">\n";
        for (const PartSummary& part : view->attachments) {
            // An attachment with no file name is labelled by its index, which is also the segment
            // its download link uses.
            std::string name =
                part.fileName.empty() ? "part " + std::to_string(part.index) : part.fileName;
            content +=
                "<li><a href=\"" +
                EscapeHtml(paths.Message(month, number) + "/parts/" + std::to_string(part.index)) +
                "\">" + EscapeHtml(name) + "</a> <span class=\"muted\">" +
                EscapeHtml(part.contentType) + ", " + SizeText(part.size) + "</span></li>\n";
        }
        content += "</ul>\n";
    }
    content += "<p><a href=\"" + EscapeHtml(paths.Month(month)) + "\">Back to " +
               EscapeHtml(month) + "</a></p>\n";
    std::vector<Crumb> trail = Trail(site, list, month);
    trail.push_back({std::to_string(number), ""});
    return Page(site, SubjectOf(view->summary), trail, content);
}

// A file name for Content-Disposition: RFC 5987 form, and a plain ASCII fallback.
std::string DispositionOf(const std::string& fileName) {
    std::string ascii;
    // The ASCII fallback keeps printable characters except the quote, backslash, slash and
    // semicolon, which could end or break the quoted filename. Every other byte, including each
    // byte of a multi-byte character, becomes '_', so a;b"c gives a_b_c.
    for (char c : fileName) {
        auto u = static_cast<unsigned char>(c);
        ascii += (u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '/' && c != ';') ? c : '_';
    }
    // An empty name uses "attachment" in both the plain and the RFC 5987 form.
    if (ascii.empty()) ascii = "attachment";
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
           EscapeUrlComponent(fileName.empty() ? ascii : fileName);
}

HttpResponse PartDownload(const SiteSettings& site, WebArchive& archive, const std::string& month,
                          uint32_t number, uint32_t index) {
    std::optional<Attachment> part = archive.Part(month, number, index);
    // A missing message or part index answers 404 like any other unknown page.
    if (!part) return ErrorPage(site.root, 404, "There is no such part.");
    HttpResponse response;
    // Never shown by the browser as a page of this site, whatever the sender called it.
    response.contentType = "application/octet-stream";
    response.body = std::move(part->bytes);
    response.headers.emplace_back("Content-Disposition", DispositionOf(part->fileName));
    AddSafetyFields(response);
    // Added after the general policy, so the download carries two Content-Security-Policy fields,
    // and the sandbox one applies on top of the first.
    response.headers.emplace_back("Content-Security-Policy", "sandbox");
    return response;
}

std::string XmlText(std::string_view text) {
    // Atom text uses the same escaping as HTML; each entity it produces is also valid in XML.
    return EscapeHtml(text);
}

HttpResponse AtomFeed(const SiteSettings& site, const WebListSettings& list, WebArchive& archive) {
    ListPaths paths = PathsOf(site, list);
    // Cutting root's length off the end of baseUrl leaves the part before the site prefix, since
    // paths.list already starts with root. With an empty baseUrl, the ids and links are relative
    // paths.
    std::string base = site.baseUrl.empty()
                           ? std::string()
                           : site.baseUrl.substr(0, site.baseUrl.size() - site.root.size());
    std::vector<ArchivedSummary> latest = archive.Latest(20);
    std::string feed =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
    feed += "<title>" + XmlText(list.name) + "</title>\n";
    feed += "<id>" + XmlText(base + paths.list + "/") + "</id>\n";
    feed += "<link rel=\"alternate\" href=\"" + XmlText(base + paths.list + "/") + "\"/>\n";
    feed += "<link rel=\"self\" href=\"" + XmlText(base + paths.list + "/feed.atom") + "\"/>\n";
    // The feed's updated time is the first entry's date, or moment 0 (1970-01-01T00:00:00Z) when
    // nothing is archived.
    feed += "<updated>" + Rfc3339(latest.empty() ? 0 : latest.front().date) + "</updated>\n";
    for (const ArchivedSummary& m : latest) {
        std::string href = base + paths.Message(m.month, m.number);
        // The author follows Sender's choice but stays unescaped until XmlText. A display name is
        // also scanned for addresses when the list masks them.
        std::string author = !m.fromName.empty()  ? m.fromName
                             : list.maskAddresses ? MaskAddress(m.fromAddress)
                                                  : m.fromAddress;
        if (list.maskAddresses) author = MaskAddressesInText(author);
        feed += "<entry>\n<title>" + XmlText(SubjectOf(m)) + "</title>\n";
        feed += "<id>" + XmlText(href) + "</id>\n";
        feed += "<link rel=\"alternate\" href=\"" + XmlText(href) + "\"/>\n";
        feed += "<updated>" + Rfc3339(m.date) + "</updated>\n";
        feed += "<author><name>" + XmlText(author) + "</name></author>\n</entry>\n";
    }
    feed += "</feed>\n";
    HttpResponse response;
    response.contentType = "application/atom+xml; charset=utf-8";
    response.body = std::move(feed);
    AddSafetyFields(response);
    return response;
}

HttpResponse SearchPage(const SiteSettings& site, const WebListSettings& list, WebArchive& archive,
                        const RequestTarget& target) {
    ListPaths paths = PathsOf(site, list);
    // An absent q gives an empty query, which shows only the form.
    std::string query = ValueOf(target.query, "q");
    uint32_t page = 1;
    std::string pageText = ValueOf(target.query, "page");
    // A page that is not a positive number, or is above 50, falls back to 1 without an error. Page
    // 3 reads results from offset (3 - 1) * 20 = 40.
    if (!pageText.empty() && (!ReadNumber(pageText, page) || page > 50)) page = 1;
    std::string content =
        "<form class=\"search\" method=\"get\" action=\"" + EscapeHtml(paths.list + "/search") +
        "\"><input type=\"search\" name=\"q\" maxlength=\"200\" value=\"" + EscapeHtml(query) +
        "\" aria-label=\"Search words\"> <button type=\"submit\">Search</button>"
        "</form>\n";
    int status = 200;
    if (!query.empty()) {
        SearchHits hits = archive.Search(query, (page - 1) * kSearchPageSize, kSearchPageSize);
        if (!hits.problem.empty()) {
            // A problem reported by the search is shown as text, with status 400 instead of 200.
            status = 400;
            content += "<p>" + EscapeHtml(hits.problem) + "</p>\n";
        } else {
            content += "<p class=\"results\">" + std::to_string(hits.total) +
                       (hits.truncated ? " or more" : "") + " messages found.</p>\n";
            content += "<ul class=\"hits\">\n";
            for (const ArchivedSummary& m : hits.hits)
                content += "<li>" + MessageLine(paths, list, m) + "</li>\n";
            content += "</ul>\n";
            // The next link appears only while results remain past this page and the cap of 50 is
            // not reached. With 45 hits, page 2 ends at 40 < 45 and links to page 3, which ends at
            // 60 and offers no further link.
            if (page * kSearchPageSize < hits.total && page < 50)
                content += "<p><a rel=\"next\" href=\"" +
                           EscapeHtml(paths.list + "/search?q=" + EscapeUrlComponent(query) +
                                      "&page=" + std::to_string(page + 1)) +
                           "\">More results</a></p>\n";
        }
    }
    std::vector<Crumb> trail = Trail(site, list);
    trail.push_back({"Search", ""});
    HttpResponse response = Page(site, "Search " + list.name, trail, content);
    response.status = status;
    return response;
}

}  // namespace

// Lists not marked published are left out. If none is published, the list markup is replaced by
// one sentence.
HttpResponse ListsPage(const SiteSettings& site) {
    std::string content = "<ul class=\"lists\">\n";
    bool any = false;
    for (const WebListSettings& list : site.lists) {
        if (!list.published) continue;
        any = true;
        content += "<li><a href=\"" +
                   EscapeHtml(site.root + "/lists/" + EscapeUrlComponent(list.name) + "/") + "\">" +
                   EscapeHtml(list.name) + "</a></li>\n";
    }
    content += "</ul>\n";
    if (!any) content = "<p>No list shows its archive here.</p>\n";
    return Page(site, "Mailing lists", {{"Lists", ""}}, content);
}

// Accepts these path shapes, in order: none (months), feed.atom, search, MONTH, MONTH/date,
// MONTH/N and MONTH/N/parts/I; every other shape, including extra segments, is 404. The fixed
// names are tested before IsMonth, and "date" before ReadNumber, because neither would pass those
// checks.
HttpResponse ArchivePage(const SiteSettings& site, const WebListSettings& list, WebArchive& archive,
                         const std::vector<std::string>& rest, const RequestTarget& target) {
    if (rest.empty()) return MonthsPage(site, list, archive);
    if (rest.size() == 1 && rest[0] == "feed.atom") return AtomFeed(site, list, archive);
    if (rest.size() == 1 && rest[0] == "search") return SearchPage(site, list, archive, target);
    if (!IsMonth(rest[0])) return ErrorPage(site.root, 404, "There is no such page.");
    const std::string& month = rest[0];
    if (rest.size() == 1) return MonthPage(site, list, archive, month, false);
    if (rest.size() == 2 && rest[1] == "date") return MonthPage(site, list, archive, month, true);
    uint32_t number = 0;
    if (!ReadNumber(rest[1], number)) return ErrorPage(site.root, 404, "There is no such page.");
    if (rest.size() == 2) return MessagePage(site, list, archive, month, number);
    uint32_t index = 0;
    if (rest.size() == 4 && rest[2] == "parts" && ReadIndex(rest[3], index))
        return PartDownload(site, archive, month, number, index);
    return ErrorPage(site.root, 404, "There is no such page.");
}

}  // namespace vorna
