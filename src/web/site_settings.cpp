/*
 * Reads the web-facing settings from the configuration store into a SiteSettings value, and hands
 * out a shared, periodically reread copy through SiteSettingsSource. ReadSiteSettings opens the
 * store and takes the global settings for the base URL and queue folder. It then walks the list
 * names, collecting each list's archive and web flags. Current decides when that read runs again.
 */
#include "web/site_settings.h"

#include "archives/archiver.h"
#include "config/config_store.h"
#include "config/key_catalogue.h"
#include "config/key_reader.h"
#include "control/list_admin.h"
#include "lists/members.h"
#include "platform/files.h"
#include "settings/global_settings.h"

namespace vorna {

// A linear search that uses SameAddress for the comparison and returns the first match.
const WebListSettings* SiteSettings::Find(std::string_view name) const {
    for (const WebListSettings& list : lists)
        if (SameAddress(list.name, name)) return &list;
    return nullptr;
}

std::string PathOfBaseUrl(std::string_view baseUrl) {
    size_t scheme = baseUrl.find("://");
    if (scheme == std::string_view::npos) return {};
    size_t slash = baseUrl.find('/', scheme + 3);
    if (slash == std::string_view::npos) return {};
    std::string path(baseUrl.substr(slash));
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

SiteSettings ReadSiteSettings(const std::string& configPath) {
    SiteSettings site;
    ConfigHandle store = OpenConfigForReading(configPath);
    // An unreadable store yields the defaults: readable false, no lists and empty paths.
    if (!store) return site;
    site.readable = true;
    site.dataDirectory = DataDirectoryOfConfig(configPath);
    GlobalSettings global = ReadGlobalSettings(store, false, GetProgramDirectory());
    // Where the daemon, run in the data directory, keeps them.
    site.archiveRoot = site.dataDirectory + ArchiveOptions().root;
    // The queue folder is resolved against the data directory unless that directory is "".
    site.queueDirectory = site.dataDirectory.empty()
                              ? global.queueDirectory
                              : ResolvePath(site.dataDirectory, global.queueDirectory);
    site.baseUrl = global.webBaseUrl;  // checked there: a bad one makes no links either
    site.root = PathOfBaseUrl(site.baseUrl);
    NameListCursor cursor = NameListOpen(store, "", "");
    for (std::string list = NameListNext(cursor); !list.empty(); list = NameListNext(cursor)) {
        // Every stored name except kSystemApplication becomes a list, in the cursor's order.
        if (list == kSystemApplication) continue;
        WebListSettings entry;
        entry.name = list;
        TableKeyReader read(store, list, ListKeys());
        read.Flag("ArcEnabled", entry.archiving);
        read.Flag("WebArchive", entry.published);
        read.Flag("WebMaskAddresses", entry.maskAddresses);
        site.lists.push_back(std::move(entry));
    }
    NameListClose(cursor);
    (void)ConfigClose(store);
    return site;
}

SiteSettingsSource::SiteSettingsSource(std::string configPath, std::chrono::milliseconds freshness)
    : configPath_(std::move(configPath)), freshness_(freshness) {}

// Rereads when there is no copy yet or the held one is at least freshness old (2 s by default).
// The read runs under the mutex, so callers arriving meanwhile wait for it. Requests still holding
// the older pointer keep using it unchanged.
std::shared_ptr<const SiteSettings> SiteSettingsSource::Current() {
    std::lock_guard<std::mutex> hold(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (!current_ || now - readAt_ >= freshness_) {
        current_ = std::make_shared<const SiteSettings>(ReadSiteSettings(configPath_));
        readAt_ = now;
    }
    return current_;
}

}  // namespace vorna
