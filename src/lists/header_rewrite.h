// Header rewriting: the working copy of a list message gets its header block rewritten
// (receipt requests and author headers dropped, the subject tagged, the list's From, Sender,
// Reply-To and moderation or List-* headers added), and the poster's right to post decided.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/line_reader.h"

namespace vorna {

struct ListRecord;

struct CopyResult {
    std::string sender;               // Return-Path's address, else From's; "?" when none
    bool rejected = false;            // no From header, or a sender that may not post
    bool noFrom = false;              // rejected for want of a From header
    std::string fromProblem;          // with noFrom: why the From header cannot be read
    bool moderated = false;           // goes to the owners: a moderated list, not from an owner
    bool attachmentsRemoved = false;  // a multipart message on a list that kills attachments
    bool noticeWritten = false;       // the removal notice is in the copy already
};

// Writes the rewritten message (headers, then the body with leader and trailer) from the
// message into the output. A rejected message's copy is incomplete; its writing stops at
// the decision. Writes through the output's handle; a failed write shows in writeFailed.
// An approved post (an owner's decision on a held one) passes the membership and
// moderation checks; its poster stays its author.
CopyResult CopyMessage(ListRecord& list, FileHandle& message, FileHandle& output,
                       bool* writeFailed = nullptr, bool approved = false);
// The same from any source (a message in memory).
CopyResult CopyMessage(ListRecord& list, ByteSource& message, FileHandle& output,
                       bool* writeFailed = nullptr);
class MessageReader;
CopyResult CopyMessage(ListRecord& list, MessageReader& in, FileHandle& output,
                       bool* writeFailed = nullptr, bool approved = false);

// The sender CopyMessage would give back, read from the header block alone (the first
// Return-Path, else From's author); "?" when there is none.
std::string PostSender(FileHandle& message);

// Rewrites a "Subject:" line: "Subject: ", "Re: " when any "RE:" came before the text,
// "[abbreviation] ", then the subject without its reply marks and earlier tag (the whole
// line cut at 1024 characters).
void TagSubject(std::string& line, std::string_view abbreviation);

// "<name>.<mail domain>" in lower case, the usual RFC 2919 id; empty when the mail domain
// is empty or an address literal ("[127.0.0.1]"), which cannot stand in an id.
std::string DefaultListId(std::string_view name, std::string_view mailDomain);
// The id List-Id carries: the configured one, else, on a list that adds the RFC 2369
// headers, DefaultListId; empty when there is none.
std::string ListIdOf(const ListRecord& list);

// List-Id, the list's X-Loop mark and, when the list adds them, the RFC 2369 headers, each
// ending in CR LF.
bool WriteListHeaders(FileHandle& output, ListRecord& list);
std::string ListHeaders(ListRecord& list);

// "name <address>", or "<address>" when the name is empty; the name quoted or RFC 2047
// encoded when it needs to be.
bool WriteNameAddress(FileHandle& output, std::string_view name, std::string_view address);
std::string NameAddress(std::string_view name, std::string_view address);

}  // namespace vorna
