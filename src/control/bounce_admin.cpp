// vornactl's bounce commands; see bounce_admin.h.
#include "control/bounce_admin.h"

#include <set>

#include "lists/bounce_handling.h"
#include "lists/bounce_records.h"
#include "platform/files.h"
#include "text/delivery_report.h"

namespace vorna {

namespace {

// An empty field prints as "-", so every output line keeps the same columns.
std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

}  // namespace

int ExplainReport(const std::string& path, std::ostream& out, std::ostream& err) {
    std::string message;
    if (!ReadWholeFile(path, message)) {
        err << "vornactl: " << path << " cannot be read\n";
        return 1;
    }
    // One line gives the report's kind, then one line per recipient: address, action, status,
    // failure class and remote MTA.
    DeliveryReport report = ReadDeliveryReport(message);
    out << ReportKindName(report.kind) << "\n";
    for (const RecipientOutcome& r : report.recipients)
        out << r.recipient << " " << ReportActionName(r.action) << " " << OrDash(r.status) << " "
            << FailureClassName(r.failureClass) << " " << OrDash(r.remoteMta) << "\n";
    return 0;
}

int ShowBounces(const std::string& directory, const std::string& listName, std::ostream& out,
                std::ostream& err) {
    // The directory is joined to the file name as it stands, so it must already end with a
    // separator.
    std::string name = directory + BounceRecordFileName(listName);
    // A list that has never bounced is not an error and exits with 0.
    if (!FileExists(name)) {
        out << "No bounce records for " << listName << ".\n";
        return 0;
    }
    std::string text;
    BounceBook book;
    std::string problem;
    if (!ReadWholeFile(name, text)) {
        err << "vornactl: " << name << " cannot be read\n";
        return 1;
    }
    if (!ParseBounceBook(text, book, &problem)) {
        err << "vornactl: " << name << " holds a line that cannot be read: " << problem << "\n";
        return 1;
    }
    for (const MemberBounces& m : book.members) {
        size_t counted = 0;
        std::set<uint32_t> posts;
        const BounceFailure* last = nullptr;
        for (const BounceFailure& f : m.failures) {
            // Failures counted against the list itself are left out. Failures on posts 7, 7 and 9
            // give failures=3 posts=2, and `last` is the last kept failure in stored order.
            if (f.listsFault) continue;
            ++counted;
            posts.insert(f.post);
            last = &f;
        }
        out << m.address << " " << BounceStateName(m.state) << " failures=" << counted
            << " posts=" << posts.size() << " last=" << DayOf(last != nullptr ? last->when : 0)
            << " " << (last != nullptr ? FailureClassName(last->failureClass) : "-") << " "
            << OrDash(m.lastStatus) << " " << (last != nullptr ? OrDash(last->host) : "-");
        // The date and the complaint mark are shown only for a member who is not active.
        if (m.state != BounceState::kActive)
            out << " since=" << DayOf(m.stateSince) << (m.complaint ? " complaint" : "");
        out << "\n";
    }
    for (const BounceIncident& i : book.incidents)
        out << "incident " << DayOf(i.opened) << " " << i.key.substr(i.key.find(' ') + 1)
            << " failures=" << i.failures << " posts=" << i.posts << " last=" << DayOf(i.lastSeen)
            << (i.reported ? " reported" : " unreported") << " " << i.text << "\n";
    // A file that holds no records answers like a missing one.
    if (book.members.empty() && book.incidents.empty())
        out << "No bounce records for " << listName << ".\n";
    return 0;
}

}  // namespace vorna
