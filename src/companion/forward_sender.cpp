// Sending forward files through the relay; see forward_sender.h.
#include "companion/forward_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "companion/forward_file.h"
#include "platform/files.h"
#include "platform/named_event.h"
#include "platform/unique_fd.h"

namespace vorna {

namespace {

constexpr size_t kCopyBlock = 65536;
constexpr size_t kHeaderPiece = 65536;  // the first read of a forward file
constexpr std::string_view kBodySuffix = ".body.tmp";
constexpr std::string_view kRewriteSuffix = ".new.tmp";
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

// ---- what the relay answered: a tap beneath the SMTP client's channel ----

struct Exchange {
    std::string command;  // "." stands for the end of the message
    int code = 0;         // the reply's three digits, 0 when none came
    std::string reply;    // its last line
};

struct Dialogue {
    std::vector<Exchange> exchanges;
    std::deque<std::string> awaiting;  // commands sent, reply not yet read
    std::string outLine;
    std::string inLine;
    bool inData = false;
    std::string dataTail;
    bool greeted = false;

    void Sent(std::string_view bytes) {
        for (char c : bytes) {
            if (inData) {
                dataTail.push_back(c);
                if (dataTail.size() > 5) dataTail.erase(0, dataTail.size() - 5);
                if (dataTail == "\r\n.\r\n") {
                    inData = false;
                    awaiting.push_back(".");
                }
                continue;
            }
            if (c == '\n') {
                if (!outLine.empty() && outLine.back() == '\r') outLine.pop_back();
                awaiting.push_back(outLine);
                outLine.clear();
            } else if (outLine.size() < 1024) {
                outLine.push_back(c);
            }
        }
    }
    void Received(std::string_view bytes) {
        for (char c : bytes) {
            if (c != '\n') {
                if (inLine.size() < 1024) inLine.push_back(c);
                continue;
            }
            if (!inLine.empty() && inLine.back() == '\r') inLine.pop_back();
            std::string line;
            line.swap(inLine);
            if (line.size() >= 4 && line[3] == '-') continue;  // more lines follow
            int code = 0;
            if (line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3,
                                                [](char d) { return d >= '0' && d <= '9'; }))
                code = std::stoi(line.substr(0, 3));
            if (!greeted) {
                greeted = true;
                continue;
            }
            if (awaiting.empty()) continue;
            Exchange e{awaiting.front(), code, line};
            awaiting.pop_front();
            if (code / 100 == 3 && e.command.size() >= 4 &&
                (e.command.compare(0, 4, "DATA") == 0 || e.command.compare(0, 4, "data") == 0)) {
                inData = true;
                dataTail = "\r\n";
            }
            exchanges.push_back(std::move(e));
        }
    }
};

class TappedStream : public ChannelStream {
  public:
    TappedStream(std::unique_ptr<ChannelStream> inner, std::shared_ptr<Dialogue> dialogue)
        : inner_(std::move(inner)), dialogue_(std::move(dialogue)) {}
    long ReadSome(void* buffer, size_t size, int timeoutMs) override {
        long n = inner_->ReadSome(buffer, size, timeoutMs);
        if (n > 0) dialogue_->Received({static_cast<const char*>(buffer), static_cast<size_t>(n)});
        return n;
    }
    bool WriteAll(const void* data, size_t size) override {
        dialogue_->Sent({static_cast<const char*>(data), size});
        return inner_->WriteAll(data, size);
    }
    void Push() override { inner_->Push(); }
    bool TimedOut() const override { return inner_->TimedOut(); }
    void SetWriteTimeout(int timeoutMs) override { inner_->SetWriteTimeout(timeoutMs); }

  private:
    std::unique_ptr<ChannelStream> inner_;
    std::shared_ptr<Dialogue> dialogue_;
};

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// "RCPT TO: <a@b>" -> "a@b", lower case; empty for other commands.
std::string RecipientOf(std::string_view command) {
    std::string lower = LowerAscii(command);
    if (lower.rfind("rcpt to:", 0) != 0) return {};
    size_t open = lower.find('<');
    size_t close = lower.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return lower.substr(open + 1, close - open - 1);
}

// ---- files ----

// The start of the file up to the end of its recipient list (or kForwardHeaderLimit
// bytes): read in growing pieces, so a large message is not read for its header.
bool ReadPrefix(const std::string& path, std::string& bytes, uint64_t& size) {
    UniqueFd fd(OpenRetrying(path.c_str(), O_RDONLY));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, kForwardHeaderLimit));
    size_t piece = std::min(want, kHeaderPiece);
    bytes.clear();
    while (bytes.size() < want) {
        size_t had = bytes.size();
        bytes.resize(std::min(want, had + piece));
        size_t got = had;
        while (got < bytes.size()) {
            ssize_t n = read(fd.Get(), bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        bool ended = got < bytes.size();
        bytes.resize(got);
        if (ended || bytes.find(')', had) != std::string::npos) break;
        piece *= 4;
    }
    return true;
}

// Writes prefix and then the source's bytes from offset into a new file, flushed to disk.
bool WriteCopy(const std::string& source, uint64_t offset, std::string_view prefix,
               const std::string& target) {
    UniqueFd in(OpenRetrying(source.c_str(), O_RDONLY));
    UniqueFd out(OpenRetrying(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!in || !out || lseek(in.Get(), static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    if (!WriteAll(out.Get(), prefix.data(), prefix.size())) return false;
    std::string block(kCopyBlock, '\0');
    while (true) {
        ssize_t n = read(in.Get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!WriteAll(out.Get(), block.data(), static_cast<size_t>(n))) return false;
    }
    return fsync(out.Get()) == 0 && out.Close();
}

void SyncDirectory(const std::string& directory) {
    UniqueFd dir(OpenRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY));
    if (dir) (void)fsync(dir.Get());
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string out;
    for (const std::string& a : addresses) out += (out.empty() ? "" : ", ") + a;
    return out;
}

}  // namespace

ForwardSender::ForwardSender(ForwardSenderSettings settings) : settings_(std::move(settings)) {
    if (!settings_.directory.empty() && settings_.directory.back() != '/')
        settings_.directory += '/';
    if (settings_.retryDelays.empty()) settings_.retryDelays.push_back(std::chrono::minutes(1));
}

ForwardFileOutcome ForwardSender::SendFile(const std::string& name) {
    const std::string& dir = settings_.directory;
    std::string path = dir + name;
    auto log = [&](const std::string& text) { LogLine(settings_.identity, name + ": " + text); };
    ForwardFileOutcome outcome;

    std::string prefix;
    uint64_t size = 0;
    struct stat st {};
    if (!ReadPrefix(path, prefix, size) || stat(path.c_str(), &st) != 0) {
        log(std::string("cannot be read (") + std::strerror(errno) + "); tried again later");
        return outcome;
    }
    ForwardHeader header;
    std::string problem;
    if (!ParseForwardHeader(prefix, header, problem)) {
        std::string aside = dir + kBrokenFolder;
        (void)MakeDirectory(aside);
        bool moved = FileMove(path, aside + "/" + name);
        log("broken forward file (" + problem + "); " +
            (moved ? "moved to " + aside : std::string("could not be moved aside")));
        outcome.kind = ForwardOutcomeKind::kBroken;
        return outcome;
    }

    // The client sends a whole file: the message alone goes into a working copy.
    std::string body = path + std::string(kBodySuffix);
    if (!WriteCopy(path, header.messageOffset, {}, body)) {
        unlink(body.c_str());
        log("working copy of the message cannot be written; tried again later");
        outcome.remaining = header.recipients.size();
        return outcome;
    }
    auto dialogue = std::make_shared<Dialogue>();
    SmtpClientSettings smtp = settings_.smtp;
    SmtpConnector inner = smtp.connect;
    smtp.connect = [inner, dialogue](const IpAddress& address, uint16_t port, int timeoutMs,
                                     std::string* error) -> std::unique_ptr<ChannelStream> {
        *dialogue = Dialogue{};  // only the last connection's answers count
        std::unique_ptr<ChannelStream> stream = inner ? inner(address, port, timeoutMs, error)
                                                      : ConnectTcp(address, port, timeoutMs, error);
        if (!stream) return nullptr;
        return std::make_unique<TappedStream>(std::move(stream), dialogue);
    };
    SmtpClient client(smtp);
    size_t accepted = client.SendToServer(header.sender, body, header.recipients);
    unlink(body.c_str());

    // Each recipient's fate from the relay's replies.
    std::map<std::string, const Exchange*> rcpt;
    const Exchange* mail = nullptr;
    const Exchange* end = nullptr;
    for (const Exchange& e : dialogue->exchanges) {
        std::string r = RecipientOf(e.command);
        if (!r.empty())
            rcpt[r] = &e;
        else if (LowerAscii(e.command).rfind("mail from:", 0) == 0)
            mail = &e;
        else if (e.command == ".")
            end = &e;
    }
    bool messageRefused = end != nullptr && end->code / 100 == 5;
    bool senderRefused = mail != nullptr && mail->code / 100 == 5;
    std::vector<std::string> remaining;
    for (const std::string& recipient : header.recipients) {
        auto found = rcpt.find(LowerAscii(recipient));
        const Exchange* e = found == rcpt.end() ? nullptr : found->second;
        int klass = e == nullptr ? 0 : e->code / 100;
        if (klass == 2 && accepted > 0) {
            ++outcome.accepted;
        } else if (klass == 5 || senderRefused || (klass == 2 && messageRefused)) {
            ++outcome.refused;
            const Exchange* why = klass == 5 ? e : senderRefused ? mail : end;
            log("refused for good for " + recipient + ": " + why->reply);
        } else {
            remaining.push_back(recipient);
        }
    }
    outcome.remaining = remaining.size();
    if (remaining.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            log(std::string("sent, but cannot be removed: ") + std::strerror(errno));
        } else {
            SyncDirectory(dir);
            log("sent: " + std::to_string(outcome.accepted) + " accepted, " +
                std::to_string(outcome.refused) + " refused");
        }
        outcome.kind = ForwardOutcomeKind::kSent;
        return outcome;
    }

    auto age =
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    if (age >= settings_.giveUpAge) {
        log("given up after " +
            std::to_string(std::chrono::duration_cast<std::chrono::hours>(age).count()) +
            " hours; not delivered to " + JoinAddresses(remaining));
        (void)unlink(path.c_str());
        SyncDirectory(dir);
        outcome.refused += remaining.size();
        outcome.remaining = 0;
        outcome.kind = ForwardOutcomeKind::kSent;
        return outcome;
    }
    if (remaining.size() < header.recipients.size()) {
        // Those done must not get it again: the file keeps only the others, replaced in one
        // step and with its first time kept, so that its age still counts from the start.
        std::string fresh = path + std::string(kRewriteSuffix);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        bool rewritten = WriteCopy(path, header.messageOffset,
                                   ForwardHeaderBytes(header.sender, remaining), fresh) &&
                         utimensat(AT_FDCWD, fresh.c_str(), times, 0) == 0 &&
                         FileReplace(fresh, path);
        if (!rewritten) {
            unlink(fresh.c_str());
            log("cannot be rewritten with the recipients left; all are tried again");
        } else {
            SyncDirectory(dir);
        }
    }
    log("kept for a retry: " + std::to_string(remaining.size()) +
        " recipient(s) not yet delivered");
    return outcome;
}

void ForwardSender::Run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const std::string& dir = settings_.directory;
    NamedEvent forwardMail;
    if (!forwardMail.OpenOrCreate(kEventForwardMail))
        LogLine(settings_.identity, "FORWARDMAIL event cannot be opened; the directory is polled");

    // Working files of a run that ended abruptly.
    DirSearch stale;
    for (std::string_view suffix : {kBodySuffix, kRewriteSuffix}) {
        if (stale.First(dir + "*" + std::string(suffix), false, true)) {
            do FileDelete(dir + stale.Entry().name);
            while (stale.Next());
        }
        stale.Close();
    }

    struct Retry {
        size_t failures = 0;
        Clock::time_point due;
    };
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::string> queue;
    std::set<std::string> busy;
    std::map<std::string, Retry> retries;
    std::atomic<bool> finished{false};  // a worker is done with a file: look again

    auto worker = [&](std::stop_token workerStop) {
        while (true) {
            std::string name;
            {
                std::unique_lock<std::mutex> hold(mutex);
                work.wait(hold, [&] { return workerStop.stop_requested() || !queue.empty(); });
                if (workerStop.stop_requested()) return;
                name = queue.front();
                queue.pop_front();
            }
            ForwardFileOutcome result = SendFile(name);
            std::lock_guard<std::mutex> hold(mutex);
            busy.erase(name);
            if (result.kind == ForwardOutcomeKind::kRetry) {
                Retry& r = retries[name];
                auto delay =
                    settings_.retryDelays[std::min(r.failures, settings_.retryDelays.size() - 1)];
                ++r.failures;
                r.due = Clock::now() + delay;
            } else {
                retries.erase(name);
            }
            finished = true;
        }
    };
    std::vector<std::jthread> workers;
    for (uint32_t i = 0; i < std::max<uint32_t>(1, settings_.connections); ++i)
        workers.emplace_back(worker);

    while (!stop.stop_requested()) {
        uint64_t seen = forwardMail.IsOpen() ? forwardMail.PostCount() : 0;
        finished = false;
        Clock::time_point nextLook = Clock::now() + std::chrono::seconds(kForwardScanSeconds);
        {
            std::lock_guard<std::mutex> hold(mutex);
            std::set<std::string> present;
            DirSearch search;
            if (search.First(dir + "*.fwd", false, false)) {
                do {
                    const std::string& name = search.Entry().name;
                    // Only names that end in ".fwd" exactly: never a ".tmp" being written.
                    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".fwd") != 0) continue;
                    present.insert(name);
                    if (busy.count(name) != 0) continue;
                    auto retry = retries.find(name);
                    if (retry != retries.end() && retry->second.due > Clock::now()) {
                        nextLook = std::min(nextLook, retry->second.due);
                        continue;
                    }
                    busy.insert(name);
                    queue.push_back(name);
                } while (search.Next());
            }
            std::erase_if(retries, [&](const auto& r) { return present.count(r.first) == 0; });
        }
        work.notify_all();
        while (!stop.stop_requested() && Clock::now() < nextLook) {
            if (finished || (forwardMail.IsOpen() && forwardMail.PostCount() != seen)) break;
            auto slice = std::min<Clock::duration>(kWaitSlice, nextLook - Clock::now());
            if (forwardMail.IsOpen()) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slice).count() + 1;
                if (forwardMail.Wait(ms)) {
                    (void)forwardMail.Reset();  // a post that stays would wake us for ever
                    break;
                }
            } else {
                std::this_thread::sleep_for(slice);
            }
        }
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        queue.clear();  // not begun: found again at the next start
        for (std::jthread& t : workers) t.request_stop();
    }
    work.notify_all();
}

}  // namespace vorna
