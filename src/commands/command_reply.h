// The reply to one command message: built in a ".###" file while the commands run, with
// the header block written just before the first output (so a LANG in the Subject already
// sets its language), sent at the end when there is something to say, then deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_settings.h"
#include "lists/message_io.h"
#include "platform/files.h"

namespace vorna {

// What became of a command message's reply. kNotTaken: the delivery queue could not take
// it, so the command mail must stay to be answered at a later pass.
enum class ReplyOutcome { kSent, kNotSent, kNotTaken };

class CommandReply {
  public:
    // StartReply: creates the reply file and takes the first reply language (the one most
    // of the requester's lists use, fixed; else the default language, not fixed). Null when
    // no reply file can be created.
    static std::unique_ptr<CommandReply> StartReply(const CommandSettings& settings,
                                                    std::string_view requester);
    ~CommandReply();
    CommandReply(const CommandReply&) = delete;
    CommandReply& operator=(const CommandReply&) = delete;

    void WriteReplyHeader();
    // "Commands.reply.NotPlainText" and the plain-text notice file (or three fixed lines).
    void ReportNotPlainText(std::string_view contentType);
    // The help file, its "%L" as the reply language's code.
    void CopyHelpFile();
    // NoneValid when nothing was recognised and ReplyToErrors is on; sends the reply when a
    // command was seen or ReplyToErrors is on, unless a write failed; deletes the file.
    ReplyOutcome FinishReply(const LogIdentity& identity);

    // Output below the header; the header goes first if it is not written yet.
    void Write(std::string_view text);
    void Eol();
    void Text(std::string_view key, std::string_view a = {}, std::string_view b = {},
              uint32_t n = 0);
    void TextN(std::string_view key, uint32_t n);
    // Output for the reply writers (the header first).
    MessageOutput& Body();
    // The lines that may still follow the current one: bulk output leaves room for their
    // echoes and short answers (up to half the limit), so the whole reply stays within it.
    void ReserveLines(uint64_t lines) { reservedLines_ = lines; }
    // Bytes bulk output may still add.
    uint64_t Room();
    // "Commands.toolarge": what was asked for does not fit into the reply.
    void TooLarge();
    // Bulk output of one command (a listing, the help file). When it takes more than the
    // room there is, it is taken back, and "Commands.toolarge" and a line end stand instead.
    void Bounded(const std::function<void(MessageOutput&)>& write);

    const std::string& Requester() const { return requester_; }
    const LanguageHandle& Language() const { return language_; }
    bool LanguageFixed() const { return languageFixed_; }
    // The list's language, when none is fixed yet (fixed from now on).
    void TakeListLanguage(const LanguageHandle& language);
    // LANG and a successful CONFIRM: a newly opened language, fixed.
    void ChangeLanguage(std::string_view code);
    void SetCommandSeen() { commandSeen_ = true; }

  private:
    CommandReply(const CommandSettings& settings, std::string requester);
    // The size bulk output may fill: the limit less the room kept for the lines to come.
    uint64_t BulkLimit() const;
    // The finished reply file declares the charset its body holds (it is written again
    // when that is not the one of the header); false when that failed (the file is then
    // as it was).
    bool DeclareBodyCharset();

    const CommandSettings& settings_;
    std::string requester_;
    std::string path_;
    FileHandle file_;
    std::unique_ptr<MessageOutput> out_;
    LanguageHandle language_;
    bool languageFixed_ = false;
    bool headerWritten_ = false;
    std::string header_;  // as written at the start of the file
    bool commandSeen_ = false;
    bool finished_ = false;
    uint64_t reservedLines_ = 0;
};

}  // namespace vorna
