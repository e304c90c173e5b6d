// The delivery queue: every message handed to DeliverToSet waits here, its copy and its
// journal, until each recipient is handed over, refused for good, or given up after the
// queue lifetime (MaxQueueDays). DeliverToSet returns as soon as the entry is safe; a pool
// of delivery workers (DeliveryWorkers) sends it at once, batches of several entries in
// turn. Later tries come on a growing schedule and also whenever mail arrives or a
// hand-off succeeds, so a returning server or freed disk drains quickly.
#pragma once

#include <cstdint>
#include <functional>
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
// Local mode: the forward files of this many batches of one message are written, flushed to
// disk with one flush and journaled together; a crash may hand these over twice. Remote
// mode sends one batch per transaction, several transactions of a message at once.
inline constexpr size_t kLocalBatchesFlushedTogether = 32;

// The queue directory of the settings snapshot, with its trailing separator.
std::string QueueDirectory();

// Puts the message into the queue and hands it to the workers; see DeliverToSet. The
// recipients are plain addresses.
DeliveryResult DeliverThroughQueue(const SettingsSnapshot& settings, std::string_view envelope,
                                   std::string_view messagePath,
                                   std::vector<std::string> recipients,
                                   std::vector<std::string> senders, int logDetail,
                                   const LogIdentity& identity, std::string_view claimedSource,
                                   PersonalFields personal = {});

// The journal names the file an entry took its message from, deleted once the entry is
// safe. Only these may be named: a message file of an account directory under the mailbox
// root (local mode), a remote copy in the working directory (eight characters of the
// unique-name counter and ".tmp"), or a file with an extension given to
// AllowClaimedSources, one directory below the root given with it. No component may be
// "." or "..". An entry naming anything else is set aside and nothing is deleted.
void AllowClaimedSources(std::string_view root, std::string_view extension);
bool IsClaimableSource(const GlobalSettings& settings, std::string_view source);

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
// Stops the queue's task and the workers; a batch being sent is finished first.
void StopDeliveryQueue();
// Asks for a look at the queue and waits until it has been made and no entry is in the
// workers' hands (entries waiting for a later try do not count); false after the time.
bool WaitForDeliveryQueue(int64_t timeoutMs);
// The workers run (between StartDeliveryQueue and StopDeliveryQueue).
bool DeliveryQueueRunning();
// Mail arrived or a hand-off succeeded: waiting entries are tried soon.
void NudgeDeliveryQueue();
// Tests: the wall clock (seconds since 1970) that journals record; empty: the system's.
// When an entry is due is measured on the monotonic clock, so setting this back or
// forward moves no try.
void SetDeliveryQueueWallClock(std::function<int64_t()> clock);

// Told of each recipient refused for good by a server (with its reply) or given up after
// the queue lifetime (with the last problem), with the envelope sender it went out with.
// Called on the delivery workers' threads: it must be quick and take no lock of theirs.
using RefusalObserver = std::function<void(std::string_view sender, std::string_view recipient,
                                           std::string_view reply, bool givenUp)>;
void InstallRefusalObserver(RefusalObserver observer);

// Removes the daemon's stale temporary files in the working directory and the forward
// directory; returns how many. Only names the daemon itself makes (eight characters of
// the unique-name counter) are touched.
size_t RemoveStaleTemporaries(const GlobalSettings& settings);

}  // namespace vorna
