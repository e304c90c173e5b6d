// Canned messages; see canned.h. A language code reaches a file name only as the code of
// an opened language handle, which the language module keeps to safe characters.
#include "lists/canned.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "delivery/hand_off.h"
#include "delivery/unique_names.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "lists/members.h"
#include "platform/conversions.h"
#include "platform/dates.h"
#include "platform/log.h"
#include "text/charset_scan.h"
#include "text/encoded_words.h"

namespace vorna {

namespace {

constexpr size_t kCannedReadBlock = 4096;
constexpr std::string_view kLanguageCode = "%L";

std::string WithCode(std::string_view fileName, std::string_view code) {
    std::string name(fileName);
    size_t at = name.find(kLanguageCode);
    if (at != std::string::npos) name.replace(at, kLanguageCode.size(), code);
    return name;
}

bool IsPlainFile(const std::string& name) {
    return FileExists(name) && !DirectoryExists(name);
}

bool IsAbsoluteName(std::string_view name) {
    return !name.empty() && (name.front() == '/' || name.front() == '\\');
}

uint32_t ConfirmationHours(ListRecord& list) {
    LockHolder hold(list.confirmationLock);
    return list.confirmationHours;
}

// Replaces the codes of one canned file while it streams through.
class CannedExpander {
  public:
    CannedExpander(ListRecord& list, std::string_view textS, std::string_view textX)
        : list_(list), textS_(textS), textX_(textX) {}

    // False once the Ctrl-Z that ends the file was met.
    bool Take(std::string_view block, std::string& out) {
        for (char c : block) {
            if (c == kEndOfTextMark) return false;
            if (percent_) {
                percent_ = false;
                Code(c, out);
            } else if (c == '%') {
                percent_ = true;
            } else {
                out.push_back(c);
            }
        }
        return true;
    }
    void Finish(std::string& out) {
        if (percent_) out.push_back('%');
        percent_ = false;
    }

  private:
    void Code(char c, std::string& out) {
        switch (c) {
            case 'A':
                out += AdminAddress();
                break;
            case 'D':
                out += ListMailDomain();
                break;
            case 'H':
                AppendDecimal(ConfirmationHours(list_), out);
                break;
            case 'L':
                out += list_.name;
                break;
            case 'S':
                out += textS_;
                break;
            case 'X':
                out += textX_;
                break;
            case '%':
                out.push_back('%');
                break;
            default:
                out.push_back('%');
                out.push_back(c);
                break;
        }
    }

    ListRecord& list_;
    std::string_view textS_;
    std::string_view textX_;
    bool percent_ = false;
};

}  // namespace

std::string FindCannedFile(std::string_view fileName, const LanguageHandle& language) {
    // A relative name is looked for in the data directory (the current one) first, then
    // beside the program and in the installed share directory, where the shipped files are.
    std::vector<std::string> roots = {std::string()};
    if (!IsAbsoluteName(fileName)) {
        for (const std::string& directory : ProgramDataDirectories())
            roots.push_back(directory + "/");
    }
    for (const std::string& code :
         {LanguageCodeOf(language), LanguageCodeOf(ListDefaultLanguage())}) {
        std::string name = WithCode(fileName, code);
        for (const std::string& root : roots) {
            if (IsPlainFile(root + name)) return root + name;
        }
    }
    return std::string();
}

bool CopyCannedFile(FileHandle& output, ListRecord& list, const LanguageHandle& language,
                    std::string_view fileName, std::string_view textS, std::string_view textX,
                    bool* writeFailed) {
    std::string name = fileName.empty() ? std::string() : FindCannedFile(fileName, language);
    FileHandle file;
    if (!name.empty()) file = FileOpenExisting(name, false);
    if (!file) {
        LogLine(list.identity, "Missing message file " + std::string(fileName));
        return false;
    }
    CannedExpander expander(list, textS, textX);
    char block[kCannedReadBlock];
    std::string out;
    size_t total = 0;
    bool more = true;
    bool written = true;
    while (more && total < kCannedFileByteLimit) {
        long got = file.ReadBlock(block, std::min(sizeof block, kCannedFileByteLimit - total));
        if (got < 0) {
            // Half a notice is not sent: the caller sees a failed write.
            LogLine(list.identity, "The message file " + name + " could not be read");
            written = false;
            break;
        }
        if (got == 0) break;
        size_t n = static_cast<size_t>(got);
        total += n;
        out.clear();
        more = expander.Take(std::string_view(block, n), out);
        if (!out.empty()) written = output.WriteString(out) && written;
    }
    out.clear();
    expander.Finish(out);
    if (!out.empty()) written = output.WriteString(out) && written;
    if (!written && writeFailed != nullptr) *writeFailed = true;
    return true;
}

namespace {

// Date, From, To (when there are recipients), the automatic-answer and loop marks, then the
// body from writeBody (false when a write failed); handed to every recipient with the
// envelope sender (empty: the null sender "<>"), then deleted.
bool SendNotice(std::string_view from, std::string_view envelope,
                const std::vector<std::string>& recipients, ListRecord& list,
                const std::function<bool(FileHandle&)>& writeBody) {
    std::string path;
    FileHandle file = CreateUniqueFile("", ".###", path);
    if (!file) {
        LogLine(list.identity, "No message file could be created in the working directory");
        return false;
    }
    std::string head = "Date: " + CurrentDateRFC822() + "\r\nFrom: " + std::string(from) + "\r\n";
    if (!recipients.empty()) {
        head += "To: ";
        for (size_t i = 0; i < recipients.size(); ++i) {
            if (i > 0) head += ", ";
            head += recipients[i];
        }
        head += "\r\n";
    }
    // Notices are automatic answers (RFC 3834): responders must not answer them in turn.
    head += "Auto-Submitted: auto-replied\r\n";
    head += "X-Loop: " + std::string(from) + "\r\n";
    bool failed = !file.WriteString(head);
    failed = !writeBody(file) || failed;
    if (!file.CloseChecked()) failed = true;
    bool sent = false;
    if (failed) {
        LogLine(list.identity, "A notice could not be written completely and was not sent");
    } else {
        DeliveryResult delivery =
            DeliverToSet(envelope, path, recipients, ListLogDetail(), list.identity);
        sent = delivery.taken && delivery.failures == 0;
        if (!sent)
            LogLine(list.identity, "A notice did not reach " + std::to_string(delivery.failures) +
                                       " recipient(s)");
    }
    FileDelete(path);
    return sent;
}

// A canned file as a notice.
bool SendCannedNotice(std::string_view from, std::string_view envelope,
                      const std::vector<std::string>& recipients, ListRecord& list,
                      const LanguageHandle& language, std::string_view fileName,
                      std::string_view textS, std::string_view textX, std::string_view note = {}) {
    return SendNotice(from, envelope, recipients, list, [&](FileHandle& file) {
        bool failed = false;
        (void)CopyCannedFile(file, list, language, fileName, textS, textX, &failed);
        // After a blank line: a file whose last line has no end, or that holds only header
        // lines, still leaves the note in the body.
        if (!note.empty() && !file.WriteString("\r\n\r\n" + std::string(note) + "\r\n"))
            failed = true;
        return !failed;
    });
}

}  // namespace

bool SendCannedMessage(std::string_view sender, const std::vector<std::string>& recipients,
                       ListRecord& list, const LanguageHandle& language, std::string_view fileName,
                       std::string_view textS, std::string_view textX, std::string_view note) {
    return SendCannedNotice(sender, sender, recipients, list, language, fileName, textS, textX,
                            note);
}

void SendCannedTo(std::string_view sender, std::string_view recipient, ListRecord& list,
                  const LanguageHandle& language, std::string_view fileName, std::string_view textS,
                  std::string_view textX) {
    (void)SendCannedMessage(sender, {std::string(recipient)}, list, language, fileName, textS,
                            textX);
}

void SendListNotice(std::string_view recipient, ListRecord& list, std::string_view fileName,
                    const LanguageHandle& language, std::string_view textS) {
    // An automatic answer goes out with the null sender (RFC 3834): a bounce of it has
    // nowhere to go, so it cannot start a loop.
    (void)SendCannedNotice(list.address, "", {std::string(recipient)}, list, language, fileName,
                           textS, "");
}

void NotifyOwners(MemberSet& owners, ListRecord& list, std::string_view fileName,
                  std::string_view address) {
    (void)SendCannedMessage(AdminAddress(), owners.Addresses(false), list, list.language, fileName,
                            address, address);
}

bool SendListText(std::string_view from, std::string_view envelope,
                  const std::vector<std::string>& recipients, ListRecord& list,
                  std::string_view key, std::string_view a, std::string_view b, uint32_t n,
                  std::string_view more) {
    std::string subject = TextToString(list.language, std::string(key) + ".Subject", a, b, n);
    std::replace(subject.begin(), subject.end(), '\r', ' ');  // one header line
    std::replace(subject.begin(), subject.end(), '\n', ' ');
    std::string text = TextToString(list.language, key, a, b, n);
    if (!more.empty()) text += "\r\n\r\n" + std::string(more);
    // A language file in UTF-8 (or any 8-bit text) is declared as what it holds.
    std::string mime;
    CharsetScan scan;
    scan.Add(text);
    if (!scan.IsAscii())
        mime = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=" +
               scan.Charset(kDefaultCharset) + "\r\nContent-Transfer-Encoding: 8bit\r\n";
    return SendNotice(from, envelope, recipients, list, [&](FileHandle& file) {
        return file.WriteString("Subject: " + SubjectForHeader(subject) + "\r\n" + mime + "\r\n" +
                                text + "\r\n");
    });
}

bool SendListTextNotice(std::string_view recipient, ListRecord& list, std::string_view key,
                        std::string_view a, std::string_view b, uint32_t n) {
    return SendListText(list.address, "", {std::string(recipient)}, list, key, a, b, n, {});
}

}  // namespace vorna
