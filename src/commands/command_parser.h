// Reading a command message: the header block (requester, Subject, content type and
// boundary, and the marks of automatic mail) and the keyword of each command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lists/message_io.h"

namespace vorna {

// The commands in table order; the position is the code. kNone: no command.
enum class CommandCode : uint8_t {
    kApprove = 0,
    kConfirm,
    kDiscard,
    kEnd,
    kGet,
    kHelp,
    kIndex,
    kLang,
    kLists,
    kReject,
    kSubscribe,
    kUnsubscribe,
    kVersion,
    kWhich,
    kWho,
    kNone,
};

// How a line is treated: the Subject; body lines after a command in the Subject; body
// lines of a message whose Subject held none.
enum class LineMode : uint8_t { kSubject, kFollowUp, kBody };

// Leading blanks go; a keyword matches when the line's next characters are its letters
// (a-z taken as A-Z) followed by a blank or the end. On a match the keyword and the blanks
// after it are removed and the rest is the argument text; otherwise the line is kept.
CommandCode MatchKeyword(std::string& line);
// Blanks and tabs removed at both ends.
std::string_view TrimBlanks(std::string_view text);
// The text up to the first blank, and what follows that blank (leading blanks removed).
std::string_view FirstWord(std::string_view text);
std::string_view AfterFirstWord(std::string_view text);
// A leading "Re:" (any case) removed, and the blanks around the rest.
std::string StripReplyPrefix(std::string_view subject);

struct CommandHeader {
    std::string requester;         // Return-Path, else Reply-To, else From's author
    std::string requesterProblem;  // why the field that names the requester cannot be read
    std::string subject;      // trimmed
    std::string contentType = "text/plain";
    std::string boundary;   // "--" and the parameter, or empty
    std::string automatic;  // why it is automatic mail (text/automatic_mail.h), or empty
    std::optional<std::string> firstBodyLine;  // a header block that ended without an empty line
};

// Reads the header block through the header scanner, up to the empty line, or up to the
// first line that is neither a header field nor a continuation (that line is then the
// first body line). Continuation lines are joined to their field before anything is taken
// from it; a field is kept up to kCommandHeaderFieldLimit characters. Only the first
// Return-Path counts: it was written by the mail server, later ones by the sender.
CommandHeader ReadCommandHeader(MessageReader& reader);

}  // namespace vorna
