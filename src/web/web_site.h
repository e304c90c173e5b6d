// The site vorna-web serves: one handler for every request, with the limits that keep a
// client from taking more than its share (requests per second, searches at a time).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/http_server.h"
#include "web/rate_limiter.h"
#include "web/request_target.h"
#include "web/site_settings.h"
#include "webarchive/web_archive.h"

namespace vorna {

// Open archives kept for the next request, per list.
inline constexpr size_t kIdleArchivesPerList = 8;

struct WebSiteOptions {
    std::string configPath;                        // empty: the store in the current directory
    RateLimit requests{20, 100};                   // any request, per client
    RateLimit searches{2, 10};                     // searches and link actions, per client
    unsigned searchSlots = 4;                      // searches running at one time
    std::chrono::milliseconds refreshEvery{2000};  // how stale an archive index may be
    bool metrics = true;                           // serve /metrics
};

class WebSite {
  public:
    explicit WebSite(WebSiteOptions options);
    HttpResponse Handle(const HttpRequest& request);

  private:
    HttpResponse Route(const HttpRequest& request, const std::string& client);
    // "/lists/LIST/...": target.segments has at least two.
    HttpResponse Archive(const SiteSettings& site, const RequestTarget& target,
                         const std::string& client);
    bool RefreshDue(const std::string& list);
    // An open archive of the list, one kept from an earlier request when there is one: its
    // connection keeps the index's pages cached. One request uses it at a time.
    std::unique_ptr<WebArchive> TakeArchive(const std::string& archiveRoot, const std::string& list,
                                            std::string& problem);
    void GiveBack(const std::string& list, std::unique_ptr<WebArchive> archive);

    WebSiteOptions options_;
    SiteSettingsSource settings_;
    RateLimiter requests_;
    RateLimiter costly_;
    WorkSlots searchSlots_;
    std::mutex refreshMutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> refreshedAt_;
    std::mutex archivesMutex_;
    std::map<std::string, std::vector<std::unique_ptr<WebArchive>>> idleArchives_;
};

}  // namespace vorna
