// What vorna-web reads of the configuration store, read-only and without its lock (as
// "vornactl show" does): the lists and their web keys, the base URL and the archive root.
// A copy is kept and read again once it is a few seconds old, so changes made with
// vornactl show without a restart.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

struct WebListSettings {
    std::string name;           // as stored
    bool archiving = false;     // ArcEnabled: originals are kept
    bool published = false;     // WebArchive: the archive is served
    bool maskAddresses = true;  // WebMaskAddresses
};

struct SiteSettings {
    bool readable = false;    // the store could be read
    std::string baseUrl;      // WebBaseURL without a trailing "/"; may be empty
    std::string root;         // the path part of it ("" or "/vorna"): links start with it
    std::string dataDirectory;  // the daemon's: "" (here) or ending in "/"
    std::string archiveRoot;    // the daemon's archive folder
    std::string queueDirectory;
    std::vector<WebListSettings> lists;

    // The list of that name (the address case rule), or null.
    const WebListSettings* Find(std::string_view name) const;
};

// The store named (empty: the one here, as vornactl chooses).
SiteSettings ReadSiteSettings(const std::string& configPath);

// The path part of a base URL: "https://host/vorna/" gives "/vorna"; none gives "".
std::string PathOfBaseUrl(std::string_view baseUrl);

class SiteSettingsSource {
  public:
    explicit SiteSettingsSource(std::string configPath,
                                std::chrono::milliseconds freshness = std::chrono::seconds(2));
    std::shared_ptr<const SiteSettings> Current();

  private:
    std::string configPath_;
    std::chrono::milliseconds freshness_;
    std::mutex mutex_;
    std::shared_ptr<const SiteSettings> current_;
    std::chrono::steady_clock::time_point readAt_;
};

}  // namespace vorna
