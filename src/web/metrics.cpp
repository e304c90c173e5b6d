/*
 * Builds the /metrics page as Prometheus text, with nothing cached between calls. Each call first
 * computes gauges from the delivery queue's journals, the instance lock and each list's held
 * posts. It then adds the daemon's counters file, sorted into the families of kFamilies. Each
 * family prints its HELP and TYPE header once, through Header, before its series. FamilyOf maps a
 * series name, labels and all, back to its family, which is how counter lines find their place.
 */
#include "web/metrics.h"

#include <algorithm>
#include <map>

#include "delivery/delivery_queue.h"
#include "lists/held_posts.h"
#include "platform/counters.h"
#include "platform/files.h"
#include "platform/instance_lock.h"

namespace vorna {

namespace {

// One metric family as printed: its name, its Prometheus type and its help line.
struct Family {
    const char* name;
    const char* type;
    const char* help;
    bool labelled = false;  // only labelled series: no bare 0 line when none was counted
};

const Family kFamilies[] = {
    {"vorna_up", "gauge", "1 when the daemon runs in this data directory"},
    {"vorna_queue_messages", "gauge", "messages in the delivery queue"},
    {"vorna_queue_recipients_waiting", "gauge", "recipients the queue still has to reach"},
    {"vorna_queue_oldest_message_age_seconds", "gauge", "age of the oldest queued message"},
    {"vorna_queue_damaged_journals", "gauge", "queue journals that cannot be read"},
    {"vorna_held_posts", "gauge", "posts waiting for an owner's decision"},
    {"vorna_queue_messages_taken_total", "counter", "messages put into the delivery queue"},
    {"vorna_queue_recipients_taken_total", "counter", "recipients of those messages"},
    {"vorna_recipients_handed_over_total", "counter",
     "recipients the next mail server or the companion accepted"},
    {"vorna_recipient_deferrals_total", "counter", "tries that left a recipient waiting"},
    {"vorna_recipient_failures_total", "counter", "recipients refused or given up, by class", true},
    {"vorna_command_messages_taken_total", "counter",
     "messages taken from the administrator's mailbox (command mail)"},
    {"vorna_list_messages_taken_total", "counter", "messages taken from a list's mailbox", true},
    {"vorna_list_posts_total", "counter", "posts a list sent to its members", true},
};

// Finds a series' family by cutting the name at the first '{', so "vorna_list_posts_total{...}"
// matches vorna_list_posts_total. It gives null when the bare name is in no family, and that is
// how unknown counters are dropped.
const Family* FamilyOf(const std::string& name) {
    std::string metric = name.substr(0, name.find('{'));
    for (const Family& f : kFamilies)
        if (metric == f.name) return &f;
    return nullptr;
}

void Header(std::string& text, const Family& family) {
    text += std::string("# HELP ") + family.name + " " + family.help + "\n";
    text += std::string("# TYPE ") + family.name + " " + family.type + "\n";
}

// Prints one unlabelled gauge with its header. The name must be one of kFamilies, because
// FamilyOf's result is dereferenced directly.
void Gauge(std::string& text, const char* name, int64_t value) {
    Header(text, *FamilyOf(name));
    text += std::string(name) + " " + std::to_string(value) + "\n";
}

}  // namespace

std::string MetricsText(const SiteSettings& site, int64_t now) {
    std::string text;
    // This is 1 when InstanceLockHolder reports a holder of the daemon's lock file in the data
    // directory, and 0 otherwise.
    Gauge(text, "vorna_up", InstanceLockHolder(site.dataDirectory + kInstanceLockFile) ? 1 : 0);

    std::vector<QueueEntrySummary> entries = ReadDeliveryQueue(site.queueDirectory);
    int64_t waiting = 0;
    int64_t damaged = 0;
    int64_t oldest = 0;
    // Damaged journals still count in vorna_queue_messages, but they add nothing to the waiting
    // recipients or the oldest age. Oldest stays 0 for an empty queue or for entries with no
    // creation time. With now 1000 and entries created at 400 and 900, it becomes 600.
    for (const QueueEntrySummary& e : entries) {
        if (!e.damage.empty()) {
            ++damaged;
            continue;
        }
        waiting += static_cast<int64_t>(e.waiting);
        if (e.created > 0) oldest = std::max(oldest, now - e.created);
    }
    Gauge(text, "vorna_queue_messages", static_cast<int64_t>(entries.size()));
    Gauge(text, "vorna_queue_recipients_waiting", waiting);
    Gauge(text, "vorna_queue_oldest_message_age_seconds", oldest);
    Gauge(text, "vorna_queue_damaged_journals", damaged);

    // One header, then one line per configured list, labelled with its name, even when the list
    // holds nothing.
    Header(text, *FamilyOf("vorna_held_posts"));
    for (const WebListSettings& list : site.lists)
        text += CounterName("vorna_held_posts", "list", list.name) + " " +
                std::to_string(CountHeldPosts(HeldDirectory(site.dataDirectory, list.name))) + "\n";

    // The daemon's counts, by family; a family the page does not know is left out.
    std::string content;
    std::map<std::string, uint64_t> counts;
    std::string countersFile = site.dataDirectory + kCountersFileName;
    // A missing or unreadable counters file leaves counts empty. Then each unlabelled counter
    // prints 0 and each labelled one prints only its header.
    if (FileExists(countersFile) && ReadWholeRegularFile(countersFile, content))
        counts = ParseCounters(content);
    // Counters are printed family by family in kFamilies order, and within a family the map gives
    // them in name order. Names that belong to no known family never match and are left out.
    for (const Family& family : kFamilies) {
        if (std::string_view(family.type) != "counter") continue;
        Header(text, family);
        bool any = false;
        for (const auto& [name, value] : counts) {
            if (FamilyOf(name) != &family) continue;
            text += name + " " + std::to_string(value) + "\n";
            any = true;
        }
        // An unlabelled family always shows a value line, 0 when nothing was counted; a labelled
        // family with no counts shows just its header.
        if (!any && !family.labelled) text += std::string(family.name) + " 0\n";
    }
    return text;
}

}  // namespace vorna
