/*
 * Answers every HTTP request of vorna-web. Handle applies the per-client request limit and the
 * method check. Route then parses the target and sends it to the action pages, the fixed pages,
 * the metrics or the archives. Each request takes one settings copy from SiteSettingsSource.
 * Searches and POSTed link actions also pay from the costlier limiter, and searches hold a work
 * slot while they run. Opened archives are pooled per list between requests, taken out by
 * TakeArchive and returned by GiveBack.
 */
#include "web/web_site.h"

#include <cstdio>
#include <ctime>

#include "archives/original_store.h"
#include "platform/files.h"
#include "web/action_pages.h"
#include "web/archive_pages.h"
#include "web/html.h"
#include "web/metrics.h"
#include "web/request_target.h"
#include "webarchive/web_archive.h"

namespace vorna {

namespace {

// A plain-text response carrying the fields AddSafetyFields adds; most non-HTML answers here start
// from it.
HttpResponse Plain(int status, std::string text) {
    HttpResponse response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = std::move(text);
    AddSafetyFields(response);
    return response;
}

}  // namespace

WebSite::WebSite(WebSiteOptions options)
    : options_(std::move(options)),
      settings_(options_.configPath),
      requests_(options_.requests),
      costly_(options_.searches),
      searchSlots_(options_.searchSlots) {}

// Every request costs one token of its client's bucket before anything else is looked at, whatever
// its method, so a flood of refused methods is limited too.
HttpResponse WebSite::Handle(const HttpRequest& request) {
    std::string client = ClientOf(request);
    if (!requests_.Take(client)) {
        HttpResponse response = Plain(429, "Too many requests; try again in a moment.\n");
        response.headers.emplace_back("Retry-After", "5");
        return response;
    }
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
        HttpResponse response = Plain(405, "Method not allowed.\n");
        response.headers.emplace_back("Allow", "GET, HEAD, POST");
        return response;
    }
    return Route(request, client);
}

// Returns true at most once per refreshEvery per list, across all threads, and the first request
// for a list always gets true. The time is stored before the refresh runs, so requests arriving
// meanwhile skip it.
bool WebSite::RefreshDue(const std::string& list) {
    std::lock_guard<std::mutex> hold(refreshMutex_);
    auto now = std::chrono::steady_clock::now();
    auto found = refreshedAt_.find(list);
    if (found != refreshedAt_.end() && now - found->second < options_.refreshEvery) return false;
    refreshedAt_[list] = now;
    return true;
}

HttpResponse WebSite::Archive(const SiteSettings& site, const RequestTarget& target,
                              const std::string& client) {
    // Route comes here only with at least two segments, so segments[1] exists.
    const std::string& listName = target.segments[1];
    const WebListSettings* list = site.Find(listName);
    // A list that is not published is not told apart from one that does not exist.
    if (list == nullptr || !list->published)
        return ErrorPage(site.root, 404, "There is no such list here.");
    std::string problem;
    std::vector<std::string> rest(target.segments.begin() + 2, target.segments.end());
    // Only "/lists/NAME/search" with a non-empty q counts as a search; other archive pages skip
    // both search limits.
    bool search = rest.size() == 1 && rest[0] == "search" && !ValueOf(target.query, "q").empty();
    // The costlier token is spent first, so a search that then finds no slot within 3 s has still
    // used its token.
    if (search && !costly_.Take(client)) {
        HttpResponse response =
            ErrorPage(site.root, 429, "Too many searches; try again in a moment.");
        response.headers.emplace_back("Retry-After", "5");
        return response;
    }
    if (search && !searchSlots_.TakeWithin(std::chrono::seconds(3))) {
        HttpResponse response =
            ErrorPage(site.root, 503, "The search is busy; try again in a moment.");
        response.headers.emplace_back("Retry-After", "2");
        return response;
    }
    // Once a slot is taken, it is given back on every path out of this function, error pages
    // included. With no search the guard holds null and gives nothing.
    struct SlotGuard {
        WorkSlots* slots;
        ~SlotGuard() {
            if (slots != nullptr) slots->Give();
        }
    } guard{search ? &searchSlots_ : nullptr};
    // Uses a pooled archive if one is idle, or opens a fresh one. When none opens, three cases are
    // told apart: archiving off, no originals folder yet, or a failure to open. Only the last is
    // logged and answered with 503.
    std::unique_ptr<WebArchive> archive = TakeArchive(site.archiveRoot, list->name, problem);
    if (!archive) {
        if (!list->archiving) return ErrorPage(site.root, 404, "This list keeps no archive.");
        if (!DirectoryExists(OriginalsDirectory(site.archiveRoot, list->name)))
            return ErrorPage(site.root, 404, "Nothing is archived yet.");
        std::fprintf(stderr, "vorna-web: the archive of %s cannot be opened: %s\n",
                     list->name.c_str(), problem.c_str());
        return ErrorPage(site.root, 503, "The archive cannot be read now.");
    }
    // A failed refresh is logged, but the page is still served from the index as it stands.
    if (RefreshDue(list->name) && !archive->Refresh(problem))
        std::fprintf(stderr, "vorna-web: the index of %s is not up to date: %s\n",
                     list->name.c_str(), problem.c_str());
    HttpResponse response = ArchivePage(site, *list, *archive, rest, target);
    // The archive returns to the pool for the next request of this list.
    GiveBack(list->name, std::move(archive));
    return response;
}

std::unique_ptr<WebArchive> WebSite::TakeArchive(const std::string& archiveRoot,
                                                 const std::string& list, std::string& problem) {
    {
        std::lock_guard<std::mutex> hold(archivesMutex_);
        // The lock covers only the pool; a new archive is opened after the lock is released, so a
        // slow open does not hold up other requests.
        std::vector<std::unique_ptr<WebArchive>>& idle = idleArchives_[list];
        if (!idle.empty()) {
            std::unique_ptr<WebArchive> archive = std::move(idle.back());
            idle.pop_back();
            return archive;
        }
    }
    return WebArchive::Open(archiveRoot, list, problem);
}

void WebSite::GiveBack(const std::string& list, std::unique_ptr<WebArchive> archive) {
    std::lock_guard<std::mutex> hold(archivesMutex_);
    std::vector<std::unique_ptr<WebArchive>>& idle = idleArchives_[list];
    // At most kIdleArchivesPerList archives stay pooled per list; a surplus one is destroyed when
    // its pointer leaves scope here.
    if (idle.size() < kIdleArchivesPerList) idle.push_back(std::move(archive));
}

HttpResponse WebSite::Route(const HttpRequest& request, const std::string& client) {
    // One settings copy serves the whole request, even if a reread happens meanwhile.
    std::shared_ptr<const SiteSettings> site = settings_.Current();
    RequestTarget target;
    std::string problem;
    // The target is parsed before the readability check, so a bad address gets 400 even when the
    // configuration cannot be read.
    if (!ParseRequestTarget(request.target, target, problem))
        return ErrorPage(site->root, 400, "This address is refused: " + problem + ".");
    const std::vector<std::string>& s = target.segments;
    bool post = request.method == "POST";
    if (!site->readable) return ErrorPage(site->root, 503, "The configuration cannot be read now.");

    // Links of mail take GET and POST; only a POST costs a token of the costlier limiter.
    if (s.size() >= 1 && (s[0] == "unsubscribe" || s[0] == "confirm" || s[0] == "moderate")) {
        if (post && !costly_.Take(client)) {
            HttpResponse response =
                ErrorPage(site->root, 429, "Too many requests; try again in a moment.");
            response.headers.emplace_back("Retry-After", "5");
            return response;
        }
        WebActionContext context{options_.configPath};
        std::vector<std::string> rest(s.begin() + 1, s.end());
        if (s[0] == "unsubscribe") return UnsubscribePage(*site, context, request, rest);
        if (s[0] == "confirm") return ConfirmPage(*site, context, request, rest);
        return ModeratePage(*site, context, request, rest);
    }
    // Every other page is read-only, so a POST to it gets 405.
    if (post) {
        HttpResponse response = Plain(405, "Only the links of mail take a POST.\n");
        response.headers.emplace_back("Allow", "GET, HEAD");
        return response;
    }
    if (s.empty()) return ListsPage(*site);
    if (s.size() == 1 && s[0] == "style.css") {
        HttpResponse response;
        response.contentType = "text/css; charset=utf-8";
        response.body = std::string(StyleSheet());
        AddSafetyFields(response);
        response.headers.emplace_back("Cache-Control", "max-age=3600");
        return response;
    }
    // An empty 204 with no content type instead of a 404 page.
    if (s.size() == 1 && s[0] == "favicon.ico") {
        HttpResponse response = Plain(204, "");
        response.contentType.clear();
        return response;
    }
    // With metrics off, "/metrics" falls through to the 404 below.
    if (s.size() == 1 && s[0] == "metrics" && options_.metrics) {
        HttpResponse response =
            Plain(200, MetricsText(*site, static_cast<int64_t>(std::time(nullptr))));
        // The content type of the Prometheus text format, version 0.0.4.
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return response;
    }
    if (s.size() >= 2 && s[0] == "lists") return Archive(*site, target, client);
    return ErrorPage(site->root, 404, "There is no such page.");
}

}  // namespace vorna
