// Storing incoming mail; see store_delivery.h.
#include "companion/store_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/named_event.h"
#include "platform/unique_fd.h"
#include "settings/global_settings.h"
#include "text/address_check.h"

namespace vorna {

namespace {

// Each read from the input asks for up to this many bytes; the buffer is allocated once and reused
// for every block.
constexpr size_t kReadBlock = 65536;

// Only text is folded from ASCII upper to lower case; prefix is compared as given, so it must be
// passed in lower case, as "return-path:" is.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

// The raw input read so far holds the whole header section (or the lookahead is full).
bool HeaderSectionComplete(std::string_view raw) {
    // A section that begins with an empty line has no fields at all; otherwise an LF followed by
    // an empty line, bare or CR LF, ends it.
    if (raw.starts_with("\n") || raw.starts_with("\r\n")) return true;
    return raw.find("\n\n") != std::string_view::npos ||
           raw.find("\n\r\n") != std::string_view::npos;
}

// Drops every Return-Path field of the header section, continuation lines included: the
// envelope sender is the MTA's to tell, and the stored message carries only ours. The body
// passes unchanged.
class ReturnPathDropper {
  public:
    // What may be written of the bytes, appended to out.
    void Feed(std::string_view bytes, std::string& out) {
        // Once the empty line has gone by, the rest of the block is copied as it is, with no scan
        // for line ends.
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (inBody_) {
                out.append(bytes.substr(i));
                return;
            }
            // Bytes collect in line_ until an LF, so a header line split across two reads is still
            // judged whole.
            line_.push_back(bytes[i]);
            if (bytes[i] == '\n') EndLine(out);
        }
    }
    // A last header line without its end.
    void Finish(std::string& out) {
        if (!line_.empty()) EndLine(out);
    }

  private:
    void EndLine(std::string& out) {
        // The empty line switches to the body and is itself written. A line starting with a space
        // or tab keeps the previous field's verdict, so the continuation lines of a dropped
        // Return-Path go too. line_ is never empty here: it holds at least the LF, or Finish
        // passes it only when non-empty.
        if (line_ == "\n" || line_ == "\r\n") {
            inBody_ = true;
        } else if (line_[0] != ' ' && line_[0] != '\t') {
            dropping_ = StartsWithIgnoringCase(line_, "return-path:");
        }
        if (inBody_ || !dropping_) out.append(line_);
        line_.clear();
    }

    bool inBody_ = false;
    bool dropping_ = false;
    std::string line_;
};

// Converts bare LF to CR LF, keeping the state across blocks.
class LineEndWriter {
  public:
    explicit LineEndWriter(int fd) : fd_(fd) {}
    // lastWasCr_ survives between calls, so a CR ending one block and an LF starting the next stay
    // "\r\n" rather than becoming "\r\r\n". Example: "a\nb\r\n" becomes "a\r\nb\r\n".
    bool Write(std::string_view bytes) {
        out_.clear();
        for (char c : bytes) {
            if (c == '\n' && !lastWasCr_) out_.push_back('\r');
            out_.push_back(c);
            lastWasCr_ = c == '\r';
        }
        // An empty Write leaves endsWithLf_ as it was, so Finish still sees how the last real
        // bytes ended.
        if (!bytes.empty()) endsWithLf_ = bytes.back() == '\n';
        written_ = written_ || !bytes.empty();
        return WriteAll(fd_, out_.data(), out_.size());
    }
    // A last line without its end gets one.
    bool Finish() { return !written_ || endsWithLf_ || Write("\n"); }

  private:
    int fd_;
    std::string out_;
    bool lastWasCr_ = false;
    bool endsWithLf_ = false;
    bool written_ = false;
};

// A read that is interrupted is tried again; -1 only on a real failure.
long ReadInput(int fd, char* buffer, size_t size) {
    // read is repeated only on EINTR; 0 (end of input) and other errors go back to the caller.
    while (true) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

// The name is 17 decimal digits of microseconds, the process id in 8 hex digits and a 2-digit
// attempt. Example: micros 1234, pid 0x1A, attempt 3 give "00000000000001234" "0000001A" "03.MSG",
// appended to directory, which already ends with "/".
std::string StoreName(const std::string& directory, int attempt) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    char name[96];
    std::snprintf(name, sizeof name, "%017lld%08X%02d.MSG", micros, static_cast<unsigned>(getpid()),
                  attempt);
    return directory + name;
}

// path stays empty, so a failed outcome never names a stored file.
StoreOutcome Failure(int code, std::string problem) {
    StoreOutcome outcome;
    outcome.exitCode = code;
    outcome.problem = std::move(problem);
    return outcome;
}

}  // namespace

StoreOutcome StoreMessage(const CompanionSettings& settings, std::string_view account,
                          const std::optional<std::string>& sender, int input) {
    // An unknown account ends the run before anything is written; at most 256 bytes of the given
    // name go into the message.
    std::string name = FindAccount(settings, account);
    if (name.empty())
        return Failure(kExitNoUser, "no list or administrator account named \"" +
                                        std::string(account.substr(0, 256)) + "\"");
    std::string directory = PosixPath(settings.global.mailboxRoot + name);
    // Existence is checked again after a failed MakeDirectory, so a directory made meanwhile by
    // another process is not a failure.
    if (!DirectoryExists(directory) && !MakeDirectory(directory) && !DirectoryExists(directory))
        return Failure(kExitTempFail, "account directory " + directory +
                                          " cannot be made: " + std::strerror(errno));
    directory += "/";

    std::string tempPath = directory + ".incoming-XXXXXX";
    // The name begins with a dot, and mkostemp fills in the six X characters and creates the file
    // exclusively.
    UniqueFd file(mkostemp(tempPath.data(), O_CLOEXEC));
    if (!file)
        return Failure(kExitTempFail, "cannot write in " + directory + ": " + std::strerror(errno));
    // Whatever goes wrong from here on, the partial file goes.
    struct TempGuard {
        std::string path;
        bool keep = false;
        // The temporary name is unlinked on every return. A stored message survives through the
        // second name that link() gave it.
        ~TempGuard() {
            if (!keep) unlink(path.c_str());
        }
    } guard{tempPath};

    std::string returnPath;
    if (sender) {
        // Angle brackets are stripped. An empty sender (the null sender) gives "Return-Path: <>",
        // an address IsAcceptableAddress rejects gives no line, and an absent sender gives none
        // either.
        std::string_view s = *sender;
        if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
        if (s.empty() || IsAcceptableAddress(s))
            returnPath = "Return-Path: <" + std::string(s) + ">\n";
    }

    // A list's bounce address keeps the address it was sent to: its tag is the keyed
    // return path that names the member a report is about.
    std::string deliveredTo;
    // Added only when ListOfBounceAccount finds a list for this account; the domain is appended
    // only when mailDomain is set.
    if (!ListOfBounceAccount(name).empty())
        deliveredTo = "Delivered-To: " + std::string(account) +
                      (settings.global.mailDomain.empty() ? "" : "@" + settings.global.mailDomain) +
                      "\n";

    LineEndWriter writer(file.Get());
    std::string block(kReadBlock, '\0');
    std::string head;
    bool headWritten = false;
    uint64_t total = 0;
    ReturnPathDropper dropper;
    std::string filtered;
    // Every byte after the head goes through the dropper, so no Return-Path field from the input
    // reaches the file.
    auto writeFiltered = [&](std::string_view bytes) {
        filtered.clear();
        dropper.Feed(bytes, filtered);
        return writer.Write(filtered);
    };
    // Our own Return-Path and Delivered-To lines are written before the first header field of the
    // input.
    auto writeHead = [&]() {
        headWritten = true;
        std::string_view rest = head;
        // An mbox "From " line is no header: it would hide the first real one.
        if (rest.starts_with("From ")) {
            size_t end = rest.find('\n');
            // A head that holds no LF is only the "From " line, and all of it is dropped.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        if (!returnPath.empty() && !writer.Write(returnPath)) return false;
        if (!deliveredTo.empty() && !writer.Write(deliveredTo)) return false;
        return writeFiltered(rest);
    };
    while (true) {
        long n = ReadInput(input, block.data(), block.size());
        if (n < 0)
            return Failure(kExitTempFail,
                           std::string("reading the message failed: ") + std::strerror(errno));
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        // The limit counts raw input bytes, before Return-Path fields are dropped and CRs are
        // added, so the stored file's size can differ from this count.
        if (total > settings.maxMessageBytes)
            return Failure(kExitDataError, "message larger than " +
                                               std::to_string(settings.maxMessageBytes) + " bytes");
        std::string_view got(block.data(), static_cast<size_t>(n));
        bool ok = true;
        if (headWritten) {
            ok = writeFiltered(got);
        } else {
            head.append(got);
            // The head is held back until its end is seen or kHeaderLookahead bytes have arrived;
            // after that each block goes straight through.
            if (head.size() >= kHeaderLookahead || HeaderSectionComplete(head)) ok = writeHead();
        }
        if (!ok)
            return Failure(kExitTempFail,
                           "writing " + tempPath + " failed: " + std::strerror(errno));
    }
    // Input that ends early, even empty input, still gets writeHead here, so the added lines are
    // written.
    bool ended = headWritten || writeHead();
    filtered.clear();
    // A last header line with no LF is released only now, and writer.Finish then gives it its CR
    // LF.
    dropper.Finish(filtered);
    if (!ended || !writer.Write(filtered) || !writer.Finish())
        return Failure(kExitTempFail, "writing " + tempPath + " failed: " + std::strerror(errno));
    // The data reaches the disk before any "*.MSG" name points at it.
    if (fsync(file.Get()) != 0 || !file.Close())
        return Failure(kExitTempFail, "flushing " + tempPath + " failed: " + std::strerror(errno));

    StoreOutcome outcome;
    // An existing name (EEXIST) moves on to the next attempt number; any other link error stops at
    // once.
    for (int attempt = 0; attempt < kStoreNameTries && outcome.path.empty(); ++attempt) {
        std::string target = StoreName(directory, attempt);
        // link() never replaces an existing file, unlike rename().
        if (link(tempPath.c_str(), target.c_str()) == 0) {
            outcome.path = target;
        } else if (errno != EEXIST) {
            return Failure(kExitTempFail, "storing " + target + " failed: " + std::strerror(errno));
        }
    }
    if (outcome.path.empty()) return Failure(kExitTempFail, "no free message name in " + directory);
    // The directory is flushed so the new name itself is durable. If that fails, the name is
    // removed and a temporary failure is reported, so the MTA keeps the message.
    UniqueFd dir(OpenRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY));
    if (!dir || fsync(dir.Get()) != 0) {
        unlink(outcome.path.c_str());
        return Failure(kExitTempFail, "flushing directory " + directory + " failed");
    }
    NamedEvent received;
    // The result of Post is ignored: the message is already stored, and the outcome does not
    // depend on waking anyone.
    if (received.OpenOrCreate(kEventReceived)) (void)received.Post();
    outcome.exitCode = kExitStored;
    return outcome;
}

}  // namespace vorna
