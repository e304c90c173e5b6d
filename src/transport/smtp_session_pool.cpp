// The session pool of remote mode; see smtp_session_pool.h.
#include "transport/smtp_session_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vorna {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLargestPort = 65535;

// Keys the avoid list per address and port, so one address is skipped on the relay's port only and
// not under another relay entry that uses a different port.
std::string AddressKey(const IpAddress& address, uint32_t port) {
    return "address " + AddressToText(address, true) + ":" + std::to_string(port);
}

// The settings key a relay key begins with.
bool MadeWith(const std::string& relayKey, const std::string& settingsKey) {
    // The relay key must be longer, start with the settings key and have '\0' right after it; for
    // settings key "ab", "ab\0mx" matches but "abc\0mx" does not.
    return relayKey.size() > settingsKey.size() &&
           relayKey.compare(0, settingsKey.size(), settingsKey) == 0 &&
           relayKey[settingsKey.size()] == '\0';
}

// Callers pass sessions they have already taken out from under the mutex, so each QUIT and its
// wait happens without holding the lock.
void QuitAll(std::vector<std::unique_ptr<SmtpSession>>& sessions) {
    for (std::unique_ptr<SmtpSession>& session : sessions) session->Quit();
    sessions.clear();
}

// Whether an attempt's outcome is the better answer: it delivered, or it was the first,
// or it leaves fewer recipients waiting (a refusal for good beats no connection).
bool Better(const BatchOutcome& attempt, const BatchOutcome& best, bool first) {
    // The first attempt always replaces the placeholder outcome; after that, any delivery wins, so
    // 1 delivered and 4 waiting beats 0 delivered and 2 waiting.
    return first || attempt.Count(RecipientFate::kDelivered) > 0 ||
           attempt.Count(RecipientFate::kWaiting) < best.Count(RecipientFate::kWaiting);
}

}  // namespace

SmtpSessionPool::SmtpSessionPool(SmtpPoolOptions options) : options_(options) {}

SmtpSessionPool::~SmtpSessionPool() {
    // The reaper thread is stopped first so that it no longer works on the idle lists while
    // CloseIdle empties them.
    reaper_.Stop();
    CloseIdle();
}

BatchOutcome SmtpSessionPool::Deliver(const SmtpClientSettings& settings, std::string_view sender,
                                      std::string_view messagePath,
                                      const std::vector<std::string>& batch,
                                      std::string_view leading) {
    // Ports above 65535 are turned away here because the port is later cast to uint16_t when a
    // session is made; every recipient waits.
    if (settings.port > kLargestPort) {
        std::string problem =
            "SMTP port " + std::to_string(settings.port) + " is not a TCP port; nothing sent";
        LogLine(settings.identity, problem);
        return AllRecipients(batch.size(), RecipientFate::kWaiting, problem);
    }
    // A sender or message file fault is settled once, before any relay is parsed or resolved,
    // since no server could change it.
    if (std::optional<TransactionOutcome> refused =
            RefusedBeforeSending(settings, sender, messagePath, batch.size()))
        return std::move(refused->fates);
    std::vector<RelayEntry> relays;
    std::string bad;
    if (!ParseRelayList(settings.server, settings.port, relays, &bad) || relays.empty()) {
        std::string problem = "SMTP server \"" + settings.server + "\" is no list of relays" +
                              (bad.empty() ? "" : " (at \"" + bad + "\")") + "; nothing sent";
        LogLine(settings.identity, problem);
        return AllRecipients(batch.size(), RecipientFate::kWaiting, problem);
    }
    // Relays that failed lately come last, in their order: tried only when the others fail.
    Clock::time_point now = Clock::now();
    std::stable_partition(relays.begin(), relays.end(), [&](const RelayEntry& relay) {
        return !Avoided("relay " + RelayText(relay), now);
    });
    std::string settingsKey = SmtpSessionKey(settings);
    // The placeholder that is returned if no relay gets as far as an attempt; the r == 0 rule in
    // Better replaces it with the first real one.
    BatchOutcome best =
        AllRecipients(batch.size(), RecipientFate::kWaiting, "no SMTP server could be tried");
    for (size_t r = 0; r < relays.size(); ++r) {
        const RelayEntry& relay = relays[r];
        std::vector<IpAddress> addresses;
        std::string reason;
        BatchOutcome attempt;
        bool stop = false;
        if (Resolve(settings, relay, addresses, reason) != ResolveResult::kFound) {
            std::string problem = "SMTP server " + relay.host + " cannot be resolved" +
                                  (reason.empty() ? "" : ": " + reason);
            LogLine(settings.identity, problem);
            attempt = AllRecipients(batch.size(), RecipientFate::kWaiting, problem);
        } else {
            // The '\0' separator lets MadeWith tell which settings key a relay key belongs to.
            std::string relayKey = settingsKey + '\0' + RelayText(relay);
            RelayOutcome outcome =
                DeliverThroughRelay(settings, relay, relayKey, std::move(addresses), sender,
                                    messagePath, batch, leading);
            // Only a relay where no address was reached is avoided; a busy relay or a refused
            // login counts as reached and is not avoided.
            if (!outcome.reached) {
                Avoid("relay " + RelayText(relay));
                if (r + 1 < relays.size())
                    LogLine(settings.identity, "SMTP server " + RelayText(relay) +
                                                   " cannot be reached; the next one is tried");
            }
            attempt = std::move(outcome.fates);
            // A local failure ends the relay loop, because the next relay would fail in the same
            // way.
            stop = outcome.localFailure;
        }
        if (Better(attempt, best, r == 0)) best = std::move(attempt);
        // The loop stops once a recipient is delivered, or once none is left waiting (for example,
        // all refused for good), so later relays are tried only for an outcome with no delivery.
        if (stop || best.Count(RecipientFate::kDelivered) > 0 ||
            best.Count(RecipientFate::kWaiting) == 0)
            break;
    }
    return best;
}

BatchOutcome SmtpSessionPool::DeliverTo(const SmtpClientSettings& settings, const RelayEntry& relay,
                                        const std::vector<IpAddress>& addresses,
                                        std::string_view sender, std::string_view messagePath,
                                        const std::vector<std::string>& batch) {
    // Ports above 65535 are rejected here too, because this path bypasses Deliver's check.
    if (relay.port > kLargestPort)
        return AllRecipients(batch.size(), RecipientFate::kWaiting,
                             "no address of the SMTP server could be tried");
    std::vector<IpAddress> given;
    for (const IpAddress& address : addresses) {
        // The list is read up to its first empty address or kSmtpAddressSlots entries, whichever
        // comes first.
        if (address.IsNone() || given.size() == kSmtpAddressSlots) break;
        given.push_back(address);
    }
    std::string relayKey = SmtpSessionKey(settings) + '\0' + RelayText(relay);
    return DeliverThroughRelay(settings, relay, relayKey, std::move(given), sender, messagePath,
                               batch)
        .fates;
}

// The addresses are tried in order until one takes a recipient; one that could not be
// reached lately comes last. An idle session that turns out broken before the message
// went out is dropped and the batch goes through a fresh one.
SmtpSessionPool::RelayOutcome SmtpSessionPool::DeliverThroughRelay(
    const SmtpClientSettings& settings, const RelayEntry& relay, const std::string& relayKey,
    std::vector<IpAddress> addresses, std::string_view sender, std::string_view messagePath,
    const std::vector<std::string>& batch, std::string_view leading) {
    RelayOutcome result;
    result.fates = AllRecipients(batch.size(), RecipientFate::kWaiting,
                                 "no address of the SMTP server could be tried");
    // An empty batch counts as reached with nothing sent, so the relay is never avoided over it.
    if (batch.empty()) {
        result.reached = true;
        return result;
    }
    if (std::optional<TransactionOutcome> refused =
            RefusedBeforeSending(settings, sender, messagePath, batch.size())) {
        result.fates = std::move(refused->fates);
        result.reached = true;
        result.localFailure = true;
        return result;
    }
    {
        std::vector<std::unique_ptr<SmtpSession>> stale;
        {
            std::lock_guard lock(mutex_);
            // When another set of settings comes into force, currentKey_ is set to its settings
            // part, and TakeStale hands over every idle session made with the old settings.
            if (!MadeWith(relayKey, currentKey_)) {
                currentKey_ = relayKey.substr(0, relayKey.find('\0'));
                TakeStale(currentKey_, Clock::now(), stale);
            }
        }
        QuitAll(stale);
    }
    Clock::time_point now = Clock::now();
    std::stable_partition(addresses.begin(), addresses.end(), [&](const IpAddress& address) {
        return !Avoided(AddressKey(address, relay.port), now);
    });
    // A connections setting of 0 is raised to one session, and values above 32 are capped at 32.
    uint32_t limit = std::clamp<uint32_t>(settings.connections, 1, kMaxSmtpConnections);
    bool first = true;
    for (const IpAddress& address : addresses) {
        // Each idle session found broken is dropped; then a fresh one is opened.
        for (size_t tries = 0; tries <= limit + 1; ++tries) {
            // Iterations are bounded at limit + 2; a further pass follows only a reused session
            // that lost its connection before data, and a fresh session ends the loop whatever
            // happens.
            Lease lease = Acquire(relayKey, address, limit, true);
            if (!lease.granted) {
                std::string problem =
                    "no session to the SMTP server " + RelayText(relay) + " came free in time";
                LogLine(settings.identity, problem);
                result.fates = AllRecipients(batch.size(), RecipientFate::kWaiting, problem);
                // When the wait times out, every address is given up and the function returns at
                // once; reached stays true so that the caller does not avoid the relay.
                result.reached = true;  // busy, not down
                return result;
            }
            std::unique_ptr<SmtpSession> session = std::move(lease.session);
            // An empty lease means a slot was reserved in relay.open and a new session must be
            // opened on it.
            bool fresh = !session;
            if (fresh) {
                session = std::make_unique<SmtpSession>(settings, relay.host,
                                                        static_cast<uint16_t>(relay.port));
                std::string problem;
                SessionOpening opening = session->Open(address, &problem);
                if (opening != SessionOpening::kOpen) {
                    // Drop gives back the reserved slot, so a failed open does not leave the open
                    // count too high.
                    Drop(relayKey, std::move(session));
                    if (opening == SessionOpening::kUnreachable) {
                        Avoid(AddressKey(address, relay.port));
                    } else {
                        // A refused login or a local settings problem means the server itself was
                        // reached.
                        result.reached = true;
                    }
                    BatchOutcome attempt =
                        AllRecipients(batch.size(), RecipientFate::kWaiting, problem);
                    if (Better(attempt, result.fates, first)) result.fates = std::move(attempt);
                    first = false;
                    if (opening == SessionOpening::kLocal) {
                        result.localFailure = true;
                        return result;
                    }
                    break;
                }
            }
            result.reached = true;
            TransactionOutcome outcome =
                session->Send(settings, sender, messagePath, batch, leading);
            // The retry is allowed only for a reused session: a fresh session that loses its
            // connection is treated as a real failure, which also ends the loop.
            bool retry = outcome.lostBeforeData && !fresh;
            if (session->Usable()) {
                // A session that still works goes back to the idle list and keeps its slot; Drop
                // frees the slot instead.
                Release(relayKey, std::move(session));
            } else {
                Drop(relayKey, std::move(session));
            }
            if (retry) continue;
            bool delivered = outcome.fates.Count(RecipientFate::kDelivered) > 0;
            if (Better(outcome.fates, result.fates, first)) result.fates = std::move(outcome.fates);
            first = false;
            if (delivered || outcome.localFailure) {
                result.localFailure = outcome.localFailure;
                return result;
            }
            // Without a delivery the next address is tried, and Better keeps the outcome that
            // leaves the fewest recipients waiting.
            break;
        }
    }
    return result;
}

SmtpSessionPool::Lease SmtpSessionPool::Acquire(const std::string& relayKey,
                                                const IpAddress& address, uint32_t limit,
                                                bool reuse) {
    Lease lease;
    std::vector<std::unique_ptr<SmtpSession>> stale;
    {
        std::unique_lock lock(mutex_);
        // The deadline is fixed once, so spurious wakeups and passes through the loop do not
        // extend the total wait beyond sessionWait.
        Clock::time_point deadline = Clock::now() + options_.sessionWait;
        for (;;) {
            Clock::time_point now = Clock::now();
            // Each pass first reclaims expired idle sessions and those made with old settings;
            // their slots are freed before the counts are checked.
            TakeStale(currentKey_, now, stale);
            Relay& relay = relays_[relayKey];
            // The search runs from the back, so the most recently released session to this address
            // is reused first.
            auto sameAddress = std::find_if(
                relay.idle.rbegin(), relay.idle.rend(),
                [&](const IdleSession& idle) { return idle.session->Address() == address; });
            if (reuse && sameAddress != relay.idle.rend()) {
                lease.session = std::move(sameAddress->session);
                // For a reverse iterator r, std::next(r).base() points to the same element as r,
                // which is the one erased.
                relay.idle.erase(std::next(sameAddress).base());
                lease.granted = true;
                break;
            }
            // The lease carries no session here; the caller opens one on the slot just counted.
            if (relay.open < limit) {
                ++relay.open;
                lease.granted = true;
                break;
            }
            if (!relay.idle.empty()) {
                // A session to another address of the relay gives way.
                stale.push_back(std::move(relay.idle.front().session));
                relay.idle.erase(relay.idle.begin());
                lease.granted = true;
                break;
            }
            // A timeout counts only once the deadline has really passed; until then the loop
            // checks again.
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                Clock::now() >= deadline) {
                // The map is looked up again because TakeStale, in this thread or another, can
                // erase entries whose open count dropped to zero while the lock was released
                // during the wait.
                Relay& again = relays_[relayKey];
                if (again.open < limit) {
                    ++again.open;
                    lease.granted = true;
                }
                break;
            }
        }
    }
    QuitAll(stale);
    return lease;
}

void SmtpSessionPool::Release(const std::string& relayKey, std::unique_ptr<SmtpSession> session) {
    {
        std::lock_guard lock(mutex_);
        // Only sessions made with the settings now in force are kept idle; any other session gives
        // up its slot and is quit below.
        if (MadeWith(relayKey, currentKey_)) {
            relays_[relayKey].idle.push_back({std::move(session), Clock::now()});
            ++idleAdded_;
            // The reaper is started on the first idle session only, and only when options_.reaper
            // is set.
            if (options_.reaper && !reaper_.Running())
                (void)reaper_.Start([this](std::stop_token stop) { Reap(stop); }, 0, "SMTP idle");
        } else {
            Relay& relay = relays_[relayKey];
            if (relay.open > 0) --relay.open;
        }
    }
    // Wakes Acquire calls that are waiting for a slot or an idle session, and the reaper, which
    // watches idleAdded_.
    changed_.notify_all();
    // After a successful push_back the pointer has been moved from and is empty, so this quits
    // only a session that was not kept.
    if (session) session->Quit();  // made with settings no longer in force
}

void SmtpSessionPool::Drop(const std::string& relayKey, std::unique_ptr<SmtpSession> session) {
    {
        std::lock_guard lock(mutex_);
        Relay& relay = relays_[relayKey];
        if (relay.open > 0) --relay.open;
    }
    changed_.notify_all();
    // The session is quit after the lock is released, so that its network wait does not hold other
    // threads back.
    if (session) session->Quit();
}

void SmtpSessionPool::TakeStale(const std::string& currentKey, Clock::time_point now,
                                std::vector<std::unique_ptr<SmtpSession>>& stale) {
    for (auto it = relays_.begin(); it != relays_.end();) {
        Relay& relay = it->second;
        bool current = MadeWith(it->first, currentKey);
        for (auto idle = relay.idle.begin(); idle != relay.idle.end();) {
            // An idle session is kept only while its settings are current and it has been idle for
            // less than idleTime; every other one is moved out with its slot.
            if (current && now - idle->since < options_.idleTime) {
                ++idle;
                continue;
            }
            stale.push_back(std::move(idle->session));
            idle = relay.idle.erase(idle);
            if (relay.open > 0) --relay.open;
        }
        // An entry disappears once it has no slots, idle or leased; for example, open 3 with 2
        // expired idle sessions leaves the entry at 1.
        it = relay.open == 0 ? relays_.erase(it) : std::next(it);
    }
}

ResolveResult SmtpSessionPool::Resolve(const SmtpClientSettings& settings, const RelayEntry& relay,
                                       std::vector<IpAddress>& addresses, std::string& reason) {
    // The cache key includes the name server and its port, so resolver settings that differ never
    // share cached addresses.
    std::string key = settings.resolver.nameServer + ':' + std::to_string(settings.resolver.port) +
                      '\0' + relay.host;
    Clock::time_point now = Clock::now();
    {
        std::lock_guard lock(mutex_);
        auto it = known_.find(key);
        if (it != known_.end() && it->second.until > now) {
            addresses = it->second.addresses;
            return ResolveResult::kFound;
        }
    }
    // Resolution works on a copy: the literal check strips brackets from its argument.
    std::string name = relay.host;
    // The lookup runs without the mutex held, so other threads are not blocked by the DNS wait.
    Resolver resolver(settings.resolver);
    ResolveResult result = resolver.ResolveMailHost(name, addresses, kSmtpAddressSlots, &reason);
    // Only successful results are cached, and only when addressesKept is non-zero; each insert
    // first drops expired entries.
    if (result == ResolveResult::kFound && options_.addressesKept.count() > 0) {
        std::lock_guard lock(mutex_);
        std::erase_if(known_, [&](const auto& entry) { return entry.second.until <= now; });
        known_[key] = {addresses, now + options_.addressesKept};
    }
    return result;
}

bool SmtpSessionPool::Avoided(const std::string& what, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = avoided_.find(what);
    if (it == avoided_.end()) return false;
    // Expired entries are removed lazily, when they are looked up.
    if (it->second > now) return true;
    avoided_.erase(it);
    return false;
}

void SmtpSessionPool::Avoid(const std::string& what) {
    std::lock_guard lock(mutex_);
    // Avoiding an entry again moves its end time forward to now plus avoidTime.
    avoided_[what] = Clock::now() + options_.avoidTime;
}

void SmtpSessionPool::CloseIdle() {
    std::vector<std::unique_ptr<SmtpSession>> stale;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, relay] : relays_) {
            for (IdleSession& idle : relay.idle) {
                stale.push_back(std::move(idle.session));
                // Idle sessions are counted in open, so each one removed frees its slot; leased
                // sessions keep theirs.
                if (relay.open > 0) --relay.open;
            }
            relay.idle.clear();
        }
    }
    changed_.notify_all();
    QuitAll(stale);
}

size_t SmtpSessionPool::OpenSessions() const {
    std::lock_guard lock(mutex_);
    size_t open = 0;
    // The total counts both leased and idle sessions.
    for (const auto& [key, relay] : relays_) open += relay.open;
    return open;
}

void SmtpSessionPool::Reap(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // idleAdded_ is a counter, so the reaper can tell that sessions were released while it slept,
    // even if they were then taken again.
    uint64_t seen = idleAdded_;
    while (!stop.stop_requested()) {
        std::vector<std::unique_ptr<SmtpSession>> stale;
        Clock::time_point now = Clock::now();
        TakeStale(currentKey_, now, stale);
        if (!stale.empty()) {
            changed_.notify_all();
            // The lock is released while the QUITs run, and the loop then looks again, because the
            // idle lists may have changed in the meantime.
            lock.unlock();
            QuitAll(stale);
            lock.lock();
            continue;
        }
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [key, relay] : relays_) {
            for (const IdleSession& idle : relay.idle) next = std::min(next, idle.since);
        }
        // With nothing idle, the reaper sleeps until a session is released or a stop is requested.
        if (next == Clock::time_point::max()) {
            changed_.wait(lock, stop, [&] { return idleAdded_ != seen; });
        } else {
            // Otherwise it wakes when the oldest idle session reaches idleTime, or earlier if a
            // new idle session arrives.
            changed_.wait_until(lock, stop, next + options_.idleTime,
                                [&] { return idleAdded_ != seen; });
        }
        seen = idleAdded_;
    }
}

}  // namespace vorna
