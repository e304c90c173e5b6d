// Posts over the size limit; see size_limit.h.
#include "lists/size_limit.h"

#include <string>

#include "lists/canned.h"
#include "lists/distribution.h"
#include "lists/header_rewrite.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "lists/poster_notices.h"
#include "platform/files.h"
#include "settings/global_settings.h"

namespace vorna {

bool RejectIfTooLarge(ListRecord& list, std::string_view messagePath) {
    // The limit is read from the settings in force at each call. A post within it returns false
    // before the file is opened.
    uint32_t limit = CurrentSettings()->maxMessageSize;
    uint64_t size = FileSize(messagePath);
    if (!ExceedsMessageSizeLimit(size, limit)) return false;
    // The sender stays "?" when the message cannot be opened.
    std::string sender = "?";
    if (FileHandle message = FileOpenExisting(messagePath, false)) sender = PostSender(message);
    std::string bytes = std::to_string(size);
    LogLine(list.identity, TextToBufferABN(ListAdminLanguage(), "ListChecker.logmail.toolarge",
                                           sender, bytes, limit));
    if (list.saveRejects) SaveReject(messagePath, list.rejectDirectory, list.identity);
    // A notice needs a drop-with-notice list, an answerable sender and a free daily turn, which is
    // recorded before sending. The sending's result does not change the true result.
    if (list.nonMemberPolicy == kDropWithNotice && CanBeAnswered(sender) &&
        TakeNoticeTurn(list, sender))
        (void)SendListTextNotice(sender, list, "ListChecker.toolarge", list.name, bytes, limit);
    return true;
}

}  // namespace vorna
