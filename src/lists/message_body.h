// Inside list processing: the pieces of a rewritten copy shared by the header scan and
// the body phase (multipart first part, kill attachments, leader and trailer).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lists/message_io.h"
#include "text/header_scanner.h"

namespace vorna {

struct ListRecord;

// A Content-Type header with more continuation lines than this is searched no further and
// kept as it is.
inline constexpr size_t kContentTypeLineLimit = 64;
inline constexpr size_t kAuthorNameLimit = 1024;

// What the header scan collects.
struct HeaderValues {
    std::string sender;
    std::string fromAddress;
    std::string replyAddress;
    std::string posterAddress;
    std::string authorName;
    bool hasFrom = false;
    // The empty line that ended the block, with its end as read; empty when none came.
    std::string separator;
    std::string fromProblem;  // why the From header cannot be read; the post is refused
    bool originalSender = false;  // an X-Original-Sender named the author
    bool approved = false;        // set before the scan: a held post an owner approved
    // A whole message's first From and Cc fields, as read, and where in the copied headers
    // they stood: they are written back there, or rewritten (header_rewrite.cpp).
    std::vector<std::string> fromField;
    size_t fromAt = 0;
    std::vector<std::string> ccField;
    size_t ccAt = 0;
    bool ccBeforeFrom = false;  // in the order read (both may stand at one place)
};

// The header scan (header_rewrite.cpp), up to the empty line that ends the block (not
// written) or the end. For a whole message, Content-Type headers go to the multipart
// handling, which puts the first boundary line found ("--" and the value) in boundaryLine.
void ScanHeaders(ListRecord& list, MessageReader& in, MessageOutput& out, bool wholeMessage,
                 HeaderValues& values, std::string& boundaryLine);

// The body phase (message_body.cpp): the empty line that ends the headers, the leader, the
// body or the first part of a multipart message, the trailer unless moderated, and, when
// attachments are kept, the rest unchanged. What the list adds nothing to passes byte for
// byte: line ends, long lines, 8-bit bytes and NUL as they came.
enum class BodyOutcome {
    kAttachmentsKept,
    kAttachmentsRemoved,               // the removal notice is still to be appended
    kAttachmentsRemovedNoticeWritten,  // a nested first part: the notice is in its own part
};
BodyOutcome CopyBody(ListRecord& list, MessageReader& in, MessageOutput& out,
                     std::string_view sender, bool moderated, const std::string& boundaryLine,
                     const std::string& separator);

}  // namespace vorna
