// The companion mail server stand-in; see companion_server.h.
#include "support/companion_server.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "delivery/delivery_queue.h"
#include "support/test_support.h"

namespace vorna::test {

namespace fs = std::filesystem;

// Layout: "V000" or "V001", five zero bytes, a flag byte saying whether there is a sender, the
// sender up to "(", comma-separated recipients up to ")", for V001 one length-prefixed block per
// recipient, and the rest as the message. For example, V001 with "a(b,c)3:xyz2:hiBODY" after the
// flag gives sender a, recipients b and c, blocks "xyz" and "hi", and message "BODY".
bool ParseForwardFile(const std::string& bytes, ForwardFile& parsed) {
    bool withBlocks = bytes.compare(0, 4, "V001") == 0;
    // 12 bytes is the least possible: 4 for the version, 5 zeros, the flag, "(" and ")".
    if (bytes.size() < 12 || (bytes.compare(0, 4, "V000") != 0 && !withBlocks)) return false;
    for (int i = 4; i < 9; ++i) {
        if (bytes[i] != '\0') return false;
    }
    parsed.hasSender = bytes[9] == '\1';
    size_t open = bytes.find('(', 10);
    if (open == std::string::npos) return false;
    parsed.sender = bytes.substr(10, open - 10);
    size_t close = bytes.find(')', open);
    if (close == std::string::npos) return false;
    parsed.recipients.clear();
    std::string list = bytes.substr(open + 1, close - open - 1);
    // An empty list gives no recipients; otherwise each comma ends one, so "a,,b" gives an empty
    // middle recipient.
    for (size_t pos = 0; pos <= list.size() && !list.empty();) {
        size_t comma = list.find(',', pos);
        parsed.recipients.push_back(
            list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    size_t at = close + 1;
    parsed.blocks.clear();
    for (size_t i = 0; withBlocks && i < parsed.recipients.size(); ++i) {
        size_t colon = bytes.find(':', at);
        // The length must be 1 to 5 decimal digits right before the colon, and find_first_not_of
        // confirms that nothing else lies between at and the colon.
        if (colon == std::string::npos || colon == at || colon - at > 5 ||
            bytes.find_first_not_of("0123456789", at) != colon)
            return false;
        size_t length = std::stoul(bytes.substr(at, colon - at));
        // A block longer than the bytes that remain fails the parse instead of being cut short.
        if (colon + 1 + length > bytes.size()) return false;
        parsed.blocks.push_back(bytes.substr(colon + 1, length));
        at = colon + 1 + length;
    }
    parsed.message = bytes.substr(at);
    return true;
}

CompanionServer::CompanionServer(std::string mailRoot, std::string domain)
    : mailRoot_(std::move(mailRoot)), domain_(std::move(domain)) {
    // Creates the forward directory, then opens or creates the two events: one to wake the daemon
    // and one it posts when forward mail is written.
    fs::create_directories(ForwardDirectory());
    (void)received_.OpenOrCreate(kEventReceived);
    (void)forwardMail_.OpenOrCreate(kEventForwardMail);
}

std::string CompanionServer::AccountDirectory(const std::string& account) const {
    // With an empty domain, accounts sit directly under the mail root.
    return domain_.empty() ? mailRoot_ + "/" + account : mailRoot_ + "/" + domain_ + "/" + account;
}

std::string CompanionServer::StoreMessage(const std::string& account, const std::string& content,
                                          bool post) {
    std::string dir = AccountDirectory(account);
    fs::create_directories(dir);
    char stem[16];
    // stored_ numbers the messages in storing order, giving stems such as S0000001.
    std::snprintf(stem, sizeof stem, "S%07d", ++stored_);
    std::string temporary = dir + "/" + stem + ".part";
    std::string path = dir + "/" + stem + ".MSG";
    // The message is written as ".part" and then renamed to ".MSG", so a reader listing .MSG files
    // never sees a half-written one.
    WriteFile(temporary, content);
    fs::rename(temporary, path);
    if (post) PostReceived();
    return path;
}

void CompanionServer::PostReceived() {
    received_.Post();
}

uint64_t CompanionServer::ForwardPulses() {
    // Waits up to 30 s for a running delivery queue first, so deliveries still in progress are
    // included.
    SettleDelivery();
    return forwardMail_.PostCount();
}

void CompanionServer::SettleDelivery() {
    constexpr int64_t kSettleMs = 30000;
    if (DeliveryQueueRunning()) (void)WaitForDeliveryQueue(kSettleMs);
}

std::vector<ForwardFile> CompanionServer::TakeForwardFiles() {
    SettleDelivery();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ForwardDirectory())) {
        std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".fwd") == 0) names.push_back(name);
    }
    // Names are sorted so the order of the result does not depend on the order of the directory
    // listing.
    std::sort(names.begin(), names.end());
    std::vector<ForwardFile> files;
    for (const std::string& name : names) {
        std::string path = ForwardDirectory() + "/" + name;
        ForwardFile parsed;
        parsed.name = name;
        // A file that does not parse is still returned and removed, marked by its sender, so it
        // shows in counts instead of staying behind.
        if (!ParseForwardFile(ReadFile(path), parsed)) parsed.sender = "<unparsable>";
        fs::remove(path);
        files.push_back(parsed);
        // taken_ keeps every file this server has taken.
        taken_.push_back(parsed);
    }
    return files;
}

std::vector<ForwardFile> CompanionServer::WaitForForwardFiles(size_t count,
                                                              std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<ForwardFile> got;
    // Each pass takes every file present, then waits up to 100 ms on the forward-mail event. At
    // the deadline the result may hold fewer than count files, and one pass may bring in more.
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (ForwardFile& f : TakeForwardFiles()) got.push_back(std::move(f));
        if (got.size() < count) (void)forwardMail_.Wait(100);
    }
    return got;
}

std::vector<std::string> CompanionServer::WaitingMessages(const std::string& account) const {
    std::vector<std::string> names;
    std::error_code ignored;
    // A missing account directory is ignored through the error code and gives an empty list.
    for (const auto& entry : fs::directory_iterator(AccountDirectory(account), ignored)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".MSG") == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vorna::test
