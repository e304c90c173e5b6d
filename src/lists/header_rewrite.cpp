// Header rewriting; see header_rewrite.h. The scan drops the author's headers and keeps
// their values; the list's own headers come after every copied one.
#include "lists/header_rewrite.h"

#include <algorithm>
#include <vector>

#include "lists/distribution.h"
#include "lists/from_policy.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "lists/message_body.h"
#include "platform/conversions.h"

namespace vorna {

namespace {

constexpr std::string_view kSubject = "Subject:";
constexpr std::string_view kContentType = "Content-Type:";
constexpr std::string_view kReturnPath = "Return-Path:";
constexpr std::string_view kReplyTo = "Reply-To:";
constexpr std::string_view kOriginalSender = "X-Original-Sender:";
constexpr std::string_view kFrom = "From:";
constexpr std::string_view kCc = "Cc:";
constexpr std::string_view kDroppedPrefixes[] = {"Read-Receipt-To", "Return-Receipt-To",
                                                 "Disposition-notification-to", "X-For-Moderation"};

ExtractedAddress FieldOf(const std::string& line, std::string_view name) {
    return ExtractAddress(line, name.size(), kAuthorNameLimit, kAddressCapacity);
}

void WriteField(MessageOutput& out, const HeaderField& field) {
    for (const std::string& line : field.lines)
        out.Line(std::string_view(line).substr(0, kMailLineLimit));
}

// The top-level Content-Type field: searched line by line for the boundary; on a list that
// kills attachments, left out once a boundary shows it is multipart.
void HandleContentType(ListRecord& list, const HeaderField& field, MessageOutput& out,
                       std::string& boundaryLine) {
    bool searching = boundaryLine.empty();
    bool omit = list.killAttachments && !searching;
    bool holding = list.killAttachments && !omit;
    std::vector<const std::string*> held;
    for (size_t i = 0; i < field.lines.size(); ++i) {
        const std::string& full = field.lines[i];
        size_t start = i == 0 ? kContentType.size() : 0;
        if (searching) {
            std::optional<std::string> value =
                FindBoundaryInLine(std::string_view(full).substr(std::min(start, full.size())));
            if (value) {
                boundaryLine = "--" + *value;
                searching = false;
                if (list.killAttachments) {
                    omit = true;
                    holding = false;
                    held.clear();
                }
            }
        }
        if (omit) continue;
        if (!holding) {
            out.Line(std::string_view(full).substr(0, kMailLineLimit));
            continue;
        }
        held.push_back(&full);
        if (held.size() >= kContentTypeLineLimit) {
            // Too long to search on: kept as it is, and the message counts as not multipart.
            searching = false;
            holding = false;
            for (const std::string* h : held)
                out.Line(std::string_view(*h).substr(0, kMailLineLimit));
            held.clear();
        }
    }
    for (const std::string* h : held) out.Line(std::string_view(*h).substr(0, kMailLineLimit));
}

// A held-back field as read; the extra address, when given, is added to its list.
void WriteFieldLines(MessageOutput& out, const std::vector<std::string>& lines,
                     std::string_view extra) {
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = std::string_view(lines[i]).substr(0, kMailLineLimit);
        if (i + 1 < lines.size() || extra.empty()) {
            out.Line(line);
            continue;
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        out.Line(std::string(line) + ",");
        out.Line(" " + std::string(extra));
    }
}

// The display name of a rewritten From: "Author via List", the author's address standing
// in (its "@" written " at ") when the author gave no name.
std::string ViaName(std::string_view authorName, std::string_view posterAddress,
                    std::string_view listName) {
    std::string author(authorName);
    if (author.empty()) {
        author = posterAddress;
        size_t at = author.rfind('@');
        if (at != std::string::npos) author.replace(at, 1, " at ");
    }
    return author + " via " + std::string(listName);
}

std::string DomainOf(std::string_view address) {
    size_t at = address.rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

// Whether the list shows itself in From: always, never, or as the author domain's DMARC
// policy asks. A look-up that fails counts as asking, and is logged.
bool RewritesFrom(ListRecord& list, const HeaderValues& v) {
    switch (list.fromRewrite) {
        case FromRewrite::kNever:
            return false;
        case FromRewrite::kAlways:
            return true;
        case FromRewrite::kWhenNeeded:
            break;
    }
    std::string domain = DomainOf(v.originalSender ? v.posterAddress : v.fromAddress);
    if (domain.empty()) return true;  // no domain to ask for: the safe side
    std::string note;
    bool needed = FromRewriteNeeded(domain, &note);
    if (!note.empty()) LogLine(list.identity, "From rewritten for " + domain + ": " + note);
    return needed;
}

}  // namespace

void ScanHeaders(ListRecord& list, MessageReader& in, MessageOutput& out, bool wholeMessage,
                 HeaderValues& v, std::string& boundaryLine) {
    HeaderScanner scanner(in.Lines());
    HeaderField field;
    bool first = true;
    bool returnPathSeen = false;
    while (scanner.Next(field)) {
        std::string& line = field.lines.front();
        bool orphan = first && IsContinuationLine(line);  // no field before it: kept
        first = false;
        bool dropPrefix = false;
        for (std::string_view prefix : kDroppedPrefixes)
            dropPrefix = dropPrefix || HeaderMatches(line, prefix);
        if (orphan) {
            WriteField(out, field);
        } else if (dropPrefix) {
            // dropped with its continuation lines
        } else if (HeaderMatches(line, kReturnPath)) {
            // The mail server writes the envelope sender first; any later Return-Path is
            // the sender's own text and would let anyone pass for an owner.
            if (!returnPathSeen) v.sender = FieldOf(field.Unfolded(), kReturnPath).address;
            returnPathSeen = true;
        } else if (HeaderMatches(line, kReplyTo)) {
            ExtractedAddress extracted = FieldOf(field.Unfolded(), kReplyTo);
            v.replyAddress = extracted.address;
            if (!list.moderated) v.authorName = extracted.displayName;
        } else if (HeaderMatches(line, kOriginalSender)) {
            ExtractedAddress extracted = FieldOf(field.Unfolded(), kOriginalSender);
            v.authorName = extracted.displayName;
            v.posterAddress = extracted.address;
            v.originalSender = true;
        } else if (HeaderMatches(line, kFrom)) {
            if (wholeMessage && !v.hasFrom) {
                v.fromField = field.lines;
                v.fromAt = out.Written();
            }
            ExtractedAddress extracted = FieldOf(field.Unfolded(), kFrom);
            v.fromAddress = extracted.address;
            if (v.sender.empty()) v.sender = v.fromAddress;
            if (!list.moderated && v.authorName.empty()) v.authorName = extracted.displayName;
            v.hasFrom = true;
        } else if (wholeMessage && v.ccField.empty() && HeaderMatches(line, kCc)) {
            // Held back: a rewritten post may name its author in it.
            v.ccField = field.lines;
            v.ccAt = out.Written();
            v.ccBeforeFrom = !v.hasFrom;
        } else if (wholeMessage && HeaderMatches(line, kContentType)) {
            HandleContentType(list, field, out, boundaryLine);
        } else {
            if (HeaderMatches(line, kSubject) && !list.abbreviation.empty())
                TagSubject(line, list.abbreviation);
            WriteField(out, field);
        }
    }
    if (scanner.EndedAtBodyLine()) in.PushBackLine(scanner.TakeBodyLine());
}

std::string PostSender(FileHandle& message) {
    MessageReader in(message);
    HeaderScanner scanner(in.Lines());
    HeaderField field;
    std::string sender;
    bool returnPathSeen = false;
    // The same rule as the scan above: the first Return-Path, else the first From.
    while (scanner.Next(field)) {
        const std::string& line = field.lines.front();
        if (HeaderMatches(line, kReturnPath)) {
            if (!returnPathSeen) sender = FieldOf(field.Unfolded(), kReturnPath).address;
            returnPathSeen = true;
        } else if (HeaderMatches(line, kFrom) && sender.empty()) {
            sender = FieldOf(field.Unfolded(), kFrom).address;
        }
    }
    return sender.empty() ? "?" : sender;
}

void TagSubject(std::string& line, std::string_view abbreviation) {
    std::string_view text(line);
    size_t pos = std::min(kSubject.size(), text.size());
    bool reply = false;
    auto skipReplies = [&]() {
        for (;;) {
            if (HeaderMatches(text.substr(pos), "RE:")) {
                reply = true;
                pos += 3;
            } else if (pos < text.size() && text[pos] == ' ') {
                ++pos;
            } else {
                return;
            }
        }
    };
    skipReplies();
    if (pos < text.size() && text[pos] == '[' &&
        HeaderMatches(text.substr(pos + 1), abbreviation)) {
        pos += 1 + abbreviation.size();
        if (pos < text.size() && text[pos] == ']') ++pos;
    }
    skipReplies();
    std::string tagged = "Subject: ";
    if (reply) tagged += "Re: ";
    tagged += "[";
    tagged += abbreviation;
    tagged += "] ";
    tagged += text.substr(pos);
    if (tagged.size() > kMailLineLimit) tagged.resize(kMailLineLimit);
    line = std::move(tagged);
}

std::string NameAddress(std::string_view name, std::string_view address) {
    std::string text;
    if (!name.empty()) {
        text += name;
        text += ' ';
    }
    text += '<';
    text += address;
    text += '>';
    return text;
}

bool WriteNameAddress(FileHandle& output, std::string_view name, std::string_view address) {
    return output.WriteString(NameAddress(name, address));
}

std::string ListHeaders(ListRecord& list) {
    std::string text;
    if (!list.rfc2919Id.empty()) text += "List-Id: <" + list.rfc2919Id + ">\r\n";
    // The list knows its own mail by this mark when it comes back (loop_guard.h).
    if (!list.address.empty()) text += "X-Loop: " + list.address + "\r\n";
    if (!list.add2369Headers) return text;
    std::string admin = AdminAddress();
    text += "List-Help: <mailto:" + admin + "?body=HELP>\r\n";
    text += "List-Unsubscribe: <mailto:" + admin + "?body=unsubscribe%20" + list.name + ">\r\n";
    text += "List-Subscribe: <mailto:" + admin + "?body=subscribe%20" + list.name + ">\r\n";
    text += "List-Post: <mailto:" + list.address + ">";
    if (list.moderated) text += TextToString(list.language, "ListChecker.ismoderated");
    text += "\r\n";
    std::vector<Member> owners = list.owners ? list.owners->Entries() : std::vector<Member>();
    if (!owners.empty()) {
        text += "List-Owner: ";
        for (size_t i = 0; i < owners.size(); ++i) {
            if (i > 0) text += ", ";
            text += "<mailto:" + owners[i].address + ">";
        }
        text += "\r\n";
    }
    if (list.archiving)
        text += "List-Archive: <mailto:" + admin + "?body=index%20" + list.name + ">\r\n";
    return text;
}

bool WriteListHeaders(FileHandle& output, ListRecord& list) {
    return output.WriteString(ListHeaders(list));
}

CopyResult CopyMessage(ListRecord& list, FileHandle& message, FileHandle& output,
                       bool* writeFailed) {
    MessageReader in(message);
    return CopyMessage(list, in, output, writeFailed);
}

CopyResult CopyMessage(ListRecord& list, ByteSource& message, FileHandle& output,
                       bool* writeFailed) {
    MessageReader in(message);
    return CopyMessage(list, in, output, writeFailed);
}

CopyResult CopyMessage(ListRecord& list, MessageReader& in, FileHandle& output, bool* writeFailed) {
    CopyResult result;
    MessageOutput out(output);
    HeaderValues v;
    std::string boundaryLine;
    // The copied headers wait in memory: the author's From and Cc go back to their places
    // once it is known whether the list rewrites them.
    std::string headers;
    {
        MessageOutput headerOut(headers);
        ScanHeaders(list, in, headerOut, true, v, boundaryLine);
    }

    auto finish = [&]() {
        if (in.Failed()) {
            // A message read in part must not go out as if whole.
            LogLine(list.identity, "The message could not be read: " + in.ErrorReason());
            out.NoteFailure();
        }
        if (out.Failed() && writeFailed != nullptr) *writeFailed = true;
        return result;
    };
    result.sender = v.sender;
    if (!v.hasFrom) {
        result.rejected = true;
        result.noFrom = true;
        return finish();
    }
    if (v.sender.empty()) v.sender = "?";
    if (v.posterAddress.empty()) v.posterAddress = v.sender;
    result.sender = v.sender;
    if (list.nonMemberPolicy != kAcceptAnyone && !MayPostToList(list, v.sender)) {
        result.rejected = true;
        return finish();
    }
    bool moderated = list.moderated && !(list.owners && list.owners->IsMember(v.sender));
    result.moderated = moderated;
    if (list.suppressFrom) {
        v.posterAddress.clear();
        v.authorName.clear();
        v.replyAddress.clear();
    }

    bool rewrite = !list.suppressFrom && !moderated && RewritesFrom(list, v);
    // The author's own From goes out as it came, where it came, so that the author's
    // signature over it still holds; an X-Original-Sender names another author.
    bool keepFrom =
        !list.suppressFrom && !moderated && !rewrite && !v.originalSender && !v.fromField.empty();
    std::string authorCc;
    if (rewrite && list.authorInCc) authorCc = NameAddress(v.authorName, v.posterAddress);

    // The copied headers with the held-back fields put back in their places.
    size_t copied = 0;
    auto copyUpTo = [&](size_t at) {
        at = std::min(at, headers.size());
        if (at > copied) out.Write(std::string_view(headers).substr(copied, at - copied));
        copied = std::max(copied, at);
    };
    for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == v.ccBeforeFrom) {
            if (v.ccField.empty()) continue;
            copyUpTo(v.ccAt);
            WriteFieldLines(out, v.ccField, authorCc);
            authorCc.clear();
        } else if (keepFrom) {
            copyUpTo(v.fromAt);
            WriteFieldLines(out, v.fromField, {});
        }
    }
    copyUpTo(headers.size());

    if (!keepFrom) {
        std::string from = "From: ";
        if (list.suppressFrom) {
            from += NameAddress(list.name, list.address);
        } else if (moderated || !rewrite) {
            from += NameAddress(v.authorName, v.posterAddress);
        } else {
            from += NameAddress(ViaName(v.authorName, v.posterAddress, list.name), list.address);
        }
        out.Line(from);
    }
    if (rewrite && !v.posterAddress.empty())
        out.Line("Sender: " + NameAddress(v.authorName, v.posterAddress));
    if (!authorCc.empty()) out.Line("Cc: " + authorCc);
    if (moderated) {
        // The owners answer the poster: the poster's Reply-To, else the poster's own address;
        // an empty address would make a header nobody can answer.
        std::string answer = v.replyAddress.empty() ? v.posterAddress : v.replyAddress;
        if (!answer.empty()) out.Line("Reply-To: " + NameAddress(v.authorName, answer));
        out.Line("X-For-Moderation: " + list.name);
        out.Line("X-Original-Sender: " + v.posterAddress);
    } else {
        std::string replyTo = "Reply-To: " + NameAddress(list.name, list.address);
        // The author beside the list: "reply" reaches both, as the From no longer names
        // the author.
        if (rewrite && !list.authorInCc && !v.posterAddress.empty()) {
            std::string answer = v.replyAddress.empty() ? v.posterAddress : v.replyAddress;
            replyTo += ", " + NameAddress(v.authorName, answer);
        }
        out.Line(replyTo);
        out.Write(ListHeaders(list));
    }

    BodyOutcome body = CopyBody(list, in, out, v.sender, moderated, boundaryLine);
    result.attachmentsRemoved = body != BodyOutcome::kAttachmentsKept;
    result.noticeWritten = body == BodyOutcome::kAttachmentsRemovedNoticeWritten;
    return finish();
}

}  // namespace vorna
