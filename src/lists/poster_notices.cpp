// The notice record; see poster_notices.h. Each line is the time of a notice (seconds
// since 1970), a blank and the poster's address in lower case.
#include "lists/poster_notices.h"

#include <ctime>
#include <vector>

#include "lists/list_files.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "platform/conversions.h"
#include "platform/files.h"

namespace vorna {

namespace {

constexpr size_t kRecordLineLimit = 300;  // a time, a blank and an address of 254 characters

struct NoticeEntry {
    int64_t at = 0;
    std::string address;
};

bool ParseEntry(std::string_view line, NoticeEntry& entry) {
    size_t blank = line.find(' ');
    if (blank == 0 || blank == std::string_view::npos || blank > 18) return false;
    int64_t at = 0;
    for (char c : line.substr(0, blank)) {
        if (c < '0' || c > '9') return false;
        at = at * 10 + (c - '0');
    }
    std::string_view address = line.substr(blank + 1);
    if (address.empty()) return false;
    entry.at = at;
    entry.address = std::string(address);
    return true;
}

// A notice of this time still counts: less than a day ago, or less than a day ahead (the
// clock was set back since).
bool Recent(int64_t at, int64_t now) {
    return at > now - kNoticeIntervalSeconds && at < now + kNoticeIntervalSeconds;
}

// The recent entries of the record; false when it exists but cannot be read.
bool LoadRecent(const std::string& name, int64_t now, std::vector<NoticeEntry>& entries) {
    if (!FileExists(name)) return true;
    FileHandle file = FileOpenExisting(name, false);
    if (!file) return false;
    std::string line;
    size_t lines = 0;
    while (lines < 2 * kNoticeRecordLimit && file.ReadLine(line, kRecordLineLimit)) {
        ++lines;
        NoticeEntry entry;
        if (line.empty() || line[0] == '#' || !ParseEntry(line, entry)) continue;
        if (Recent(entry.at, now)) entries.push_back(std::move(entry));
    }
    return !file.ReadFailed();
}

std::string RecordText(ListRecord& list, const std::vector<NoticeEntry>& entries) {
    std::string text = "# Notices of the list " + list.name + " to posters in the last day\n";
    for (const NoticeEntry& e : entries) text += std::to_string(e.at) + " " + e.address + "\n";
    return text;
}

}  // namespace

std::string NoticeRecordFile(std::string_view listName) {
    return "Notices." + ListFileStem(listName) + ".txt";
}

bool TakeNoticeTurn(ListRecord& list, std::string_view poster, int64_t now) {
    std::string name = NoticeRecordFile(list.name);
    std::string address = ToLowerAscii(poster);
    std::vector<NoticeEntry> entries;
    if (!LoadRecent(name, now, entries)) {
        LogLine(list.identity,
                "The notice record " + name + " cannot be read; no notice to " + address);
        return false;
    }
    for (const NoticeEntry& e : entries) {
        if (e.address == address) {
            LogLine(list.identity, TextToBufferA(ListAdminLanguage(),
                                                 "ListChecker.logmail.noticesuppressed", address));
            return false;
        }
    }
    if (entries.size() >= kNoticeRecordLimit) {
        LogLine(list.identity, "The notice record " + name + " is full (" +
                                   std::to_string(kNoticeRecordLimit) +
                                   " posters in a day); no notice to " + address);
        return false;
    }
    entries.push_back(NoticeEntry{now, address});
    if (!ReplaceFileContent(name, RecordText(list, entries))) {
        LogLine(list.identity,
                "The notice record " + name + " cannot be saved; no notice to " + address);
        return false;
    }
    return true;
}

bool TakeNoticeTurn(ListRecord& list, std::string_view poster) {
    return TakeNoticeTurn(list, poster, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace vorna
