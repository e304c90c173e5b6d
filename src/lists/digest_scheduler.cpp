// The digest scheduler: one "digest" task for every list, shaped like the list checker.
// Each rollover of a list's archive queues that archive file here; the task sends it as
// the list's digest. One task serves any number of lists, so a host with thousands of
// lists runs a handful of threads.
#include <algorithm>
#include <deque>
#include <mutex>

#include "delivery/hand_off.h"
#include "delivery/unique_names.h"
#include "lists/bounce_handling.h"
#include "lists/digest.h"
#include "lists/header_rewrite.h"
#include "lists/list_module.h"
#include "lists/list_table.h"
#include "lists/web_links.h"
#include "platform/conversions.h"
#include "platform/dates.h"
#include "text/charset_scan.h"
#include "text/encoded_words.h"

namespace vorna {

namespace {

constexpr int kDigestUrgency = 3;

struct DueDigest {
    ListPtr list;
    std::string archiveFile;
    std::string owedRecord;
    bool SameAs(const DueDigest& other) const {
        return list == other.list && archiveFile == other.archiveFile;
    }
};

struct DigestState {
    std::mutex mutex;
    std::deque<DueDigest> due;  // digests to go out, oldest first
    Semaphore wakeup{0};
    Task task;
};

DigestState& Digests() {
    static DigestState* state = new DigestState;  // outlives every task that uses it
    return *state;
}

void DigestScheduler(std::stop_token stop) {
    DigestState& d = Digests();
    std::stop_callback wake(stop, [&d] { d.wakeup.Signal(); });
    while (!stop.stop_requested()) {
        d.wakeup.Wait();
        for (;;) {
            DueDigest next;
            {
                std::lock_guard<std::mutex> hold(d.mutex);
                if (d.due.empty() || stop.stop_requested()) break;
                next = d.due.front();
                d.due.pop_front();
            }
            // Announced twice (archiving switched off and on) and handed over meanwhile.
            if (!next.owedRecord.empty() && !FileExists(next.owedRecord)) continue;
            (void)SendDigest(*next.list, next.archiveFile, next.owedRecord, stop);
        }
    }
}

}  // namespace

std::string DigestCharset(const ListRecord& list, std::string_view archiveFile) {
    // A file that cannot be read is not sent either (the copy below fails).
    CharsetScan scan;
    (void)ScanFileCharset(archiveFile, scan);
    // The list's charset names what its posts hold when the bytes cannot tell; any byte is
    // a character of ISO-8859-1, so nothing is lost under it.
    bool listNamesOne = !list.charset.empty() && !EqualsNoCase(list.charset, kAsciiCharset);
    return scan.Charset(listNamesOne ? std::string_view(list.charset) : kDefaultCharset);
}

bool SendDigest(ListRecord& list, std::string_view archiveFile, std::string_view owedRecord,
                const std::stop_token& stop) {
    LockHolder hold(list.lock);
    if (stop.stop_requested() && !owedRecord.empty()) return false;  // owed on disk
    auto nothingOwed = [&owedRecord] {
        if (!owedRecord.empty()) FileDelete(owedRecord);
        return true;
    };
    if (list.toBeRemoved) return nothingOwed();
    std::unique_ptr<MemberSet> digestMembers = list.members->DigestSubset();
    if (!digestMembers) return nothingOwed();
    std::vector<std::string> recipients = digestMembers->Addresses(false);
    if (recipients.empty()) return nothingOwed();

    std::string path;
    FileHandle file = CreateUniqueFile("", ".###", path);
    if (!file) {
        LogLine(list.identity, "No digest file could be created in the working directory");
        return false;
    }
    std::string charset = DigestCharset(list, archiveFile);
    std::string head =
        "Date: " + CurrentDateRFC822() + "\r\nFrom: " + list.address + "\r\nTo: " + list.address +
        "\r\nSubject: " +
        SubjectForHeader(TextToBufferA(list.language, "ListChecker.digest.Subject", list.name)) +
        "\r\nMIME-version: 1.0\r\nContent-type: text/plain; charset=" + charset +
        "\r\nContent-transfer-encoding: " + std::string(TransferEncodingFor(charset)) + "\r\n";
    bool written = file.WriteString(head);
    written = WriteListHeaders(file, list) && written;
    written = file.WriteEol() && written;
    written = file.CloseChecked() && written;
    written = written && FileAppendCopy(archiveFile, path);
    bool sent = false;
    if (!written) {
        LogLine(list.identity, "The digest of " + std::string(archiveFile) +
                                   " could not be written and was not sent");
    } else {
        std::vector<std::string> returnPaths = ReturnPathsFor(list, recipients);
        DeliveryResult delivery =
            DeliverToEnvelopes(list.errorsAddress, path, recipients, returnPaths, ListLogDetail(),
                               list.identity, owedRecord, OneClickFieldsFor(list, recipients));
        sent = delivery.taken && delivery.failures == 0;
        if (!delivery.taken) {
            LogLine(list.identity,
                    "The digest of " + std::string(archiveFile) +
                        " could not be put into the delivery queue" +
                        (owedRecord.empty() ? "" : "; it is sent at the next start"));
        } else {
            // The queue deleted the record once it held the digest; with no usable
            // recipient it held nothing, and nothing is owed either.
            (void)nothingOwed();
            if (!sent)
                LogLine(list.identity, "The digest did not reach " +
                                           std::to_string(delivery.failures) + " recipient(s)");
        }
    }
    FileDelete(path);
    return sent;
}

void StartDigestScheduler() {
    DigestState& d = Digests();
    if (d.task.Running()) return;
    if (!d.task.Start(DigestScheduler, kDigestUrgency, "digest"))
        FatalError("The digest task cannot start; no digest would be sent");
}

void StopStartingDigests() {
    Digests().task.RequestStop();
}

void StopDigestScheduler() {
    DigestState& d = Digests();
    d.task.Stop();
    std::lock_guard<std::mutex> hold(d.mutex);
    d.due.clear();
}

void DigestDue(const ListPtr& list, const std::string& archiveFile, const std::string& owedRecord) {
    DigestState& d = Digests();
    {
        std::lock_guard<std::mutex> hold(d.mutex);
        DueDigest due{list, archiveFile, owedRecord};
        if (std::any_of(d.due.begin(), d.due.end(),
                        [&due](const DueDigest& other) { return other.SameAs(due); }))
            return;
        d.due.push_back(std::move(due));
    }
    d.wakeup.Signal();
}

void ForgetDigests(const ListPtr& list) {
    DigestState& d = Digests();
    std::lock_guard<std::mutex> hold(d.mutex);
    auto forgotten = [&list](const DueDigest& due) {
        if (due.list != list) return false;
        if (!due.owedRecord.empty()) FileDelete(due.owedRecord);
        return true;
    };
    d.due.erase(std::remove_if(d.due.begin(), d.due.end(), forgotten), d.due.end());
}

}  // namespace vorna
