// The command processor: reads one command message, works out the requester, carries out
// the Subject and body lines as commands against the lists, and answers with one reply.
#pragma once

#include <string_view>

#include "commands/command_parser.h"
#include "commands/command_reply.h"
#include "commands/command_settings.h"
#include "lists/list_table.h"
#include "platform/log.h"

namespace vorna {

class CommandProcessor {
  public:
    explicit CommandProcessor(CommandSettings settings);

    // Reads the message (never deletes it) and answers it; logs one line for it. Automatic
    // mail (Auto-Submitted, Precedence bulk/junk/list, MAILER-DAEMON) is only logged; a
    // message without a sender is dropped silently.
    ReplyOutcome HandleCommandMessage(std::string_view messagePath, const LogIdentity& identity);

    // One line in its mode; true when the reading of further lines stops.
    bool ProcessCommandLine(CommandReply& reply, const std::string& line, LineMode mode);

    const CommandSettings& Settings() const { return settings_; }

  private:
    void RunCommand(CommandReply& reply, CommandCode code, std::string_view line,
                    std::string_view arguments);
    void Confirm(CommandReply& reply, CommandCode kind, std::string_view arguments);
    // APPROVE, REJECT or DISCARD of a held post, by its token.
    void Decide(CommandReply& reply, CommandCode code, std::string_view arguments);
    void Subscribe(CommandReply& reply, ListRecord& list, std::string_view arguments);
    void Unsubscribe(CommandReply& reply, ListRecord& list, std::string_view arguments);
    // Mails the address a confirmation request (in its language) and says so in the reply.
    void AskToConfirm(CommandReply& reply, ListRecord& list, std::string_view address,
                      bool subscribe, MemberFlags flags);
    // Why a confirmation request was not mailed.
    void RequestRefused(CommandReply& reply, ListRecord& list, std::string_view address,
                        PendingOutcome outcome);
    void Who(CommandReply& reply, ListRecord& list);
    void NoCommand(CommandReply& reply, std::string_view word);
    // The list named by the first word; the reply says why when there is none.
    ListPtr NamedList(CommandReply& reply, std::string_view arguments);
    // The address argument passes the address check; otherwise the reply says so.
    bool CheckAddress(CommandReply& reply, std::string_view address);

    CommandSettings settings_;
};

}  // namespace vorna
