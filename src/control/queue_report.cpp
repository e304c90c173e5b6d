// The queue report; see queue_report.h.
#include "control/queue_report.h"

#include <ctime>
#include <string>
#include <vector>

#include "delivery/delivery_queue.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace vorna {

namespace {

// Turns a count of seconds into the local date and time, written in the same form as the log's
// timestamps.
std::string When(int64_t seconds) {
    return FormatLogTimestamp(LocalDateTime(static_cast<std::time_t>(seconds)));
}

// Cuts only trailing spaces, so "LIST    " gives "LIST"; a name of spaces alone, or an empty one,
// gives an empty string.
std::string Trimmed(const std::string& text) {
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

int RunQueueReport(std::ostream& out) {
    std::string directory = QueueDirectory();
    std::vector<QueueEntrySummary> entries = ReadDeliveryQueue(directory);
    if (entries.empty()) {
        out << "The delivery queue is empty.\n";
        return 0;
    }
    out << entries.size() << " message(s) in the delivery queue " << PosixPath(directory)
        << ":\n";
    for (const QueueEntrySummary& e : entries) {
        out << "  " << e.stem;
        // A journal that cannot be read shows its stem and the reason, and none of the figures
        // below, which would not be trustworthy.
        if (!e.damage.empty()) {
            out << "  the journal cannot be read: " << e.damage << "\n";
            continue;
        }
        out << "  list " << Trimmed(e.logName) << ", from "
            << (e.sender.empty() ? std::string("<>") : e.sender) << ", taken " << When(e.created)
            << "\n";
        // Done is worked out as recipients minus waiting, so 5 recipients with 2 waiting print "3
        // done, 2 waiting"; one try prints "1 try", and with no try yet the next is "at once"
        // rather than a time.
        out << "    " << e.recipients << " recipient(s): " << e.recipients - e.waiting << " done, "
            << e.waiting << " waiting; " << e.tries << " tr" << (e.tries == 1 ? "y" : "ies")
            << ", next " << (e.tries == 0 ? std::string("at once") : When(e.nextTry)) << "\n";
        if (!e.lastProblem.empty()) out << "    last error: " << e.lastProblem << "\n";
    }
    return 0;
}

// Adds up the waiting recipients of every entry, damaged ones included, for the single line in
// "vornactl status".
void WriteQueueSummary(std::ostream& out) {
    std::vector<QueueEntrySummary> entries = ReadDeliveryQueue(QueueDirectory());
    size_t waiting = 0;
    for (const QueueEntrySummary& e : entries) waiting += e.waiting;
    if (entries.empty()) {
        out << "  No message is in progress.\n";
    } else {
        out << "  " << entries.size() << " message(s) in progress, " << waiting
            << " recipient(s) waiting (vornactl queue)\n";
    }
}

}  // namespace vorna
