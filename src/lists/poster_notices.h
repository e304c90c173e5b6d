// At most one notice a day from a list to each poster: a rejected post that comes again
// and again (a forged sender, a program that resends) earns one answer, not one each time.
// The record is a small file per list in the data directory, so a restart keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

struct ListRecord;

inline constexpr int64_t kNoticeIntervalSeconds = 24 * 60 * 60;
// Posters remembered at once; while the record is full, no further poster gets a notice.
inline constexpr size_t kNoticeRecordLimit = 2000;

// "Notices." and the list's file stem, ".txt", in the current (data) directory.
std::string NoticeRecordFile(std::string_view listName);

// True when the poster may be sent a notice now; the notice is then recorded first, and
// entries older than a day are dropped. False, logged, when the poster had one within the
// day, when the record is full, or when the record cannot be read or saved (a notice that
// could not be recorded could be repeated without end). now: seconds since 1970.
[[nodiscard]] bool TakeNoticeTurn(ListRecord& list, std::string_view poster, int64_t now);
[[nodiscard]] bool TakeNoticeTurn(ListRecord& list, std::string_view poster);

}  // namespace vorna
