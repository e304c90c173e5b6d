// Bounce records and their judgement; see bounce_records.h.
#include "lists/bounce_records.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "lists/members.h"
#include "platform/clock.h"
#include "platform/conversions.h"
#include "platform/dates.h"

namespace vorna {

namespace {

// The header every serialised book begins with; ParseBounceBook refuses any text whose first line
// differs, and an empty text as well.
constexpr std::string_view kFirstLine = "vorna-bounces 1";

// The classes ClassFromName can read back; a class missing from this list could be written by
// SerialiseBounceBook but would make the book unreadable.
constexpr FailureClass kAllClasses[] = {FailureClass::kMailboxGone, FailureClass::kTemporary,
                                        FailureClass::kPolicy,      FailureClass::kContent,
                                        FailureClass::kComplaint,   FailureClass::kUnknown};

// Exact, case-sensitive match against FailureClassName; on no match it returns false and leaves
// failureClass as it was.
bool ClassFromName(std::string_view name, FailureClass& failureClass) {
    for (FailureClass c : kAllClasses) {
        if (name == FailureClassName(c)) {
            failureClass = c;
            return true;
        }
    }
    return false;
}

// Same as ClassFromName for the three states, matched exactly against BounceStateName.
bool StateFromName(std::string_view name, BounceState& state) {
    for (BounceState s : {BounceState::kActive, BounceState::kProbing, BounceState::kDisabled}) {
        if (name == BounceStateName(s)) {
            state = s;
            return true;
        }
    }
    return false;
}

// One field of a line: no tab, no line end, bounded.
std::string Field(std::string_view text, size_t limit = kReportTextKept) {
    // The text is cut to limit bytes before the scan, and each tab, CR or LF becomes a space so a
    // field can neither split its line nor start a new one: "a\tb" is written as "a b".
    std::string out;
    for (char c : text.substr(0, limit)) out += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
    return out;
}

// Each tab ends a field, so "a\t\tb" gives three fields with an empty middle one and a line
// without a tab gives one; the result is never empty, which lets callers read f[0] unchecked.
std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

bool Number(std::string_view text, int64_t& value) {
    // Only plain decimal digits, from 1 to 19 of them: no sign, space or empty text.
    if (text.empty() || text.size() > 19) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

bool Number32(std::string_view text, uint32_t& value) {
    int64_t v = 0;
    // Bounded to 32 bits: "4294967295" is read, "4294967296" is refused.
    if (!Number(text, v) || v > 0xffffffffll) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Failures that say something about the member: not the list's, not the content's.
bool CountsAgainstMember(const BounceFailure& f) {
    // Content refusals and complaints are about the post or the list's mail, and incident failures
    // about the receiver, so none of them moves a member towards a probe.
    return !f.listsFault && f.failureClass != FailureClass::kContent &&
           f.failureClass != FailureClass::kComplaint;
}

// Distinct posts and the days between the first and the last of the failures chosen.
struct Spread {
    // Count of distinct post keys among the chosen failures.
    size_t posts = 0;
    // Seconds from the earliest to the latest chosen failure; 0 when none or one is chosen.
    int64_t seconds = 0;
};
template <typename Choose>
Spread SpreadOf(const std::vector<BounceFailure>& failures, Choose choose) {
    // Example: failures on post 5 on day 10 and on post 7 twice on day 13 give posts 2 and the
    // seconds of 3 days.
    std::set<uint64_t> posts;
    int64_t first = 0;
    int64_t last = 0;
    for (const BounceFailure& f : failures) {
        if (!choose(f)) continue;
        // Without a post number (reports matched by their content) a day stands for a post.
        posts.insert(f.post != 0 ? f.post
                                 : (uint64_t{1} << 32) + uint64_t(f.when / kSecondsPerDay));
        if (first == 0 || f.when < first) first = f.when;
        last = std::max(last, f.when);
    }
    return {posts.size(), last - first};
}

// The incident at the place that has seen a failure within the quiet days, if any.
BounceIncident* OpenIncident(BounceBook& book, std::string_view key, const BounceSettings& settings,
                             int64_t now) {
    // The first incident with this key whose last failure lies within incidentQuietDays of now;
    // the pointer goes into book.incidents and stays good only until the vector grows or is erased
    // from.
    for (BounceIncident& incident : book.incidents) {
        if (incident.key == key &&
            now - incident.lastSeen <= int64_t{settings.incidentQuietDays} * kSecondsPerDay)
            return &incident;
    }
    return nullptr;
}

// A post counts when it differs from the incident's last one, so failures arriving post by post
// count each post once.
void JoinIncident(BounceIncident& incident, const BounceFailure& f) {
    ++incident.failures;
    incident.lastSeen = std::max(incident.lastSeen, f.when);
    if (f.post != incident.lastPost) {
        ++incident.posts;
        incident.lastPost = f.post;
    }
}

// The policy failures of many members at one domain on one post, or at one receiving host
// on one day, belong to the list: they join (or open) an incident and count against nobody.
void FindIncidents(BounceBook& book, const BounceSettings& settings, int64_t now) {
    // One place on one post or day: the distinct members seen there and pointers to their
    // failures, which stay good because book.members is not resized during the search.
    struct Group {
        std::set<std::string> members;
        std::vector<BounceFailure*> failures;
        std::string text;  // the receiver's words: the first member's last report
        void Add(const MemberBounces& m, BounceFailure& f) {
            if (failures.empty()) text = m.lastReport;
            members.insert(m.address);
            failures.push_back(&f);
        }
    };
    // Keys pair "domain X" or "host Y" with a post or day; a policy failure with a host joins two
    // groups, and because "domain" sorts before "host" its domain group is weighed first.
    std::map<std::pair<std::string, uint64_t>, Group> groups;
    for (MemberBounces& m : book.members) {
        std::string domain = "domain " + DomainKeyOf(m.address);
        for (BounceFailure& f : m.failures) {
            if (f.listsFault || f.failureClass != FailureClass::kPolicy) continue;
            groups[{domain, f.post != 0 ? f.post : uint64_t(f.when / kSecondsPerDay)}].Add(m, f);
            if (!f.host.empty())
                groups[{"host " + f.host, uint64_t(f.when / kSecondsPerDay)}].Add(m, f);
        }
    }
    for (auto& [key, group] : groups) {
        // At least incidentMembers distinct members are needed, and never fewer than two, whatever
        // the setting.
        if (group.members.size() < std::max<uint32_t>(settings.incidentMembers, 2)) continue;
        // Failures another grouping took already (a domain's, seen as its hosts') are not
        // a second incident.
        if (std::all_of(group.failures.begin(), group.failures.end(),
                        [](const BounceFailure* f) { return f->listsFault; }))
            continue;
        const std::string& where = key.first;
        // An incident still open at the place takes the group; otherwise a new one opens, dated
        // from the group's earliest failure.
        BounceIncident* incident = OpenIncident(book, where, settings, now);
        if (incident == nullptr) {
            BounceIncident fresh;
            fresh.key = where;
            fresh.opened = now;
            for (const BounceFailure* f : group.failures)
                fresh.opened = std::min(fresh.opened, f->when);
            fresh.text = group.text;
            book.incidents.push_back(std::move(fresh));
            // Taken right after push_back, so the pointer is good for this group's loop.
            incident = &book.incidents.back();
        }
        // Failures a domain group already took are skipped here, so a host group counts only what
        // is still unclaimed; each taken failure stops counting against its member.
        for (BounceFailure* f : group.failures) {
            if (f->listsFault) continue;
            f->listsFault = true;
            JoinIncident(*incident, *f);
        }
    }
}

}  // namespace

// Out-of-range values read as "active", the same name StateFromName maps back to kActive.
const char* BounceStateName(BounceState state) {
    switch (state) {
        case BounceState::kActive:
            return "active";
        case BounceState::kProbing:
            return "probing";
        case BounceState::kDisabled:
            return "disabled";
    }
    return "active";
}

// Words for the log telling what a recorded failure did.
const char* RecordOutcomeName(RecordOutcome outcome) {
    switch (outcome) {
        case RecordOutcome::kCounted:
            return "counted";
        case RecordOutcome::kListsFault:
            return "counts nothing (the receiver refuses the list: an incident)";
        case RecordOutcome::kProbeFailed:
            return "counted (the probe failed)";
        case RecordOutcome::kComplaint:
            return "counted (a complaint)";
        case RecordOutcome::kIgnored:
            return "counts nothing (delivery is disabled, or the content was refused)";
        case RecordOutcome::kDuplicate:
            return "counts nothing (this post's failure was counted already)";
    }
    return "counted";
}

// "-" for a time of 0; otherwise the first ten characters of the local log timestamp.
std::string DayOf(int64_t when) {
    if (when == 0) return "-";
    return FormatLogTimestamp(LocalDateTime(static_cast<std::time_t>(when))).substr(0, 10);
}

std::string DomainKeyOf(std::string_view address) {
    size_t at = address.rfind('@');
    if (at == std::string_view::npos) return {};
    std::string domain(address.substr(at + 1));
    for (char& c : domain) c = LowerAscii(c);
    return domain;
}

// Linear search compared with SameAddress, so spellings SameAddress treats alike find the same
// record.
MemberBounces* BounceBook::Find(std::string_view address) {
    for (MemberBounces& m : members)
        if (SameAddress(m.address, address)) return &m;
    return nullptr;
}

// Adds an active record with no failures when none matches; the reference, like Find's pointer, is
// good only until members grows or loses records.
MemberBounces& BounceBook::FindOrAdd(std::string_view address) {
    if (MemberBounces* found = Find(address)) return *found;
    members.push_back(MemberBounces{});
    members.back().address = std::string(address);
    return members.back();
}

// Drops every record SameAddress matches, with its failures.
void BounceBook::Forget(std::string_view address) {
    std::erase_if(members, [&](const MemberBounces& m) { return SameAddress(m.address, address); });
}

// At most kEventsKept events are held: when full, the oldest is dropped before the new one goes
// in.
void BounceBook::AddEvent(int64_t when, std::string text) {
    if (events.size() >= kEventsKept) events.erase(events.begin());
    events.push_back({when, Field(text)});
}

// Line order matters: each member's failure lines follow its member line, since ParseBounceBook
// attaches a failure only to a member already read.
std::string SerialiseBounceBook(const BounceBook& book) {
    std::string out(kFirstLine);
    out += "\npost\t" + std::to_string(book.nextPost) + "\t" + std::to_string(book.nextProbe) +
           "\t" + std::to_string(book.lastSummary) + "\t" + std::to_string(book.started) + "\n";
    for (const MemberBounces& m : book.members) {
        // Nine tab-separated fields, the count ParseBounceBook requires for a member line.
        out += "member\t" + Field(m.address) + "\t" + BounceStateName(m.state) + "\t" +
               std::to_string(m.stateSince) + "\t" + std::to_string(m.probePost) + "\t" +
               (m.complaint ? "1" : "0") + "\t" + std::to_string(m.lastReportWhen) + "\t" +
               Field(m.lastStatus, 32) + "\t" + Field(m.lastReport) + "\n";
        for (const BounceFailure& f : m.failures)
            out += "failure\t" + Field(m.address) + "\t" + std::to_string(f.when) + "\t" +
                   std::to_string(f.post) + "\t" + FailureClassName(f.failureClass) + "\t" +
                   (f.listsFault ? "1" : "0") + "\t" + Field(f.host, 255) + "\n";
    }
    for (const BounceIncident& i : book.incidents)
        out += "incident\t" + Field(i.key) + "\t" + FailureClassName(i.failureClass) + "\t" +
               std::to_string(i.opened) + "\t" + std::to_string(i.lastSeen) + "\t" +
               std::to_string(i.failures) + "\t" + std::to_string(i.posts) + "\t" +
               std::to_string(i.lastPost) + "\t" + (i.reported ? "1" : "0") + "\t" + Field(i.text) +
               "\n";
    for (const BounceEvent& e : book.events)
        out += "event\t" + std::to_string(e.when) + "\t" + Field(e.text) + "\n";
    return out;
}

// Appends to the given book without clearing it; on failure problem gets the offending line, cut
// to 120 characters, and the book may already hold the lines read before it.
bool ParseBounceBook(std::string_view text, BounceBook& book, std::string* problem) {
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        // Lines ending in CRLF are read like LF lines.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fail = [&] {
            if (problem != nullptr) *problem = std::string(line.substr(0, 120));
            return false;
        };
        // The header has to be the very first line; blank lines are passed over only after it.
        if (first) {
            if (line != kFirstLine) return fail();
            first = false;
            continue;
        }
        if (line.empty()) continue;
        std::vector<std::string_view> f = SplitTabs(line);
        // Each kind needs its exact field count; a wrong count or an unknown first field falls
        // through to the refusal at the end.
        if (f[0] == "post" && f.size() == 5) {
            if (!Number32(f[1], book.nextPost) || !Number32(f[2], book.nextProbe) ||
                !Number(f[3], book.lastSummary) || !Number(f[4], book.started))
                return fail();
        } else if (f[0] == "member" && f.size() == 9) {
            MemberBounces m;
            m.address = std::string(f[1]);
            if (m.address.empty() || !StateFromName(f[2], m.state) || !Number(f[3], m.stateSince) ||
                !Number32(f[4], m.probePost) || !Number(f[6], m.lastReportWhen))
                return fail();
            m.complaint = f[5] == "1";
            m.lastStatus = std::string(f[7]);
            m.lastReport = std::string(f[8]);
            // A repeated member line replaces the earlier record, dropping the failures read for
            // it so far.
            book.Forget(m.address);
            book.members.push_back(std::move(m));
        } else if (f[0] == "failure" && f.size() == 7) {
            BounceFailure failure;
            MemberBounces* m = book.Find(f[1]);
            if (m == nullptr || !Number(f[2], failure.when) || !Number32(f[3], failure.post) ||
                !ClassFromName(f[4], failure.failureClass))
                return fail();
            failure.listsFault = f[5] == "1";
            failure.host = std::string(f[6]);
            // Failures past kFailuresKeptPerMember are passed over silently, not refused.
            if (m->failures.size() < kFailuresKeptPerMember)
                m->failures.push_back(std::move(failure));
        } else if (f[0] == "incident" && f.size() == 10) {
            BounceIncident i;
            i.key = std::string(f[1]);
            if (!ClassFromName(f[2], i.failureClass) || !Number(f[3], i.opened) ||
                !Number(f[4], i.lastSeen) || !Number32(f[5], i.failures) ||
                !Number32(f[6], i.posts) || !Number32(f[7], i.lastPost))
                return fail();
            i.reported = f[8] == "1";
            i.text = std::string(f[9]);
            book.incidents.push_back(std::move(i));
        } else if (f[0] == "event" && f.size() == 3) {
            BounceEvent e;
            if (!Number(f[1], e.when)) return fail();
            e.text = std::string(f[2]);
            book.events.push_back(std::move(e));
        } else {
            return fail();
        }
    }
    // Text with no line at all never reached the header check, so it is refused here.
    if (first) {
        if (problem != nullptr) *problem = "(empty)";
        return false;
    }
    return true;
}

RecordOutcome RecordFailure(BounceBook& book, const BounceSettings& settings,
                            std::string_view address, const BounceFailure& failure,
                            std::string_view report) {
    // A report for an address with no record opens one; for a disabled member nothing is noted,
    // not even the report text.
    MemberBounces& m = book.FindOrAdd(address);
    if (m.state == BounceState::kDisabled) return RecordOutcome::kIgnored;
    m.lastReportWhen = failure.when;
    m.lastReport = Field(report);
    // A complaint only sets the flag and is kept as no failure; JudgeBounces disables on the flag
    // at its next run.
    if (failure.failureClass == FailureClass::kComplaint) {
        m.complaint = true;
        return RecordOutcome::kComplaint;
    }
    // A content refusal keeps the report text but adds no failure.
    if (failure.failureClass == FailureClass::kContent) return RecordOutcome::kIgnored;
    // The probe's own return path names it; without keyed return paths (post 0) any
    // failure after the probe went out stands for it.
    bool probeFailed =
        m.state == BounceState::kProbing && m.probePost != 0 &&
        (failure.post == m.probePost || (failure.post == 0 && failure.when >= m.stateSince));
    if (probeFailed) {
        // Kept as a failure of the probe's post: JudgeBounces disables on it.
        if (m.failures.size() >= kFailuresKeptPerMember) m.failures.erase(m.failures.begin());
        m.failures.push_back(failure);
        // Rewritten to the probe's post so JudgeBounces' probe check finds it even when the report
        // was unkeyed.
        m.failures.back().post = m.probePost;
        return RecordOutcome::kProbeFailed;
    }
    // Probe post numbers carry kProbePostBit; such a failure arriving when this member is not
    // probing for that post is dropped.
    if ((failure.post & kProbePostBit) != 0) return RecordOutcome::kIgnored;  // an old probe
    // One failure per post per member: a keyed failure matches the same post, an unkeyed one
    // matches another unkeyed failure on the same day.
    for (const BounceFailure& f : m.failures) {
        bool samePost = failure.post != 0 ? f.post == failure.post
                                          : f.post == 0 && f.when / kSecondsPerDay ==
                                                               failure.when / kSecondsPerDay;
        if (samePost) return RecordOutcome::kDuplicate;
    }
    BounceFailure kept = failure;
    RecordOutcome outcome = RecordOutcome::kCounted;
    // The domain's open incident is tried before the receiving host's, so a failure joins at most
    // one incident.
    if (kept.failureClass == FailureClass::kPolicy) {
        // An incident still open at the member's domain or receiving host takes it at once.
        BounceIncident* incident =
            OpenIncident(book, "domain " + DomainKeyOf(address), settings, failure.when);
        if (incident == nullptr && !kept.host.empty())
            incident = OpenIncident(book, "host " + kept.host, settings, failure.when);
        if (incident != nullptr) {
            kept.listsFault = true;
            JoinIncident(*incident, kept);
            outcome = RecordOutcome::kListsFault;
        }
    }
    if (m.failures.size() >= kFailuresKeptPerMember) m.failures.erase(m.failures.begin());
    m.failures.push_back(std::move(kept));
    return outcome;
}

// Steps run in order: drop long-told incidents, find new ones, ask for unreported incidents to be
// told, judge each member, drop empty records, then decide on a summary.
std::vector<BounceDecision> JudgeBounces(BounceBook& book, const BounceSettings& settings,
                                         int64_t now) {
    std::vector<BounceDecision> decisions;
    if (book.started == 0) book.started = now;
    // Incidents long over are dropped once they have been told; before the decisions name
    // the others by their place in the book.
    std::erase_if(book.incidents, [&](const BounceIncident& i) {
        return i.reported && now - i.lastSeen > int64_t{settings.forgetDays} * kSecondsPerDay;
    });
    FindIncidents(book, settings, now);
    for (size_t i = 0; i < book.incidents.size(); ++i) {
        if (!book.incidents[i].reported)
            decisions.push_back({BounceDecision::Kind::kReportIncident, {}, false, i});
    }

    const int64_t forget = int64_t{settings.forgetDays} * kSecondsPerDay;
    for (MemberBounces& m : book.members) {
        // A disabled member's failures are kept at any age; the others' are forgotten after
        // forgetDays.
        if (m.state != BounceState::kDisabled)
            std::erase_if(m.failures,
                          [&](const BounceFailure& f) { return now - f.when > forget; });
        // A complaint disables, and is marked as one, at every run until MarkDisabled records the
        // state.
        if (m.state != BounceState::kDisabled && m.complaint) {
            decisions.push_back({BounceDecision::Kind::kDisable, m.address, true, 0});
            continue;
        }
        switch (m.state) {
            case BounceState::kDisabled:
                // With removeDays 0 a disabled member is never removed.
                if (settings.removeDays > 0 &&
                    now - m.stateSince >= int64_t{settings.removeDays} * kSecondsPerDay)
                    decisions.push_back({BounceDecision::Kind::kRemove, m.address, m.complaint, 0});
                break;
            case BounceState::kProbing:
                // A failure of the probe disables; a probe that drew none in its time shows
                // the address works: everything is forgotten.
                if (std::any_of(m.failures.begin(), m.failures.end(),
                                [&](const BounceFailure& f) { return f.post == m.probePost; })) {
                    decisions.push_back({BounceDecision::Kind::kDisable, m.address, false, 0});
                } else if (now - m.stateSince >= int64_t{settings.probeDays} * kSecondsPerDay) {
                    book.AddEvent(now, m.address + ": the probe drew no failure; delivery goes on");
                    // MarkActive finds this same record by address and adds none, so m stays good;
                    // the cleared failures let the erase after the loop drop the record.
                    MarkActive(book, m.address);
                }
                break;
            case BounceState::kActive: {
                // Hard failures: only mailbox-gone reports that count against the member.
                Spread hard = SpreadOf(m.failures, [](const BounceFailure& f) {
                    return CountsAgainstMember(f) && f.failureClass == FailureClass::kMailboxGone;
                });
                Spread any = SpreadOf(m.failures, CountsAgainstMember);
                // Example: with disablePosts 3 and softDays 7, failures on three posts spread over
                // 8 days call for a probe, over 5 days they do not yet; hardDays applies the same
                // test to mailbox-gone failures alone.
                bool hardDue = hard.posts >= settings.disablePosts &&
                               hard.seconds >= int64_t{settings.hardDays} * kSecondsPerDay;
                bool softDue = any.posts >= settings.disablePosts &&
                               any.seconds >= int64_t{settings.softDays} * kSecondsPerDay;
                if (hardDue || softDue)
                    decisions.push_back({BounceDecision::Kind::kProbe, m.address, false, 0});
                break;
            }
        }
    }
    // Members with nothing left to remember are dropped from the book.
    std::erase_if(book.members, [](const MemberBounces& m) {
        return m.state == BounceState::kActive && m.failures.empty() && !m.complaint;
    });
    // A summary is due only when there are events, counting from the last summary or else from
    // when the book started; lastSummary is not moved here.
    if (settings.summaryDays > 0 && !book.events.empty()) {
        int64_t since = book.lastSummary != 0 ? book.lastSummary : book.started;
        if (now - since >= int64_t{settings.summaryDays} * kSecondsPerDay)
            decisions.push_back({BounceDecision::Kind::kSummary, {}, false, 0});
    }
    return decisions;
}

// Opens a record when needed; the member's failures stay, so RecordFailure and JudgeBounces can
// test them against the new probe post.
void MarkProbeSent(BounceBook& book, std::string_view address, uint32_t probePost, int64_t now) {
    MemberBounces& m = book.FindOrAdd(address);
    m.state = BounceState::kProbing;
    m.stateSince = now;
    m.probePost = probePost;
}

// Earlier failures stay; stateSince starts the removeDays count.
void MarkDisabled(BounceBook& book, std::string_view address, bool complaint, int64_t now) {
    MemberBounces& m = book.FindOrAdd(address);
    m.state = BounceState::kDisabled;
    m.stateSince = now;
    m.complaint = complaint;
}

// An unknown address is left alone; a known one goes back to active with its state time, probe,
// complaint flag and failures cleared.
void MarkActive(BounceBook& book, std::string_view address) {
    MemberBounces* m = book.Find(address);
    if (m == nullptr) return;
    m->state = BounceState::kActive;
    m->stateSince = 0;
    m->probePost = 0;
    m->complaint = false;
    m->failures.clear();
}

}  // namespace vorna
