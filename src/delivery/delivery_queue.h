// The delivery queue: every message handed to DeliverToSet waits here, its copy and its
// journal, until each recipient is handed over, refused for good, or given up after the
// queue lifetime (MaxQueueDays). The first try runs at once in the caller's task; later
// ones run in the queue's own task, on a growing schedule and also whenever mail arrives
// or a hand-off succeeds, so a returning server or freed disk drains quickly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/hand_off.h"
#include "platform/log.h"
#include "settings/global_settings.h"

namespace vorna {

// At most this long between two looks at the queue, and at least this long between the
// last try of an entry and one brought forward by arriving mail or a success.
inline constexpr int64_t kQueueIdleWakeSeconds = 60;
inline constexpr int64_t kQueueNudgeFloorSeconds = 5;
inline constexpr size_t kGivenUpLineLimit = 400;  // characters of recipients per log line

// The queue directory of the settings snapshot, with its trailing separator.
std::string QueueDirectory();

// Puts the message into the queue and makes the first try; see DeliverToSet. The
// recipients are plain addresses.
DeliveryResult DeliverThroughQueue(const GlobalSettings& settings, std::string_view envelope,
                                   std::string_view messagePath,
                                   const std::vector<std::string>& recipients, int logDetail,
                                   const LogIdentity& identity, std::string_view claimedSource);

// One entry as "vornactl queue" shows it.
struct QueueEntrySummary {
    std::string stem;
    std::string logName;
    std::string sender;
    int64_t created = 0;
    size_t recipients = 0;
    size_t waiting = 0;
    size_t tries = 0;
    int64_t nextTry = 0;  // 0: at the next look
    std::string lastProblem;
    std::string damage;  // the journal cannot be read: why
};
// Reads every entry of the directory; changes nothing.
std::vector<QueueEntrySummary> ReadDeliveryQueue(std::string_view directory);

// The daemon, at start and before any mailbox is read: removes its own stale temporary
// files (working copies, unfinished forward files, queue drafts, orphaned copies), deletes
// the sources that entries took over just before a crash, then starts the queue's task,
// which resumes every entry at once. Resumed entries log through context.
void StartDeliveryQueue(LogContext* context, const LogIdentity& identity);
void StopDeliveryQueue();
// Mail arrived or a hand-off succeeded: waiting entries are tried soon.
void NudgeDeliveryQueue();

// Removes the daemon's stale temporary files in the working directory and the forward
// directory; returns how many. Only names the daemon itself makes (eight characters of
// the unique-name counter) are touched.
size_t RemoveStaleTemporaries(const GlobalSettings& settings);

}  // namespace vorna
