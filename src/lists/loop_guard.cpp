// The loop guard; see loop_guard.h.
#include "lists/loop_guard.h"

#include "lists/distribution.h"
#include "lists/header_rewrite.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "lists/message_io.h"
#include "platform/files.h"
#include "text/header_scanner.h"

namespace vorna {

OwnMailMarks ListOwnMarks(const ListRecord& list) {
    // The List-Id and the list's address are what the check matches to recognize the list's own
    // mail coming back.
    return OwnMailMarks{ListIdOf(list), list.address};
}

bool DropIfAutomatic(ListRecord& list, std::string_view messagePath) {
    FileHandle file = FileOpenExisting(messagePath, false);
    if (!file) return false;
    MessageReader reader(file);
    HeaderScanner scanner(reader.Lines());
    HeaderField field;
    AutomaticMailCheck check(ListOwnMarks(list));
    while (scanner.Next(field)) check.Take(field.Unfolded());
    if (!check.IsAutomatic()) return false;
    std::string sender = check.Sender();
    // An empty sender is logged as "(no sender)".
    LogLine(list.identity, TextToBufferAB(ListAdminLanguage(), "ListChecker.logmail.automatic",
                                          sender.empty() ? "(no sender)" : sender, check.Reason()));
    // The message is only copied here when rejects are saved; the file itself stays for the
    // caller.
    if (list.saveRejects) SaveReject(messagePath, list.rejectDirectory, list.identity);
    return true;
}

}  // namespace vorna
