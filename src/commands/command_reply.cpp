// Command replies; see command_reply.h.
#include "commands/command_reply.h"

#include <algorithm>

#include "delivery/unique_names.h"
#include "lists/canned.h"
#include "lists/list_table.h"
#include "platform/conversions.h"
#include "text/charset_scan.h"
#include "text/encoded_words.h"

namespace vorna {

namespace {

// The charset field prefix that WriteReplyHeader writes and DeclareBodyCharset looks for in
// header_, so both must use this exact text.
constexpr std::string_view kCharsetField = "Content-type: text/plain; charset=";
constexpr size_t kCopyBlock = 32768;

// Where reply files are made: the work directory, with its separator.
std::string ReplyDirectory(const CommandSettings& settings) {
    std::string directory = settings.workDirectory;
    // A separator is added only when one is missing, and an empty work directory stays empty, so
    // the reply file is then made under a bare name.
    if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') directory += '/';
    return directory;
}

// The file's bytes after its first `offset` ones (a header block), appended to the output.
bool CopyFileTail(const std::string& path, size_t offset, FileHandle& output) {
    FileHandle file = FileOpenExisting(path, false);
    std::string skipped(offset, '\0');
    // The first `offset` bytes are read and thrown away so the copy starts at the body; a short
    // read or a file that does not open gives false.
    if (!file || file.ReadBlock(skipped.data(), offset) != static_cast<long>(offset)) return false;
    // The copy goes on from where the skipping read stopped.
    FdSource rest(file.Descriptor());
    std::string readError;
    return CopyToFile(rest, output, kCopyBlock, readError) == CopyFault::kNone;
}

}  // namespace

CommandReply::CommandReply(const CommandSettings& settings, std::string requester)
    : settings_(settings), requester_(std::move(requester)) {}

CommandReply::~CommandReply() {
    // A finished reply has already deleted its file; an abandoned one is removed here so no ".###"
    // file is left behind.
    if (finished_) return;
    // The output was built on file_, so it goes before the file is closed.
    out_.reset();
    file_.Close();
    if (!path_.empty()) FileDelete(path_);
}

std::unique_ptr<CommandReply> CommandReply::StartReply(const CommandSettings& settings,
                                                       std::string_view requester) {
    std::unique_ptr<CommandReply> reply(new CommandReply(settings, std::string(requester)));
    // CreateUniqueFile stores the name it made in path_, which the destructor, DeclareBodyCharset
    // and FinishReply all use.
    reply->file_ = CreateUniqueFile(ReplyDirectory(settings), ".###", reply->path_);
    // Dropping the reply here runs the destructor, which finds no path and deletes nothing.
    if (!reply->file_) return nullptr;
    reply->out_ = std::make_unique<MessageOutput>(reply->file_);
    bool found = false;
    LanguageHandle language = LanguageForAddress(requester, found);
    reply->language_ = found ? language : settings.defaultLanguage;
    reply->languageFixed_ = found;
    return reply;
}

void CommandReply::WriteReplyHeader() {
    if (headerWritten_) return;
    headerWritten_ = true;
    // A clock from the settings takes the place of the date clock.
    DateTime now = settings_.clock ? settings_.clock() : ReadDateClock();
    header_ = "Date: " + FormatRFC822(now) + "\r\n";
    header_ += "From: " + settings_.adminAddress + "\r\n";
    header_ += "To: " + requester_ + "\r\n";
    // The Subject comes from the language in effect at the first output, so a LANG processed
    // before then changes it.
    header_ += "Subject: " + SubjectForHeader(TextToString(language_, "Commands.reply.Subject")) + "\r\n";
    header_ += "MIME-version: 1.0\r\n";
    header_ += std::string(kCharsetField) + kReplyCharset + "\r\n";
    header_ += "Content-transfer-encoding: 8bit\r\n";
    header_ += "List-Help: <mailto:" + settings_.adminAddress + "?body=HELP>\r\n";
    // An automatic answer (RFC 3834): responders must not answer it in turn.
    header_ += "Auto-Submitted: auto-replied\r\n\r\n";
    // header_ is kept as written, so its size is the offset where the body starts.
    out_->Write(header_);
}

bool CommandReply::DeclareBodyCharset() {
    // Without a header nothing was written, so there is no charset to declare.
    if (!headerWritten_) return true;
    CharsetScan scan;
    if (!ScanFileCharset(path_, scan, header_.size())) return false;
    std::string charset = scan.Charset(kReplyCharset);
    // An ASCII reply is as good under the charset it was written with.
    if (scan.IsAscii() || EqualsNoCase(charset, kReplyCharset)) return true;
    std::string header = header_;
    // The prefix is always found, because WriteReplyHeader wrote it; `at` points just after
    // "charset=".
    size_t at = header.find(kCharsetField) + kCharsetField.size();
    // Exactly the length of kReplyCharset is replaced, e.g. "iso-8859-1" (10 characters) becomes
    // "utf-8".
    header.replace(at, std::string_view(kReplyCharset).size(), charset);
    std::string newPath;
    // The new version goes to a separate file, so the old one stays whole if writing fails.
    FileHandle rewritten = CreateUniqueFile(ReplyDirectory(settings_), ".###", newPath);
    if (!rewritten) return false;
    bool written = rewritten.WriteString(header) && CopyFileTail(path_, header_.size(), rewritten);
    // The close is checked even after a failed write, and its own failure also counts.
    written = rewritten.CloseChecked() && written;
    if (!written) {
        FileDelete(newPath);
        return false;
    }
    // The old file is deleted only once the new one is complete.
    FileDelete(path_);
    path_ = newPath;
    return true;
}

MessageOutput& CommandReply::Body() {
    WriteReplyHeader();
    return *out_;
}

uint64_t CommandReply::BulkLimit() const {
    // At most half the limit, so a small limit still leaves room for a listing.
    uint64_t reserve = std::min(reservedLines_ * kReplyLineReserve, settings_.replyLimit / 2);
    return settings_.replyLimit - reserve;
}

uint64_t CommandReply::Room() {
    int64_t size = Body().File().Size();  // File() writes out what is buffered
    // A size that cannot be read counts as no room at all.
    if (size < 0) return 0;
    uint64_t used = static_cast<uint64_t>(size);
    // The comparison keeps the unsigned subtraction from wrapping once the file has already passed
    // the bulk limit.
    return used < BulkLimit() ? BulkLimit() - used : 0;
}

void CommandReply::TooLarge() {
    Text("Commands.toolarge", {}, {},
         static_cast<uint32_t>(std::min<uint64_t>(settings_.replyLimit, UINT32_MAX)));
}

void CommandReply::Bounded(const std::function<void(MessageOutput&)>& write) {
    MessageOutput& out = Body();
    int64_t before = out.File().Size();
    write(out);
    int64_t after = out.File().Size();
    // Without both sizes the output cannot be judged or cut back, so the reply is marked failed.
    if (before < 0 || after < 0) {
        out.NoteFailure();
        return;
    }
    // The whole file size, header included, is compared with the bulk limit.
    if (static_cast<uint64_t>(after) <= BulkLimit()) return;
    FileHandle& file = out.File();
    // After the truncation the position moves to the new end, so the notice that follows is
    // written at the cut point.
    if (!file.Truncate(static_cast<uint64_t>(before)) || !file.SeekToEnd()) {
        out.NoteFailure();  // a reply that cannot be cut back is not sent
        return;
    }
    TooLarge();
    Eol();
}

void CommandReply::Write(std::string_view text) {
    Body().Write(text);
}

void CommandReply::Eol() {
    Body().Eol();
}

void CommandReply::Text(std::string_view key, std::string_view a, std::string_view b, uint32_t n) {
    Body().Write(TextToString(language_, key, a, b, n));
}

void CommandReply::TextN(std::string_view key, uint32_t n) {
    Body().Write(TextToString(language_, key, {}, {}, n));
}

void CommandReply::TakeListLanguage(const LanguageHandle& language) {
    // The first language fixed stays; later lists do not change it.
    if (languageFixed_) return;
    language_ = language;
    languageFixed_ = true;
}

void CommandReply::ChangeLanguage(std::string_view code) {
    language_ = OpenLanguage(kLanguageStem, code);
    languageFixed_ = true;
}

void CommandReply::ReportNotPlainText(std::string_view contentType) {
    Text("Commands.reply.NotPlainText", contentType);
    Eol();
    // The canned notice is used only when both a file name and the administrator's pseudo-list are
    // set; otherwise the three fixed lines are written.
    if (!settings_.plainTextFile.empty() && settings_.adminList) {
        MessageOutput& out = Body();
        bool failed = false;
        (void)CopyCannedFile(out.File(), *settings_.adminList, language_, settings_.plainTextFile,
                             "", "", &failed);
        // A failed copy marks the output failed, so FinishReply does not send the reply.
        if (failed) out.NoteFailure();
        return;
    }
    Write("This mailing list processor expects plain text commands,\r\n");
    Write("and is not configured to accept HTML or other nonstandard\r\n");
    Write("rubbish.  Please configure your e-mail software to send plain text.\r\n");
}

void CommandReply::CopyHelpFile() {
    // Without the pseudo-list nothing is written, not even the header.
    if (!settings_.adminList) return;
    MessageOutput& out = Body();
    bool failed = false;
    (void)CopyCannedFile(out.File(), *settings_.adminList, language_, settings_.helpFile, "", "",
                         &failed);
    if (failed) out.NoteFailure();
}

ReplyOutcome CommandReply::FinishReply(const LogIdentity& identity) {
    // Marked first so the destructor leaves the file to this method, which deletes it itself.
    finished_ = true;
    if (settings_.replyToErrors && !commandSeen_) {
        Text("Commands.reply.NoneValid");
        Eol();
    }
    // The failure state is read before the output object is released.
    bool failed = out_->Failed();
    out_.reset();
    // The file is flushed and closed before the charset scan and the delivery read it.
    file_.Close();
    ReplyOutcome outcome = ReplyOutcome::kNotSent;
    // With no recognised command and ReplyToErrors off, nothing is sent and the outcome stays
    // kNotSent.
    if (commandSeen_ || settings_.replyToErrors) {
        if (failed) {
            LogLine(identity, "The reply to " + requester_ +
                                  " could not be written completely and was not sent");
        } else if (settings_.deliver) {
            // Text from a UTF-8 language file, a post or an archive is declared as what it
            // is; a reply that cannot be written again goes out as it is rather than not at all.
            if (!DeclareBodyCharset())
                LogLine(identity, "The reply to " + requester_ +
                                      " could not be written again under the charset it holds; "
                                      "it keeps " +
                                      std::string(kReplyCharset));
            outcome = settings_.deliver(settings_.adminAddress, path_, requester_, identity)
                          ? ReplyOutcome::kSent
                          : ReplyOutcome::kNotTaken;
        }
    }
    // The file is deleted whatever the outcome; path_ names the rewritten file when
    // DeclareBodyCharset replaced it.
    FileDelete(path_);
    return outcome;
}

}  // namespace vorna
