// The digest scheduler: one "digest" task for every list, shaped like the list checker.
// A list whose archive rolled over is queued here; the task sends its digest. One task
// serves any number of lists, so a host with thousands of lists runs a handful of threads.
#include <algorithm>
#include <deque>
#include <mutex>

#include "lists/list_module.h"

namespace vorna {

namespace {

constexpr int kDigestUrgency = 3;

struct DigestState {
    std::mutex mutex;
    std::deque<ListPtr> due;  // lists whose digest is to go out, oldest first
    Semaphore wakeup{0};
    Task task;
};

DigestState& Digests() {
    static DigestState* state = new DigestState;  // outlives every task that uses it
    return *state;
}

// The digest itself joins with the archives (the newest archive file is its body); until
// then a due list has nothing to send.
void SendDigest(ListRecord& list) {
    LockHolder hold(list.lock);
    if (ListLogDetail() >= 3) LogLine(list.identity, "No digest: the list has no archive yet");
}

void DigestScheduler(std::stop_token stop) {
    DigestState& d = Digests();
    std::stop_callback wake(stop, [&d] { d.wakeup.Signal(); });
    while (!stop.stop_requested()) {
        d.wakeup.Wait();
        for (;;) {
            ListPtr list;
            {
                std::lock_guard<std::mutex> hold(d.mutex);
                if (d.due.empty() || stop.stop_requested()) break;
                list = d.due.front();
                d.due.pop_front();
            }
            SendDigest(*list);
        }
    }
}

}  // namespace

void StartDigestScheduler() {
    DigestState& d = Digests();
    if (d.task.Running()) return;
    if (!d.task.Start(DigestScheduler, kDigestUrgency, "digest"))
        FatalError("The digest task cannot start; no digest would be sent");
}

void StopDigestScheduler() {
    DigestState& d = Digests();
    d.task.Stop();
    std::lock_guard<std::mutex> hold(d.mutex);
    d.due.clear();
}

void DigestDue(const ListPtr& list) {
    DigestState& d = Digests();
    {
        std::lock_guard<std::mutex> hold(d.mutex);
        if (std::find(d.due.begin(), d.due.end(), list) != d.due.end()) return;
        d.due.push_back(list);
    }
    d.wakeup.Signal();
}

void ForgetDigests(const ListPtr& list) {
    DigestState& d = Digests();
    std::lock_guard<std::mutex> hold(d.mutex);
    d.due.erase(std::remove(d.due.begin(), d.due.end(), list), d.due.end());
}

}  // namespace vorna
