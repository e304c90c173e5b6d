// Checking and distribution; see distribution.h. A message stays in the mailbox until it
// is done, so a message whose working copy could not be written is tried again at the
// next check instead of going out short.
#include "lists/distribution.h"

#include <string>

#include "archives/archives.h"
#include "delivery/hand_off.h"
#include "delivery/unique_names.h"
#include "intake/mailbox.h"
#include "lists/bounce_handling.h"
#include "lists/canned.h"
#include "lists/header_rewrite.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "lists/loop_guard.h"
#include "lists/moderation.h"
#include "lists/poster_notices.h"
#include "lists/size_limit.h"
#include "lists/web_links.h"
#include "platform/counters.h"
#include "platform/files.h"
#include "platform/filter_program.h"
#include "text/address_check.h"
#include "text/language.h"

namespace vorna {

namespace {

// Says why: no From header (or none that can be read), or a sender that may not post.
void LogRejected(ListRecord& list, const CopyResult& copy) {
    if (!copy.fromProblem.empty())
        LogLine(list.identity, "The From header cannot be read (" + copy.fromProblem +
                                   "); the message is refused");
    if (ListLogDetail() <= 0) return;
    const char* key = copy.noFrom                               ? "ListChecker.logmail.nofrom"
                      : list.nonMemberPolicy == kDropWithNotice ? "ListChecker.logmail.rejected"
                                                                : "ListChecker.logmail.ignored";
    LogLine(list.identity, TextToBufferA(ListAdminLanguage(), key,
                                         copy.sender.empty() ? "(no sender)" : copy.sender));
}

void LogSent(ListRecord& list, const std::string& sender, const DeliveryResult& delivery) {
    LanguageHandle admin = ListAdminLanguage();
    std::string text = TextToBufferAN(admin, "ListChecker.logmail.sent", sender,
                                      static_cast<uint32_t>(delivery.delivered + delivery.waiting));
    if (delivery.failures > 0)
        text += TextToBufferN(admin, "ListChecker.logmail.failcount",
                              static_cast<uint32_t>(delivery.failures));
    LogLine(list.identity, text);
}

}  // namespace

// "?" stands for a post without any sender; neither it nor an empty address can be
// answered (and answering a bounce would start a loop); nor can anything that is not one
// plain address, which could name recipients of its own.
bool CanBeAnswered(const std::string& sender) {
    return !sender.empty() && sender != "?" && IsAcceptableAddress(sender);
}

bool MayPostToList(ListRecord& list, std::string_view address) {
    if (list.members && (list.members->FlagsOf(address) & kMayPost) != 0) return true;
    if (list.accepted && list.accepted->IsMember(address)) return true;
    return list.owners && list.owners->IsMember(address);
}

void SaveReject(std::string_view messagePath, std::string_view directory,
                const LogIdentity& identity) {
    std::string target(directory);
    if (!target.empty() && target.back() != '\\' && target.back() != '/') target += '\\';
    if (!FileCopy(messagePath, UniqueFileName(target, ".MSG")))
        LogLine(identity, "A rejected message could not be saved in " + std::string(directory));
}

bool ProcessOneMessage(ListRecord& list, std::string_view messagePath, bool approved) {
    FileHandle message = FileOpenExisting(messagePath, false);
    if (!message) {
        if (!FileExists(messagePath)) return true;  // gone meanwhile: nothing left to do
        LogLine(list.identity, "The message " + std::string(messagePath) + " cannot be read");
        return false;
    }
    std::string workPath;
    FileHandle work = CreateUniqueFile("", ".tmp", workPath);
    if (!work) {
        LogLine(list.identity, "No working copy could be created in the working directory");
        return false;
    }

    bool writeFailed = false;
    CopyResult copy = CopyMessage(list, message, work, &writeFailed, approved);
    if (copy.attachmentsRemoved && !copy.noticeWritten && !copy.rejected) {
        writeFailed = !TextToFile(list.language, work, "ListChecker.RemAttach") || writeFailed;
        writeFailed = !work.WriteEol() || writeFailed;
    }
    message.Close();
    work.Close();

    // Held for the owners: a moderated list's post, and a non-member's where the list holds
    // those. A From that cannot be read names nobody to ask about.
    bool hold = copy.moderated || (copy.rejected && !copy.noFrom && copy.fromProblem.empty() &&
                                   list.nonMemberPolicy == kHoldForOwners);
    if (hold) {
        FileDelete(workPath);
        return HoldForOwners(list, messagePath, copy.sender,
                             copy.moderated ? kHeldForModeration : kHeldNotMember);
    }
    if (copy.rejected) {
        FileDelete(workPath);
        if (list.saveRejects) SaveReject(messagePath, list.rejectDirectory, list.identity);
        // A From that cannot be read says nothing of membership: no not-subscribed notice.
        if (list.nonMemberPolicy == kDropWithNotice && copy.fromProblem.empty() &&
            CanBeAnswered(copy.sender) && TakeNoticeTurn(list, copy.sender))
            SendListNotice(copy.sender, list, NotSubscribedFile(), list.language, copy.sender);
        LogRejected(list, copy);
        return true;
    }
    if (writeFailed) {
        FileDelete(workPath);
        LogLine(list.identity,
                "The working copy of a message could not be written; the message waits");
        return false;
    }

    DeliveryResult delivery;
    int detail = ListLogDetail();
    // The hand-off takes the message over from the mailbox (it is deleted there once the
    // delivery queue holds it), so a crash while it goes out resumes it instead of sending
    // it again from the start.
    // Archived first: once the hand-off has begun, nothing after it may be lost to a
    // crash, and the digests are made from the archive.
    // The web archive keeps the post as it came, before the list rewrote it.
    if (list.archiving) {
        (void)ArchiveMessage(list.archive, workPath);  // failures logged
        (void)KeepOriginalPost(list.name, messagePath, list.identity);
    }
    if (list.memberCount > list.digestMembers) {
        std::vector<std::string> recipients = list.members->Addresses(true);
        std::vector<std::string> returnPaths = ReturnPathsFor(list, recipients);
        PersonalFields personal = OneClickFieldsFor(list, recipients);
        delivery =
            DeliverToEnvelopes(list.errorsAddress, workPath, std::move(recipients), returnPaths,
                               detail, list.identity, messagePath, std::move(personal));
    }
    FileDelete(workPath);
    if (!delivery.taken) {
        LogLine(list.identity, "The message could not be put into the delivery queue; it waits");
        return false;
    }
    LogSent(list, copy.sender, delivery);
    CountUp(CounterName("vorna_list_posts_total", "list", list.name));
    return true;
}

void ProcessListMailbox(ListRecord& list) {
    if (!list.mailbox) return;
    for (;;) {
        std::string path = list.mailbox->NextMessage(list.identity);
        if (path.empty()) return;
        LogLine(list.identity, TextToBuffer(ListAdminLanguage(), "ListChecker.processing.one"));
        CountUp(CounterName("vorna_list_messages_taken_total", "list", list.name));
        FilterOutcome filter;
        if (DropIfAutomatic(list, path)) {
            // logged and saved there; never distributed nor answered
        } else if (RejectIfTooLarge(list, path)) {
            // logged, saved and answered there; removed below like any rejected post
        } else if (filter = RunFilter(list.filterProgram, path);
                   filter.verdict == FilterOutcome::Verdict::kUndecided) {
            LogLine(list.identity, "The filter program decided nothing (" + filter.problem +
                                       "); the message waits for the next check");
            return;
        } else if (filter.verdict == FilterOutcome::Verdict::kRejected) {
            if (list.saveRejects) SaveReject(path, list.rejectDirectory, list.identity);
            if (ListLogDetail() > 0)
                LogLine(list.identity,
                        TextToBuffer(ListAdminLanguage(), "ListChecker.rejectedbyfilter"));
        } else if (!ProcessOneMessage(list, path)) {
            return;  // it stays in the mailbox for the next check
        }
        list.mailbox->DeleteMessage(list.identity);
        if (FileExists(path)) {
            // Found again at the next refill, it would go out again and again.
            LogLine(list.identity, "The message " + path + " cannot be deleted; the list waits");
            return;
        }
    }
}

}  // namespace vorna
