// The archive's pages: the lists, a list's months, a month by thread and by date, a
// message, its parts for download, the Atom feed and the search. Every text from mail is
// escaped (html.h), and masked when the list masks addresses.
#pragma once

#include <string>
#include <vector>

#include "web/http_server.h"
#include "web/request_target.h"
#include "web/site_settings.h"

namespace vorna {

class WebArchive;

// Results a search page shows at once.
inline constexpr size_t kSearchPageSize = 20;

HttpResponse ListsPage(const SiteSettings& site);

// One page of the list's archive: `rest` are the segments after "/lists/LIST".
HttpResponse ArchivePage(const SiteSettings& site, const WebListSettings& list, WebArchive& archive,
                         const std::vector<std::string>& rest, const RequestTarget& target);

}  // namespace vorna
