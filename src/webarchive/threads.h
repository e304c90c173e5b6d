// Threads of a month: replies under what they answer (In-Reply-To, then References), and
// messages that only share a subject under the thread's first message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webarchive/web_archive.h"

namespace vorna {

struct ThreadRow {
    ArchivedSummary summary;
    std::string inReplyTo;
    std::vector<std::string> references;  // oldest first
    std::string threadKey;
};

// The subject without reply prefixes ("Re:", "AW:", "Sv:", "Re[2]:" ...) and list tags
// ("[list]"), blanks folded, in lower case; replied tells whether a reply prefix was there.
std::string BaseSubject(std::string_view subject, bool* replied = nullptr);

// The rows by thread: threads by their first message's date, each in reply order (a reply
// after what it answers, siblings by date) with its depth.
std::vector<ArchivedSummary> OrderThreads(std::vector<ThreadRow> rows);

}  // namespace vorna
