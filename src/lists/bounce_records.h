// A list's bounce records: per member the failures that delivery reports (and the delivery
// queue's refusals) named, the member's state (active, probed, disabled), the incidents in
// which a receiver refused the list itself, and the events the owners' summary tells.
// Judging them is kept apart from mail and the store, so that it can be tested alone:
// JudgeBounces says what to do, the caller does it and marks what was done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/delivery_report.h"

namespace vorna {

inline constexpr int64_t kSecondsPerDay = 86400;
// Probe posts are told apart from list posts by this bit of the post number.
inline constexpr uint32_t kProbePostBit = 0x80000000u;
inline constexpr size_t kFailuresKeptPerMember = 32;
inline constexpr size_t kEventsKept = 500;
inline constexpr size_t kReportTextKept = 300;

struct BounceSettings {
    uint32_t disablePosts = 3;       // posts that must have failed before a probe
    uint32_t hardDays = 3;           // mailbox gone: days from the first to the last failure
    uint32_t softDays = 7;           // temporary and other failures count only this persistent
    uint32_t forgetDays = 21;        // failures older than this are forgotten
    uint32_t probeDays = 3;          // a probe that draws no failure in this time clears it all
    uint32_t removeDays = 30;        // disabled members are removed after this; 0: never
    uint32_t incidentMembers = 3;    // policy failures of this many members at one place
    uint32_t incidentQuietDays = 7;  // an incident ends after this long without a failure
    uint32_t summaryDays = 7;        // between two summaries to the owners; 0: none
};

enum class BounceState : uint8_t { kActive, kProbing, kDisabled };
const char* BounceStateName(BounceState state);

struct BounceFailure {
    int64_t when = 0;  // seconds since 1970
    uint32_t post = 0;
    FailureClass failureClass = FailureClass::kUnknown;
    std::string host;         // the receiving MTA, when the report names it
    bool listsFault = false;  // part of an incident: counts against nobody
};

struct MemberBounces {
    std::string address;
    BounceState state = BounceState::kActive;
    int64_t stateSince = 0;  // when the probe went out, or delivery was disabled
    uint32_t probePost = 0;
    bool complaint = false;               // disabled for a complaint: no notice, no probe
    std::vector<BounceFailure> failures;  // oldest first
    int64_t lastReportWhen = 0;
    std::string lastReport;  // "STATUS CLASS HOST: diagnostic" of the last report
    std::string lastStatus;
};

struct BounceIncident {
    std::string key;  // "domain example.com" or "host mx.example.com"
    FailureClass failureClass = FailureClass::kPolicy;
    int64_t opened = 0;
    int64_t lastSeen = 0;
    uint32_t failures = 0;
    uint32_t posts = 0;
    uint32_t lastPost = 0;
    bool reported = false;
    std::string text;  // the receiver's own words, from the first report
};

struct BounceEvent {
    int64_t when = 0;
    std::string text;
};

struct BounceBook {
    uint32_t nextPost = 1;
    uint32_t nextProbe = 1;
    int64_t lastSummary = 0;  // 0: none yet (the first is due a summary period after start)
    int64_t started = 0;
    std::vector<MemberBounces> members;
    std::vector<BounceIncident> incidents;
    std::vector<BounceEvent> events;  // since the last summary

    MemberBounces* Find(std::string_view address);
    MemberBounces& FindOrAdd(std::string_view address);
    void Forget(std::string_view address);
    void AddEvent(int64_t when, std::string text);
};

std::string SerialiseBounceBook(const BounceBook& book);
// False (with the line that is wrong) when the text is not a bounce record; the book then
// holds what was read before it.
bool ParseBounceBook(std::string_view text, BounceBook& book, std::string* problem);

// What one report recipient did to the record.
enum class RecordOutcome : uint8_t {
    kCounted,      // a failure that counts (or may count) against the member
    kListsFault,   // joined an open incident: counts against nobody
    kProbeFailed,  // the probe failed: the member is to be disabled
    kComplaint,    // the member is to be disabled at once
    kIgnored,      // the member is disabled already, or the class never counts (content)
    kDuplicate,    // this post's failure of this member was counted already
};
const char* RecordOutcomeName(RecordOutcome outcome);

// Records a failure of the member's address; report is the one-line summary kept as the
// member's last report.
RecordOutcome RecordFailure(BounceBook& book, const BounceSettings& settings,
                            std::string_view address, const BounceFailure& failure,
                            std::string_view report);

struct BounceDecision {
    enum class Kind : uint8_t { kProbe, kDisable, kRemove, kReportIncident, kSummary };
    Kind kind;
    std::string address;  // kProbe, kDisable, kRemove
    bool complaint = false;
    size_t incident = 0;  // kReportIncident: index into book.incidents
};

// Groups the policy failures into incidents (those failures then count against nobody),
// forgets old failures, clears probes whose time ran out without a failure, and says what
// is due now. Whatever needs mail or the store is only decided here: the caller does it
// and marks what it did with the Mark functions.
std::vector<BounceDecision> JudgeBounces(BounceBook& book, const BounceSettings& settings,
                                         int64_t now);

// The probe went out with the post number.
void MarkProbeSent(BounceBook& book, std::string_view address, uint32_t probePost, int64_t now);
void MarkDisabled(BounceBook& book, std::string_view address, bool complaint, int64_t now);
// The member came back (enabled by an owner, or the probe drew no failure): all forgotten.
void MarkActive(BounceBook& book, std::string_view address);

// The local day of a moment, "2026-12-13"; "-" for 0 (never).
std::string DayOf(int64_t when);

// The member's domain, lower case ("" when the address has none).
std::string DomainKeyOf(std::string_view address);

}  // namespace vorna
