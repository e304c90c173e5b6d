// The daemon's running counts for monitoring (messages queued, recipients handed over,
// failures by class, posts per list): named counters in the Prometheus form, name and
// labels together ("vorna_list_posts_total{list=\"friends\"}"). The daemon keeps them in a
// file of its data directory, written whole every few seconds, so that vorna-web can show
// them and a restart continues the counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vorna {

inline constexpr const char* kCountersFileName = "vorna.counters";

// Adds to the counter of that name (thread-safe).
void CountUp(std::string_view name, uint64_t by = 1);
// A counter name with one label, its value escaped as the text format asks.
std::string CounterName(std::string_view metric, std::string_view label, std::string_view value);

std::map<std::string, uint64_t> CounterSnapshot();
// Whether a counter changed since the last save.
bool CountersChanged();

// "NAME VALUE" a line; lines that are no such pair are skipped.
std::map<std::string, uint64_t> ParseCounters(std::string_view text);
// Adds the file's counts (at a start: the counts continue). False when it exists but
// cannot be read.
bool LoadCounters(const std::string& path);
// Writes the file whole, crash-safely. False when it cannot be written.
bool SaveCounters(const std::string& path);

// Saves the counters to the file every interval while they change, and once more at Stop.
class CountersRecorder {
  public:
    CountersRecorder() = default;
    ~CountersRecorder() { Stop(); }
    CountersRecorder(const CountersRecorder&) = delete;
    CountersRecorder& operator=(const CountersRecorder&) = delete;
    void Start(std::string path, std::chrono::milliseconds interval);
    void Stop();

  private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace vorna
