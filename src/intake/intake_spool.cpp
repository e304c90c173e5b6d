// The intake spool; see intake_spool.h.
#include "intake/intake_spool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vorna {

namespace {

constexpr const char* kPartExtension = ".part";
constexpr size_t kNumberWidth = 20;  // names sort in the order they were fetched
constexpr int kNameTries = 100;

// The number of a name "00001765600000000042.MSG" or its ".part"; 0 for any other name.
uint64_t NumberOf(std::string_view name) {
    if (name.size() <= kNumberWidth || name[kNumberWidth] != '.') return 0;
    uint64_t number = 0;
    for (size_t i = 0; i < kNumberWidth; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = number * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return number;
}

}  // namespace

std::string IntakeDirectory(std::string_view account) {
    if (account.empty() || account == "." || account == "..") return std::string();
    for (unsigned char c : account) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return std::string();
    }
    return std::string(kIntakeRoot) + std::string(account) + "/";
}

IntakeSpool::IntakeSpool(std::string directory) : directory_(std::move(directory)) {}

bool IntakeSpool::Prepare(std::string& problem) {
    for (const std::string& folder : {std::string(kIntakeRoot), directory_}) {
        if (!MakePrivateDirectory(folder) || !DirectoryExists(folder)) {
            problem = "the folder " + folder + " cannot be made: " + LastSystemErrorText();
            return false;
        }
    }
    return true;
}

std::string IntakeSpool::NameFor(uint64_t number, std::string_view extension) const {
    char stem[32];
    std::snprintf(stem, sizeof stem, "%0*llu", static_cast<int>(kNumberWidth),
                  static_cast<unsigned long long>(number));
    return directory_ + stem + std::string(extension);
}

// Microseconds since 1970, and above every name in the folder: a name is never used twice,
// not even after a restart, so the record of taken messages can tell a message met again
// in its own file (taken, then a crash) from a second copy of it.
uint64_t IntakeSpool::TakeNumber() {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (next_ == 0) {
        uint64_t highest = 0;
        DirSearch search;
        for (bool more = search.First(directory_ + "*", false, false); more; more = search.Next())
            highest = std::max(highest, NumberOf(search.Entry().name));
        next_ = highest + 1;
    }
    next_ = std::max<uint64_t>(next_, static_cast<uint64_t>(std::max<int64_t>(micros.count(), 0)));
    return next_++;
}

FileHandle IntakeSpool::CreatePart(std::string& path) {
    for (int i = 0; i < kNameTries; ++i) {
        path = NameFor(TakeNumber(), kPartExtension);
        bool taken = false;
        FileHandle file = FileCreateNewChecked(path, taken);
        if (file || !taken) return file;  // the caller reads errno of a failure at once
    }
    path.clear();
    return FileHandle();
}

bool IntakeSpool::Commit(const std::string& partPath, std::string& problem) {
    for (int i = 0; i < kNameTries; ++i) {
        std::string target = NameFor(TakeNumber(), kSpooledExtension);
        if (FileExists(target)) continue;
        if (!FileMove(partPath, target)) {
            problem = "the message cannot be renamed to " + target + ": " + LastSystemErrorText();
            FileDelete(partPath);
            return false;
        }
        // The deletion on the server follows: the new name must survive a crash first.
        if (!SyncDirectory(directory_)) {
            problem = "the folder " + directory_ + " cannot be flushed: " + LastSystemErrorText();
            FileDelete(target);
            return false;
        }
        return true;
    }
    problem = "no free name in " + directory_;
    FileDelete(partPath);
    return false;
}

std::vector<std::string> IntakeSpool::Waiting(std::string& failure) const {
    std::vector<std::string> paths;
    DirSearch search;
    for (bool more = search.First(directory_ + "*" + kSpooledExtension, false, false); more;
         more = search.Next()) {
        if (search.Entry().isRegular && NumberOf(search.Entry().name) != 0)
            paths.push_back(directory_ + search.Entry().name);
    }
    failure = search.ErrorText();
    return paths;
}

size_t IntakeSpool::RemoveParts() {
    size_t removed = 0;
    DirSearch search;
    for (bool more = search.First(directory_ + "*" + kPartExtension, false, false); more;
         more = search.Next()) {
        if (NumberOf(search.Entry().name) == 0) continue;
        std::string path = directory_ + search.Entry().name;
        FileDelete(path);
        if (!FileExists(path)) ++removed;
    }
    return removed;
}

}  // namespace vorna
