// The command processor; see command_processor.h. Each line is echoed as "==> " and the
// line, followed by its command's texts; every command other than CONFIRM and LANG ends
// with one more line end, so an answer stands apart from the next echo.
#include "commands/command_processor.h"

#include "archives/archives.h"
#include "commands/reply_writers.h"
#include "lists/list_table.h"
#include "lists/moderation.h"
#include "platform/conversions.h"
#include "text/address_check.h"

namespace vorna {

namespace {

// Shown cuts an argument to this many bytes, so a 1000-byte list name appears in a reply as its
// first 300 bytes.
constexpr size_t kShownArgumentLimit = 300;

// An argument from outside as the reply may show it: control bytes as "?", cut.
std::string Shown(std::string_view text) {
    // Bytes below 0x20 and DEL become "?", so a CR or LF in an argument cannot start a new line in
    // the reply or the log. Bytes from 0x80 up are kept.
    std::string shown(text.substr(0, kShownArgumentLimit));
    for (char& c : shown) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return shown;
}

// These commands take a list name as their first argument word, and RunCommand looks the list up
// before it dispatches them.
bool NeedsList(CommandCode code) {
    switch (code) {
        case CommandCode::kGet:
        case CommandCode::kIndex:
        case CommandCode::kSubscribe:
        case CommandCode::kUnsubscribe:
        case CommandCode::kWho:
            return true;
        default:
            return false;
    }
}

// Hands out the message's lines: a first body line the header reader kept, then the rest.
class BodyLines {
  public:
    // When the header block ended without an empty line, the header reader has already taken the
    // first body line. BodyLines hands that line out first, so it is not lost.
    BodyLines(MessageReader& reader, std::optional<std::string> first)
        : reader_(reader), first_(std::move(first)) {}
    bool Next(std::string& line) {
        if (first_) {
            line = std::move(*first_);
            first_.reset();
            return true;
        }
        return reader_.ReadLine(line);
    }

  private:
    MessageReader& reader_;
    std::optional<std::string> first_;
};

}  // namespace

// Missing subscriptions or a missing admin list are filled with defaults, so later code
// dereferences both without checks. The admin list's name is the part of adminAddress before "@".
// When there is no "@", find gives npos and the whole address becomes the name.
CommandProcessor::CommandProcessor(CommandSettings settings) : settings_(std::move(settings)) {
    if (!settings_.subscriptions)
        settings_.subscriptions = std::make_shared<Subscriptions>(SubscriptionSettings{});
    if (!settings_.adminList) {
        settings_.adminList = std::make_shared<ListRecord>();
        settings_.adminList->name =
            settings_.adminAddress.substr(0, settings_.adminAddress.find('@'));
    }
}

// Each early return (unreadable file, unreadable requester field, no requester, unusable address,
// automatic mail) happens before a reply is started, so none of these cases sends mail.
ReplyOutcome CommandProcessor::HandleCommandMessage(std::string_view messagePath,
                                                    const LogIdentity& identity) {
    FileHandle file = FileOpenExisting(messagePath, false);
    if (!file) {
        LogLine(identity, "The command message " + std::string(messagePath) + " cannot be read");
        return ReplyOutcome::kNotSent;
    }
    MessageReader reader(file);
    CommandHeader header = ReadCommandHeader(reader);
    if (!header.requesterProblem.empty()) {
        LogLine(identity, "Command mail ignored: " + header.requesterProblem);
        return ReplyOutcome::kNotSent;
    }
    if (header.requester.empty())
        return ReplyOutcome::kNotSent;  // nobody to answer (a bounce, for one)
    if (!IsAcceptableAddress(header.requester)) {
        LogLine(identity, "Command mail ignored: its sender address " + Shown(header.requester) +
                              " is not usable");
        return ReplyOutcome::kNotSent;
    }
    if (!header.automatic.empty()) {
        // Answering automatic mail could start two programs mailing each other forever.
        LogLine(identity, TextToBufferAB(settings_.adminLanguage, "ListAdmin.automatic",
                                         header.requester, Shown(header.automatic)));
        return ReplyOutcome::kNotSent;
    }

    // A null reply means no reply file could be made, and the message is then left unanswered.
    std::unique_ptr<CommandReply> reply = CommandReply::StartReply(settings_, header.requester);
    if (!reply) {
        LogLine(identity,
                "No reply file can be created in the working directory: the command "
                "mail from " +
                    header.requester + " is not answered");
        return ReplyOutcome::kNotSent;
    }
    // The Subject counts as the first command line, so the body may add at most commandLimit - 1
    // lines. With a limit of 3, the Subject and two body lines are processed, and the third
    // counted body line gets the too-many notice instead.
    size_t processed = 1;
    // Each line leaves room in the reply for the ones that may follow, and the last notice.
    reply->ReserveLines(settings_.commandLimit);
    // The result is true when the Subject held a command, including a valid CONFIRM or a LANG.
    bool subjectCommand =
        ProcessCommandLine(*reply, StripReplyPrefix(header.subject), LineMode::kSubject);

    BodyLines lines(reader, std::move(header.firstBodyLine));
    std::string line;
    bool bodyLeft = true;
    // A body that is not text/plain is reported. When the message also has a boundary, lines are
    // skipped up to the first line equal to the boundary (ignoring case). A non-multipart body is
    // read as it stands.
    if (!EqualsNoCase(header.contentType, "text/plain")) {
        reply->ReportNotPlainText(header.contentType);
        if (!header.boundary.empty()) {
            // The commands are read from the first part, after its own header block.
            bodyLeft = false;
            while (lines.Next(line)) {
                if (EqualsNoCase(line, header.boundary)) {
                    bodyLeft = true;
                    break;
                }
            }
            // This skips the part's own header lines up to their empty line. If the input ends
            // first, bodyLeft turns false and no body line is processed.
            while (bodyLeft && (bodyLeft = lines.Next(line)) && !line.empty()) {
            }
        }
    }
    // After a Subject command, body lines are follow-ups, which stop at the first line holding no
    // command. Otherwise every body line is taken as a command.
    LineMode mode = subjectCommand ? LineMode::kFollowUp : LineMode::kBody;
    while (bodyLeft && lines.Next(line)) {
        std::string_view text = TrimBlanks(line);
        // A line starting with "-" ends the commands. This covers a "-- " signature and a
        // "--boundary" line that opens the next part.
        if (!text.empty() && text.front() == '-') break;  // a signature or the next part
        // Blank lines and quoted lines are skipped and do not count against the limit.
        if (text.empty() || text.front() == '>') continue;
        if (processed >= settings_.commandLimit) {
            reply->TextN("Commands.toomanycommands", static_cast<uint32_t>(settings_.commandLimit));
            reply->Eol();
            break;
        }
        ++processed;
        // This reserves room for the lines still allowed plus the final notice. With a limit of 10
        // and processed at 4, seven lines are reserved.
        reply->ReserveLines(settings_.commandLimit - processed + 1);
        // A true result ends the body: an END, or a follow-up line that held no command.
        if (ProcessCommandLine(*reply, std::string(text), mode)) break;
    }
    file.Close();

    ReplyOutcome outcome = reply->FinishReply(identity);
    // The outcome goes back unchanged, and the log says the command mail waits for the next pass.
    if (outcome == ReplyOutcome::kNotTaken) {
        LogLine(identity, "The reply to " + header.requester +
                              " could not be put into the delivery queue; the command mail "
                              "waits for the next pass");
        return outcome;
    }
    LogLine(identity, TextToBufferA(settings_.adminLanguage,
                                    outcome == ReplyOutcome::kSent ? "ListAdmin.requestfrom"
                                                                   : "ListChecker.logmail.ignored",
                                    header.requester));
    return outcome;
}

// Returns true when no more lines of the message should be processed. The echo shows the line as
// received, not the rest after the keyword.
bool CommandProcessor::ProcessCommandLine(CommandReply& reply, const std::string& line,
                                          LineMode mode) {
    std::string rest = line;
    CommandCode code = MatchKeyword(rest);
    auto echo = [&] {
        reply.Write("==> ");
        reply.Write(line);
        reply.Eol();
    };
    // CONFIRM counts only when SUBSCRIBE or UNSUBSCRIBE follows it. In the Subject or a follow-up,
    // an invalid CONFIRM is not echoed: in the Subject it counts as no command, and in a follow-up
    // it stops processing. In the body it is echoed and reported. For "CONFIRM HELP x" the word
    // reported is "x", and for "CONFIRM foo" it is "foo".
    if (code == CommandCode::kConfirm) {
        std::string after = rest;
        CommandCode kind = MatchKeyword(after);
        bool valid = kind == CommandCode::kSubscribe || kind == CommandCode::kUnsubscribe;
        if (mode != LineMode::kBody && !valid) return mode == LineMode::kFollowUp;
        echo();
        if (valid) {
            reply.SetCommandSeen();
            Confirm(reply, kind, after);
        } else {
            NoCommand(reply, FirstWord(kind != CommandCode::kNone ? after : rest));
        }
        // Only a CONFIRM in the Subject returns true, which turns the body lines into follow-ups.
        // A CONFIRM in the body never stops processing.
        return mode == LineMode::kSubject;
    }
    if (code == CommandCode::kLang) {
        // The language changes before the echo, so the texts written for later lines use the new
        // language.
        reply.ChangeLanguage(TrimBlanks(rest));
        echo();
        reply.Eol();
        reply.SetCommandSeen();
        return mode == LineMode::kSubject;
    }
    // In Subject or follow-up mode, a line without a keyword is neither echoed nor answered. In
    // body mode it is echoed, and RunCommand answers it as no command.
    bool holds = code != CommandCode::kNone;
    if (mode == LineMode::kBody || holds) echo();
    if (holds) reply.SetCommandSeen();
    if (holds || mode == LineMode::kBody) {
        RunCommand(reply, code, line, rest);
        reply.Eol();
    }
    // The Subject reports whether it held a command. A follow-up stops at a line without a command
    // or at END. A body line stops only at END.
    switch (mode) {
        case LineMode::kSubject:
            return holds;
        case LineMode::kFollowUp:
            return !holds || code == CommandCode::kEnd;
        case LineMode::kBody:
            break;
    }
    return code == CommandCode::kEnd;
}

void CommandProcessor::RunCommand(CommandReply& reply, CommandCode code, std::string_view line,
                                  std::string_view arguments) {
    // The reply switches to the list's language once the list is found, so every later text for
    // this command uses it.
    if (NeedsList(code)) {
        ListPtr list = NamedList(reply, arguments);
        if (!list) return;
        reply.TakeListLanguage(LanguageOf(*list));
        std::string_view rest = AfterFirstWord(arguments);
        switch (code) {
            case CommandCode::kGet:
            case CommandCode::kIndex:
                // GET and INDEX are answered only for members and owners of the list.
                if (!IsListMember(reply.Requester(), *list) && !IsOwner(reply.Requester(), *list)) {
                    reply.Text("Commands.notamember");
                    reply.Eol();
                    return;
                }
                if (code == CommandCode::kIndex) {
                    // The index is written through the reply's bounded output, and a failed index
                    // write is marked on that output.
                    reply.Bounded([&](MessageOutput& out) {
                        if (!WriteArchiveIndex(out.File(), reply.Language(), list->name))
                            out.NoteFailure();
                    });
                    return;
                }
                // The file name is the rest of the line; the archive refuses any name that
                // is not a plain file of the list's archive directory. The file goes in
                // only whole and only when the reply has room for it, so the GETs of one
                // message share one bound.
                while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
                    rest.remove_suffix(1);
                switch (CopyArchiveFile(reply.Body().File(), list->name, rest, reply.Room())) {
                    case ArchiveCopy::kCopied:
                        break;
                    case ArchiveCopy::kNoSuchFile:
                        reply.Text("Commands.nosuchfile");
                        break;
                    case ArchiveCopy::kTooLarge:
                        reply.TooLarge();
                        break;
                    case ArchiveCopy::kFailed:
                        reply.Body().NoteFailure();  // a reply with part of the file is not sent
                        break;
                }
                reply.Eol();
                return;
            case CommandCode::kSubscribe:
                Subscribe(reply, *list, rest);
                return;
            case CommandCode::kUnsubscribe:
                Unsubscribe(reply, *list, rest);
                return;
            // Of the list commands, only WHO reaches this point.
            default:
                Who(reply, *list);
                return;
        }
    }
    // The commands below need no list. CONFIRM and LANG are handled by ProcessCommandLine before
    // this point.
    switch (code) {
        case CommandCode::kApprove:
        case CommandCode::kReject:
        case CommandCode::kDiscard:
            Decide(reply, code, arguments);
            return;
        case CommandCode::kEnd:
            reply.Text("Commands.reply.End");
            reply.Eol();
            return;
        case CommandCode::kHelp:
            if (settings_.helpFile.empty()) {
                reply.Text("Commands.nohelpfile");
                reply.Eol();
            } else {
                reply.Bounded([&](MessageOutput&) { reply.CopyHelpFile(); });
            }
            return;
        case CommandCode::kLists:
            reply.Bounded(
                [&](MessageOutput& out) { WriteListDirectory(out, reply.Language(), ""); });
            return;
        case CommandCode::kVersion:
            reply.Text("Commands.version", settings_.version);
            reply.Eol();
            return;
        case CommandCode::kWhich:
            reply.Bounded([&](MessageOutput& out) {
                WriteListDirectory(out, reply.Language(), reply.Requester());
            });
            return;
        // This is reached for a line without a keyword, and the first word of the whole line is
        // reported.
        default:
            NoCommand(reply, FirstWord(line));
            return;
    }
}

// An empty name gives the name-needed text and an unknown name gives the no-such-list text. Both
// return null, and callers stop without writing anything more.
ListPtr CommandProcessor::NamedList(CommandReply& reply, std::string_view arguments) {
    std::string_view name = FirstWord(arguments);
    ListPtr list = name.empty() ? nullptr : FindList(name);
    if (name.empty()) {
        reply.Text("Commands.ListNameNeeded");
        reply.Eol();
    } else if (!list) {
        reply.Text("Commands.nosuchlist", Shown(name));
        reply.Eol();
    }
    return list;
}

void CommandProcessor::NoCommand(CommandReply& reply, std::string_view word) {
    reply.Text("Commands.reply.NoCommand", Shown(word));
    reply.Eol();
    // The no-command answer ends with two line ends.
    reply.Eol();
}

bool CommandProcessor::CheckAddress(CommandReply& reply, std::string_view address) {
    if (IsAcceptableAddress(address)) return true;
    reply.Text("Commands.badaddress", Shown(address));
    reply.Eol();
    return false;
}

// The code is the word after the list name, cut to kConfirmationCodeLength. On success, the reply
// switches to the language stored with the request when it differs from the current one.
void CommandProcessor::Confirm(CommandReply& reply, CommandCode kind, std::string_view arguments) {
    ListPtr list = NamedList(reply, arguments);
    if (!list) return;
    std::string_view code = AfterFirstWord(arguments).substr(0, kConfirmationCodeLength);
    std::string languageCode;
    ConfirmOutcome outcome = settings_.subscriptions->Confirm(
        *list, kind == CommandCode::kSubscribe, code, languageCode);
    switch (outcome) {
        case ConfirmOutcome::kChanged:
            if (!EqualsNoCase(languageCode, LanguageCodeOf(reply.Language())))
                reply.ChangeLanguage(languageCode);
            reply.Text("Commands.confirm.success");
            break;
        case ConfirmOutcome::kStoreFailed:
            reply.Text("Commands.storefailure");
            break;
        default:
            reply.Text("Commands.confirm.failure");
            break;
    }
    reply.Eol();
}

// The first word is the held post's token. APPROVE takes "ACCEPT" (any case) as the rest of the
// line for its accept flag. REJECT takes the rest as its reason. DISCARD uses the discarded text,
// which is the default.
void CommandProcessor::Decide(CommandReply& reply, CommandCode code, std::string_view arguments) {
    HeldDecision decision;
    decision.by = reply.Requester();
    std::string_view token = FirstWord(arguments);
    std::string_view rest = TrimBlanks(AfterFirstWord(arguments));
    const char* done = "Commands.held.discarded";
    if (code == CommandCode::kApprove) {
        decision.action = HeldAction::kApprove;
        decision.accept = EqualsNoCase(rest, "ACCEPT");
        done = "Commands.held.approved";
    } else if (code == CommandCode::kReject) {
        decision.action = HeldAction::kReject;
        decision.reason = rest;
        done = "Commands.held.rejected";
    }
    std::string listName;
    MailDecision outcome = DecideByToken(token, reply.Requester(), decision, listName);
    // When the decision names a list, the reply switches to that list's language before the
    // outcome is written.
    if (ListPtr list = listName.empty() ? nullptr : FindList(listName))
        reply.TakeListLanguage(LanguageOf(*list));
    switch (outcome) {
        case MailDecision::kTaken:
            reply.Text(done, listName);
            break;
        case MailDecision::kNotOwner:
            reply.Text("Commands.held.notowner", listName);
            break;
        case MailDecision::kStoreFailed:
            reply.Text("Commands.storefailure");
            break;
        case MailDecision::kNoSuchPost:
            reply.Text("Commands.held.nosuch");
            break;
    }
    reply.Eol();
}

void CommandProcessor::RequestRefused(CommandReply& reply, ListRecord& list,
                                      std::string_view address, PendingOutcome outcome) {
    switch (outcome) {
        case PendingOutcome::kAlreadyPending: {
            // Told to the requester only: the address has its request already.
            uint32_t hours = 0;
            {
                // The pending hours are read under the list's confirmation lock, and the lock is
                // released before the reply is written.
                LockHolder hold(list.confirmationLock);
                hours = list.confirmationHours;
            }
            reply.Text("Commands.confirm.pending", address, list.name, hours);
            break;
        }
        case PendingOutcome::kDailyLimit:
            reply.Text("Commands.confirm.dailylimit", address, {},
                       settings_.subscriptions->MailsPerDay());
            break;
        case PendingOutcome::kRequesterLimit:
            reply.Text("Commands.confirm.toomany", list.name, {},
                       static_cast<uint32_t>(kPendingPerRequester));
            break;
        case PendingOutcome::kListFull:
            reply.Text("Commands.confirm.full", list.name);
            break;
        case PendingOutcome::kStoreFailed:
            reply.Text("Commands.storefailure");
            break;
        default:
            reply.Text("Commands.configerror");
            break;
    }
}

// A request for one's own address keeps the reply's language. For another address, the language is
// that of the address's lists, else that of the list.
void CommandProcessor::AskToConfirm(CommandReply& reply, ListRecord& list, std::string_view address,
                                    bool subscribe, MemberFlags flags) {
    const std::string& requester = reply.Requester();
    bool self = SameAddress(requester, address);
    // The request goes in the address's language: that of its lists, else the list's.
    LanguageHandle language = reply.Language();
    if (!self) {
        bool found = false;
        language = LanguageForAddress(address, found);
        if (!found) language = LanguageOf(list);
    }
    PendingOutcome outcome = settings_.subscriptions->RequestConfirmation(
        list, requester, address, language, subscribe, flags);
    if (outcome != PendingOutcome::kTaken) {
        RequestRefused(reply, list, address, outcome);
    } else if (!self) {
        reply.Text(
            subscribe ? "Commands.subscribe.AddressAsked" : "Commands.unsubscribe.AddressAsked",
            address, list.name);
    } else if (subscribe) {
        reply.Eol();
        reply.Text("Commands.subscribe.ConfMailed");
    } else {
        reply.Text("Commands.unsubscribe.ConfMailed");
    }
}

// The options lead the arguments in any order. READONLY clears kMayPost, WRITEONLY clears
// kReceivesMail, and DIGEST sets kDigest and clears kReceivesMail.
void CommandProcessor::Subscribe(CommandReply& reply, ListRecord& list,
                                 std::string_view arguments) {
    MemberFlags flags = kOrdinaryMember;
    std::string_view rest = arguments;
    for (;;) {
        std::string_view word = FirstWord(rest);
        if (EqualsNoCase(word, "READONLY")) {
            flags &= static_cast<MemberFlags>(~kMayPost);
        } else if (EqualsNoCase(word, "WRITEONLY")) {
            flags &= static_cast<MemberFlags>(~kReceivesMail);
        } else if (EqualsNoCase(word, "DIGEST")) {
            flags = static_cast<MemberFlags>((flags | kDigest) & ~kReceivesMail);
        } else {
            break;
        }
        rest = AfterFirstWord(rest);
    }
    // The text after the options is the address. An empty address means the requester's own.
    std::string address(TrimBlanks(rest));
    if (address.empty()) address = reply.Requester();
    if (!CheckAddress(reply, address)) return;
    const std::string& requester = reply.Requester();
    // Another address is always asked first, whoever asks (an owner too: a From line can be
    // forged; owners add directly with vornactl add), and nothing changes until it answers.
    bool self = SameAddress(requester, address);
    // The checks run in this order: already a member, an impossible set of flags, post-only
    // without being an owner, and a change to another address that the list refuses.
    if (IsListMember(address, list)) {
        reply.Text("Commands.alreadysubscribed", address, list.name);
    } else if (flags == 0) {
        reply.Text("Commands.ImpossibleCombination");
    } else if (flags == kMayPost && !IsOwner(requester, list)) {
        reply.Text("Commands.subscribe.nowriteonly");
    } else if (!self && !MayChangeMember(list, requester, address, true)) {
        // Refused before anybody is mailed for nothing.
        LogLine(list.identity,
                TextToBufferA(settings_.adminLanguage, "ListChecker.log.rejected", address));
        reply.Text("Commands.subscribe.restricted");
    } else if (!self || RequiresConfirmation(list)) {
        AskToConfirm(reply, list, address, true, flags);
    } else {
        switch (settings_.subscriptions->AddSubscriber(reply.Language(), requester, list, address,
                                                       flags)) {
            case ChangeOutcome::kChanged:
                reply.Text("Commands.subscribe.success", address, list.name);
                if (flags & kDigest) reply.Write(" digest");
                // "(readonly)" is written when mail or digests are received without posting.
                // "(writeonly)" is written when neither is received.
                if ((flags & (kReceivesMail | kDigest)) && !(flags & kMayPost)) {
                    reply.Write(" (readonly)");
                } else if (!(flags & (kReceivesMail | kDigest))) {
                    reply.Write(" (writeonly)");
                }
                break;
            case ChangeOutcome::kRefused:
                reply.Text("Commands.subscribe.restricted");
                break;
            case ChangeOutcome::kStoreFailed:
                reply.Text("Commands.storefailure");
                break;
        }
    }
    reply.Eol();
}

// No options are taken here, and the checks follow Subscribe's order without the flag checks.
void CommandProcessor::Unsubscribe(CommandReply& reply, ListRecord& list,
                                   std::string_view arguments) {
    std::string address(TrimBlanks(arguments));
    if (address.empty()) address = reply.Requester();
    if (!CheckAddress(reply, address)) return;
    const std::string& requester = reply.Requester();
    bool self = SameAddress(requester, address);
    if (!IsListMember(address, list)) {
        reply.Text("Commands.unsubscribe.notamember", address, list.name);
    } else if (!self && !MayChangeMember(list, requester, address, false)) {
        reply.Text("Commands.unsubscribe.failure");
    } else if (!self || RequiresConfirmation(list)) {
        AskToConfirm(reply, list, address, false, 0);
    } else {
        switch (
            settings_.subscriptions->RemoveSubscriber(reply.Language(), requester, list, address)) {
            case ChangeOutcome::kChanged:
                reply.Text("Commands.unsubscribe.success");
                break;
            case ChangeOutcome::kRefused:
                reply.Text("Commands.unsubscribe.failure");
                break;
            case ChangeOutcome::kStoreFailed:
                reply.Text("Commands.storefailure");
                break;
        }
    }
    reply.Eol();
}

// Whether the list shows its members is checked first. After that, only members and owners get the
// list.
void CommandProcessor::Who(CommandReply& reply, ListRecord& list) {
    const std::string& requester = reply.Requester();
    if (!MayListMembers(requester, list)) {
        reply.Text("Commands.who.unavailable", list.name);
        reply.Eol();
    } else if (IsListMember(requester, list) || IsOwner(requester, list)) {
        reply.Bounded([&](MessageOutput& out) { WriteMemberList(reply.Language(), out, list); });
    } else {
        reply.Text("Commands.notamember");
        reply.Eol();
    }
}

}  // namespace vorna
