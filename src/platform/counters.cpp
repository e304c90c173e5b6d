/*
 * Keeps one process-wide table of named counters behind a single mutex, along with a flag that
 * records whether anything changed since the last save. CountUp adds to a counter and creates it
 * at zero if needed, while CounterName builds a labelled name whose value is escaped so it reads
 * back. LoadCounters adds a saved file's counts onto the table. SaveCounters writes one "name
 * value" line per counter and clears the flag, setting it again when the write fails.
 * CountersRecorder runs a thread that saves only while the flag is set, once per interval, and
 * saves one last time on Stop.
 */
#include "platform/counters.h"

#include <charconv>
#include <mutex>

#include "platform/files.h"

namespace vorna {

namespace {

struct CounterState {
    std::mutex mutex;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, uint64_t, std::less<>> counts;
    bool changed = false;
};

CounterState& State() {
    static CounterState state;
    return state;
}

// A name as the text format allows it, labels and all, so a damaged file never puts
// something else into the metrics page.
bool IsCounterName(std::string_view name) {
    if (name.empty() || name.size() > 512) return false;
    size_t brace = name.find('{');
    std::string_view metric = name.substr(0, brace);
    for (size_t i = 0; i < metric.size(); ++i) {
        char c = metric[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        // Digits are allowed only after the first character of the metric part.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    if (metric.empty()) return false;
    if (brace == std::string_view::npos) return true;
    // The label part is not parsed further: it must end with '}' and hold no control character or
    // space.
    if (name.back() != '}') return false;
    for (char c : name.substr(brace))
        if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return false;
    return true;
}

}  // namespace

void CountUp(std::string_view name, uint64_t by) {
    CounterState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    auto found = s.counts.find(name);
    // A new name starts at zero before adding; the sum wraps around if it passes the uint64_t
    // maximum.
    if (found == s.counts.end()) found = s.counts.emplace(std::string(name), 0).first;
    found->second += by;
    s.changed = true;
}

std::string CounterName(std::string_view metric, std::string_view label, std::string_view value) {
    std::string name(metric);
    name += '{';
    name += label;
    name += "=\"";
    for (char c : value) {
        // Backslash, quote and newline are escaped, and other control characters and spaces become
        // '_'. So the value a b" gives a_b\", and the name still passes IsCounterName when it is
        // loaded back.
        if (c == '\\' || c == '"') {
            name += '\\';
            name += c;
        } else if (c == '\n') {
            name += "\\n";
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != ' ') {
            name += c;
        } else {
            name += '_';
        }
    }
    name += "\"}";
    return name;
}

std::map<std::string, uint64_t> CounterSnapshot() {
    CounterState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    return {s.counts.begin(), s.counts.end()};
}

bool CountersChanged() {
    CounterState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.changed;
}

std::map<std::string, uint64_t> ParseCounters(std::string_view text) {
    std::map<std::string, uint64_t> counts;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The line splits at its last space. Lines with no space, a number with trailing
        // characters, or a name IsCounterName refuses are skipped, and a repeated name keeps its
        // last value.
        size_t blank = line.rfind(' ');
        if (blank == std::string_view::npos) continue;
        std::string_view name = line.substr(0, blank);
        std::string_view number = line.substr(blank + 1);
        uint64_t value = 0;
        auto [last, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error != std::errc() || last != number.data() + number.size() || !IsCounterName(name))
            continue;
        counts[std::string(name)] = value;
    }
    return counts;
}

bool LoadCounters(const std::string& path) {
    // A missing file counts as success, with nothing to add.
    if (!FileExists(path)) return true;
    std::string text;
    if (!ReadWholeRegularFile(path, text)) return false;
    CounterState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    // File counts are added to, not put in place of, what is in memory, so counts made before
    // loading survive; loading one file twice adds it twice.
    for (const auto& [name, value] : ParseCounters(text)) s.counts[name] += value;
    return true;
}

bool SaveCounters(const std::string& path) {
    std::string text;
    CounterState& s = State();
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        for (const auto& [name, value] : s.counts)
            text += name + " " + std::to_string(value) + "\n";
        // The flag is cleared before the write, under the lock, so a CountUp during the write sets
        // it again for the next save; a failed write restores it.
        s.changed = false;
    }
    if (ReplaceFileContent(path, text)) return true;
    std::lock_guard<std::mutex> hold(s.mutex);
    s.changed = true;
    return false;
}

void CountersRecorder::Start(std::string path, std::chrono::milliseconds interval) {
    // Stopping first ends any running thread and saves its changes to the old path before path_ is
    // replaced.
    Stop();
    path_ = std::move(path);
    thread_ = std::jthread([this, interval](std::stop_token stop) {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stop.stop_requested()) {
            // The predicate is always false, so the wait ends only when the interval runs out or a
            // stop is requested through the token.
            wake_.wait_for(hold, stop, interval, [] { return false; });
            if (CountersChanged()) (void)SaveCounters(path_);
        }
    });
}

void CountersRecorder::Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    // This final save runs after the join, so counts made since the last interval still reach the
    // file.
    if (CountersChanged()) (void)SaveCounters(path_);
}

}  // namespace vorna
