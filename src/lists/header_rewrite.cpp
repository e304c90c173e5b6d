// Header rewriting; see header_rewrite.h. The scan drops the author's headers and keeps
// their values; the list's own headers come after every copied one.
#include "lists/header_rewrite.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "lists/distribution.h"
#include "lists/from_policy.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "lists/message_body.h"
#include "lists/web_links.h"
#include "platform/conversions.h"
#include "text/address_check.h"
#include "text/address_parser.h"
#include "text/encoded_words.h"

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

constexpr std::string_view kSender = "Sender:";

// The one mailbox of a field (the first of several), its name cut to kAuthorNameLimit;
// an empty one when the field cannot be read.
NamedAddress FieldOf(std::string line, std::string_view name) {
    std::erase(line, '\0');  // NUL passes on in copied text, never into an address or a name
    std::string_view value = std::string_view(line).substr(name.size());
    AddressList list = ParseAddressList(value);
    if (!list.Readable() || list.mailboxes.empty()) return {};
    NamedAddress first = std::move(list.mailboxes.front());
    if (first.displayName.size() > kAuthorNameLimit) first.displayName.resize(kAuthorNameLimit);
    return first;
}

// The envelope sender the mail server wrote: empty for "<>"; "?" when it cannot be read,
// so that nothing else stands in for it and nobody is answered.
std::string EnvelopeOf(const std::string& line) {
    AddressList path = ParseReturnPath(std::string_view(line).substr(kReturnPath.size()));
    return path.Readable() ? path.mailboxes.front().address : "?";
}

// The From's mailbox, or Sender's when From names several; the reason when neither can be
// taken. sender is null when the message has no Sender field.
AddressList FromAuthor(const std::string& from, const std::optional<std::string>& sender) {
    std::optional<std::string> senderValue;
    if (sender) senderValue = sender->substr(kSender.size());
    AddressList author = AuthorOf(std::string_view(from).substr(kFrom.size()),
                                  senderValue ? &*senderValue : nullptr);
    if (author.Readable() && author.mailboxes.front().displayName.size() > kAuthorNameLimit)
        author.mailboxes.front().displayName.resize(kAuthorNameLimit);
    return author;
}

// One line of a copied field, with its end as it came; the list's own headers follow, so a
// line at the end of the input gets one.
void WriteFieldLine(MessageOutput& out, const HeaderField& field, size_t i) {
    out.Write(field.lines[i]);
    std::string_view end = i < field.ends.size() ? field.ends[i] : std::string_view();
    out.Write(end.empty() ? std::string_view("\r\n") : end);
}

// A copied field keeps its bytes: folding, line ends and length as they came.
void WriteField(MessageOutput& out, const HeaderField& field) {
    for (size_t i = 0; i < field.lines.size(); ++i) WriteFieldLine(out, field, i);
}

// The top-level Content-Type field: searched line by line for the boundary; on a list that
// kills attachments, left out once a boundary shows it is multipart.
void HandleContentType(ListRecord& list, const HeaderField& field, MessageOutput& out,
                       std::string& boundaryLine) {
    bool searching = boundaryLine.empty();
    bool omit = list.killAttachments && !searching;
    bool holding = list.killAttachments && !omit;
    std::vector<size_t> held;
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
            WriteFieldLine(out, field, i);
            continue;
        }
        held.push_back(i);
        if (held.size() >= kContentTypeLineLimit) {
            // Too long to search on: kept as it is, and the message counts as not multipart.
            searching = false;
            holding = false;
            for (size_t h : held) WriteFieldLine(out, field, h);
            held.clear();
        }
    }
    for (size_t h : held) WriteFieldLine(out, field, h);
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
    std::string domain = AddressDomain(v.originalSender ? v.posterAddress : v.fromAddress);
    if (domain.empty()) return true;  // no domain to ask for: the safe side
    std::string note;
    bool needed = FromRewriteNeeded(domain, &note);
    if (!note.empty()) LogLine(list.identity, "From rewritten for " + domain + ": " + note);
    return needed;
}

// The Reply-To of a distributed post by the list's policy, empty for none.
std::string ReplyToOfPost(const ListRecord& list, const HeaderValues& v, bool rewrite) {
    std::string author;  // where the author reads replies
    if (!v.posterAddress.empty())
        author =
            NameAddress(v.authorName, v.replyAddress.empty() ? v.posterAddress : v.replyAddress);
    // A list that hides its authors never names one, whatever the policy.
    if (list.replyToPolicy == ReplyToPolicy::kPoster && !list.suppressFrom) {
        // The poster's own Reply-To, as written; else none, so a reply reaches the From,
        // which must then be the author, not the list.
        if (!v.replyAddress.empty() || rewrite) return author;
        return "";
    }
    std::string replyTo = NameAddress(list.name, list.address);
    if (list.replyToPolicy == ReplyToPolicy::kExplicit && IsAcceptableAddress(list.replyToAddress))
        replyTo = list.replyToAddress;
    // The author beside it: "reply" reaches both, as the From no longer names the author.
    if (rewrite && !list.authorInCc && !author.empty()) replyTo += ", " + author;
    return replyTo;
}

}  // namespace

void ScanHeaders(ListRecord& list, MessageReader& in, MessageOutput& out, bool wholeMessage,
                 HeaderValues& v, std::string& boundaryLine) {
    HeaderScanner scanner(in.Lines());
    HeaderField field;
    bool first = true;
    bool returnPathSeen = false;
    std::optional<std::string> senderField;
    std::optional<std::string> severalFrom;  // a From naming several mailboxes: Sender decides
    std::optional<NamedAddress> original;    // X-Original-Sender, honoured from an owner only
    bool originalLast = false;               // it came after any Reply-To that set the name
    auto takeFrom = [&](const NamedAddress& author) {
        v.fromAddress = author.address;
        if (v.sender.empty()) v.sender = v.fromAddress;
        if ((!list.moderated || v.approved) && v.authorName.empty())
            v.authorName = author.displayName;
        v.hasFrom = true;
        v.fromProblem.clear();
    };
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
            if (!returnPathSeen) v.sender = EnvelopeOf(field.Unfolded());
            returnPathSeen = true;
        } else if (HeaderMatches(line, kReplyTo)) {
            NamedAddress reply = FieldOf(field.Unfolded(), kReplyTo);
            v.replyAddress = reply.address;
            if (!list.moderated || v.approved) {
                v.authorName = reply.displayName;
                originalLast = false;
            }
        } else if (HeaderMatches(line, kOriginalSender)) {
            original = FieldOf(field.Unfolded(), kOriginalSender);
            originalLast = true;
        } else if (HeaderMatches(line, kFrom)) {
            if (wholeMessage && v.fromField.empty()) {
                v.fromField = field.lines;
                v.fromAt = out.Written();
            }
            std::string from = field.Unfolded();
            std::erase(from, '\0');
            AddressList authors = ParseAddressList(std::string_view(from).substr(kFrom.size()));
            if (authors.Readable() && authors.mailboxes.size() > 1) {
                severalFrom = std::move(from);
                v.hasFrom = false;
            } else {
                severalFrom.reset();
                AddressList author = FromAuthor(from, std::nullopt);
                if (author.Readable()) {
                    takeFrom(author.mailboxes.front());
                } else {
                    v.hasFrom = false;
                    v.fromProblem = author.failure;
                }
            }
        } else if (wholeMessage && v.ccField.empty() && HeaderMatches(line, kCc)) {
            // Held back: a rewritten post may name its author in it.
            v.ccField = field.lines;
            v.ccAt = out.Written();
            v.ccBeforeFrom = v.fromField.empty();
        } else if (wholeMessage && HeaderMatches(line, kContentType)) {
            HandleContentType(list, field, out, boundaryLine);
        } else {
            if (HeaderMatches(line, kSender) && !senderField) senderField = field.Unfolded();
            if (HeaderMatches(line, kSubject) && !list.abbreviation.empty())
                TagSubject(line, list.abbreviation);
            WriteField(out, field);
        }
    }
    if (scanner.EndedAtEmptyLine()) v.separator = scanner.EndingLineEnd();
    if (scanner.EndedAtBodyLine()) {
        std::string end = scanner.EndingLineEnd();
        in.PushBackLine(scanner.TakeBodyLine(), std::move(end));
    }
    if (severalFrom) {
        AddressList author = FromAuthor(*severalFrom, senderField);
        if (author.Readable()) {
            takeFrom(author.mailboxes.front());
        } else {
            v.fromProblem = author.failure;
        }
    }
    // Only an owner may name the author others see (an approved post sent back to the
    // list); from anybody else the header is dropped unused.
    if (original && !original->address.empty() && list.owners && list.owners->IsMember(v.sender)) {
        v.posterAddress = original->address;
        v.originalSender = true;
        if (originalLast) v.authorName = original->displayName;
    }
}

std::string PostSender(FileHandle& message) {
    MessageReader in(message);
    HeaderScanner scanner(in.Lines());
    HeaderField field;
    std::string returnPath;
    std::optional<std::string> from;
    std::optional<std::string> sender;
    bool returnPathSeen = false;
    // The same rule as the scan above: the first Return-Path, else the first From's author.
    while (scanner.Next(field)) {
        const std::string& line = field.lines.front();
        if (HeaderMatches(line, kReturnPath)) {
            if (!returnPathSeen) returnPath = EnvelopeOf(field.Unfolded());
            returnPathSeen = true;
        } else if (HeaderMatches(line, kFrom) && !from) {
            from = field.Unfolded();
        } else if (HeaderMatches(line, kSender) && !sender) {
            sender = field.Unfolded();
        }
    }
    if (!returnPath.empty()) return returnPath;
    if (from) {
        AddressList author = FromAuthor(*from, sender);
        if (author.Readable()) return author.mailboxes.front().address;
    }
    return "?";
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
        // Names come decoded from mail or from the settings: written back in a form every
        // reader takes (quoted, or encoded words beyond ASCII).
        std::string shown = DisplayNameForHeader(name);
        size_t lastBreak = shown.rfind('\n');
        bool folded = lastBreak != std::string::npos;
        size_t lastLine = folded ? shown.size() - lastBreak - 1 : 0;
        text += shown;
        // Encoded words were folded within 76 octets; the address keeps to that too.
        text += folded && lastLine + address.size() + 3 > 76 ? "\r\n " : " ";
    }
    text += '<';
    text += address;
    text += '>';
    return text;
}

bool WriteNameAddress(FileHandle& output, std::string_view name, std::string_view address) {
    return output.WriteString(NameAddress(name, address));
}

std::string DefaultListId(std::string_view name, std::string_view mailDomain) {
    if (name.empty() || mailDomain.empty() || mailDomain.front() == '[') return std::string();
    std::string id = std::string(name) + "." + std::string(mailDomain);
    for (char& c : id)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return id;
}

std::string ListIdOf(const ListRecord& list) {
    if (!list.rfc2919Id.empty() || !list.add2369Headers) return list.rfc2919Id;
    return DefaultListId(list.name, ListMailDomain());
}

std::string ListHeaders(ListRecord& list) {
    std::string text;
    std::string id = ListIdOf(list);
    if (!id.empty()) text += "List-Id: <" + id + ">\r\n";
    // The list knows its own mail by this mark when it comes back (loop_guard.h).
    if (!list.address.empty()) text += "X-Loop: " + list.address + "\r\n";
    if (!list.add2369Headers) return text;
    std::string admin = AdminAddress();
    text += "List-Help: <mailto:" + admin + "?body=HELP>\r\n";
    // With a one-click link each recipient's copy gets a List-Unsubscribe of its own.
    if (!UnsubscribeIsPersonal())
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

CopyResult CopyMessage(ListRecord& list, FileHandle& message, FileHandle& output, bool* writeFailed,
                       bool approved) {
    MessageReader in(message, LineEnds::kMailExact);
    return CopyMessage(list, in, output, writeFailed, approved);
}

CopyResult CopyMessage(ListRecord& list, ByteSource& message, FileHandle& output,
                       bool* writeFailed) {
    MessageReader in(message, LineEnds::kMailExact);
    return CopyMessage(list, in, output, writeFailed);
}

CopyResult CopyMessage(ListRecord& list, MessageReader& in, FileHandle& output, bool* writeFailed,
                       bool approved) {
    CopyResult result;
    MessageOutput out(output);
    HeaderValues v;
    v.approved = approved;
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
        result.fromProblem = v.fromProblem;
        return finish();
    }
    if (v.sender.empty()) v.sender = "?";
    if (v.posterAddress.empty()) v.posterAddress = v.sender;
    result.sender = v.sender;
    if (!approved && list.nonMemberPolicy != kAcceptAnyone && !MayPostToList(list, v.sender)) {
        result.rejected = true;
        return finish();
    }
    bool moderated =
        !approved && list.moderated && !(list.owners && list.owners->IsMember(v.sender));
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
        std::string replyTo = ReplyToOfPost(list, v, rewrite);
        if (!replyTo.empty()) out.Line("Reply-To: " + replyTo);
        out.Write(ListHeaders(list));
    }

    BodyOutcome body = CopyBody(list, in, out, v.sender, moderated, boundaryLine, v.separator);
    result.attachmentsRemoved = body != BodyOutcome::kAttachmentsKept;
    result.noticeWritten = body == BodyOutcome::kAttachmentsRemovedNoticeWritten;
    return finish();
}

}  // namespace vorna
