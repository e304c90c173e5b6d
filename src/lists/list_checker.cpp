// The check queue and the "list checker" task: lists in order of their due time, each
// visited when it falls due. Lock order: a list's lock before the queue lock.
#include <algorithm>
#include <list>

#include "lists/bounce_handling.h"
#include "lists/distribution.h"
#include "lists/list_module.h"
#include "lists/moderation.h"
#include "lists/subscriptions.h"
#include "settings/global_settings.h"

namespace vorna {

namespace {

constexpr int kListCheckerUrgency = 3;
constexpr int64_t kShortestListInterval = 1;  // seconds

struct CheckerState {
    Lock queueLock;
    std::list<ListPtr> queue;  // ascending by due time
    uint64_t nudges = 0;       // CheckAllListsNow calls, so far
    Semaphore wakeup{0};
    Task task;
};

CheckerState& Checker() {
    static CheckerState* state = new CheckerState;  // outlives every task that uses it
    return *state;
}

// Puts the list in the queue at its due time. Called with the queue lock held.
void InsertByDue(CheckerState& c, const ListPtr& list, int64_t due) {
    list->due = due;
    c.queue.remove(list);
    auto place = std::find_if(c.queue.begin(), c.queue.end(),
                              [due](const ListPtr& l) { return l->due > due; });
    c.queue.insert(place, list);
}

void CheckList(const ListPtr& list, int64_t now) {
    PinnedSettings settings;  // one configuration for the whole check
    ReadSharedBounceMailbox();
    list->lock.Acquire();
    if (ListLogDetail() >= 3) LogLine(list->identity, AdminText("ListChecker.checkingnew"));
    if (list->toBeRemoved) {
        list->lock.Release();
        RemoveList(list);
        return;
    }
    ProcessListMailbox(*list);
    ReviewHeldPosts(*list);
    CarryOutWebConfirmations(*list);
    EnterNotedRefusals(*list);
    ReadDeliveryReports(*list);
    ReviewBounces(*list);
    // An interval of 0 would check the list again at once, for ever: one second at least.
    Schedule(list, now + std::max<int64_t>(list->interval, kShortestListInterval));
    list->lock.Release();
}

void ListChecker(std::stop_token stop) {
    CheckerState& c = Checker();
    std::stop_callback wake(stop, [&c] { c.wakeup.Signal(); });
    int64_t waitMs = kIdleCheckerWaitMs;
    while (!stop.stop_requested()) {
        (void)c.wakeup.WaitWithTimeout(waitMs);
        if (stop.stop_requested()) break;
        c.queueLock.Acquire();
        int64_t now = ListClockSeconds();
        while (!c.queue.empty() && c.queue.front()->due <= now && !stop.stop_requested()) {
            ListPtr list = c.queue.front();
            c.queue.pop_front();
            uint64_t nudgesBefore = c.nudges;
            c.queueLock.Release();
            CheckList(list, now);
            c.queueLock.Acquire();
            now = ListClockSeconds();
            // Mail that arrived while this list was being checked found it out of the
            // queue: it is checked again now, not an interval later.
            bool scheduled = std::find(c.queue.begin(), c.queue.end(), list) != c.queue.end();
            if (c.nudges != nudgesBefore && scheduled) InsertByDue(c, list, now);
        }
        waitMs = c.queue.empty() ? kIdleCheckerWaitMs
                                 : (c.queue.front()->due - ListClockSeconds()) * 1000;
        c.queueLock.Release();
    }
}

}  // namespace

void StartListChecker() {
    CheckerState& c = Checker();
    if (c.task.Running()) return;
    if (!c.task.Start(ListChecker, kListCheckerUrgency, "list checker"))
        FatalError("The list checker task cannot start; no list would be served");
}

void StopListChecker() {
    CheckerState& c = Checker();
    c.task.Stop();
    LockHolder hold(c.queueLock);
    c.queue.clear();
}

void Schedule(const ListPtr& list, int64_t due) {
    CheckerState& c = Checker();
    {
        LockHolder hold(c.queueLock);
        InsertByDue(c, list, due);
    }
    c.wakeup.Signal();
}

void ScheduleNoLaterThan(const ListPtr& list, int64_t due) {
    CheckerState& c = Checker();
    {
        LockHolder hold(c.queueLock);
        auto at = std::find(c.queue.begin(), c.queue.end(), list);
        // Out of the queue it is being checked, and is queued by its new interval after.
        if (at == c.queue.end() || list->due <= due) return;
        c.queue.erase(at);
        InsertByDue(c, list, due);
    }
    c.wakeup.Signal();
}

void CheckAllListsNow() {
    CheckerState& c = Checker();
    {
        LockHolder hold(c.queueLock);
        ++c.nudges;
        int64_t now = ListClockSeconds();
        for (const ListPtr& list : c.queue) list->due = now;
    }
    c.wakeup.Signal();
}

}  // namespace vorna
