// The originals of archived posts; see original_store.h. Numbers are dense from 1 within a
// month, so the highest is found by a few probes rather than by reading the folder; a
// rename that never replaces settles a race with another writer (vornactl archive import)
// by taking the next number.
#include "archives/original_store.h"

#include <cstdio>
#include <vector>

#include "delivery/unique_names.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace vorna {

namespace {

constexpr int kCreateTries = 100;
constexpr int kNumberTries = 1000;

bool EnsureDirectory(const std::string& path) {
    return DirectoryExists(path) || (MakePrivateDirectory(path) && DirectoryExists(path));
}

bool NumberTaken(const std::string& monthDirectory, uint32_t number) {
    return number != 0 && FileExistsExact(OriginalPathIn(monthDirectory, number));
}

// The highest number kept when the numbers run from 1 without a gap: doubling to pass the
// end, then halving back to it.
uint32_t HighestNumber(const std::string& monthDirectory) {
    uint32_t low = 0;  // taken (0 stands for "none")
    uint32_t high = 1;
    while (NumberTaken(monthDirectory, high)) {
        low = high;
        if (high > (UINT32_MAX >> 1)) return high;
        high <<= 1;
    }
    while (high - low > 1) {
        uint32_t middle = low + (high - low) / 2;
        (NumberTaken(monthDirectory, middle) ? low : high) = middle;
    }
    return low;
}

FileHandle CreateTemporary(const std::string& directory, std::string& path) {
    for (int i = 0; i < kCreateTries; ++i) {
        path = directory + "/." + NextUniqueStem() + ".tmp";
        bool taken = false;
        FileHandle file = FileCreateNewExact(path, taken);
        if (file || !taken) return file;
    }
    return {};
}

}  // namespace

std::string OriginalsDirectory(std::string_view archiveRoot, std::string_view listName) {
    return std::string(archiveRoot) + "/" + std::string(listName) + "/" + kOriginalsFolderName;
}

std::string OriginalsMonth(int64_t when) {
    DateTime local = LocalDateTime(static_cast<std::time_t>(when));
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u", local.year % 10000, local.month);
    return text;
}

std::string OriginalPathIn(std::string_view monthDirectory, uint32_t number) {
    char name[16];
    std::snprintf(name, sizeof name, "%06u", number);
    return std::string(monthDirectory) + "/" + name + kOriginalExtension;
}

bool StoreOriginal(std::string_view archiveRoot, std::string_view listName,
                   const std::string& month, std::string_view content, bool flush, uint32_t& number,
                   std::string& problem) {
    std::string root(archiveRoot);
    std::string listDirectory = root + "/" + std::string(listName);
    std::string originals = OriginalsDirectory(archiveRoot, listName);
    std::string monthDirectory = originals + "/" + month;
    // A folder made here is flushed into its parent with the first original in it.
    std::vector<std::string> made;
    std::string parent = DirectoryName(root);
    if (parent.empty()) parent = ".";
    for (const std::string& folder : {root, listDirectory, originals, monthDirectory}) {
        bool existed = DirectoryExists(folder);
        if (!existed && !EnsureDirectory(folder)) {
            problem = "the folder " + folder + " cannot be made";
            return false;
        }
        if (!existed) made.push_back(parent);
        parent = folder;
    }
    std::string temporary;
    FileHandle out = CreateTemporary(monthDirectory, temporary);
    if (!out) {
        problem =
            "no file can be created in " + monthDirectory + " (" + LastSystemErrorText() + ")";
        return false;
    }
    bool written = out.WriteBlock(content.data(), content.size()) && (!flush || out.Sync());
    std::string why = out.LastErrorText();
    if (!out.CloseChecked() || !written) {
        FileDelete(temporary);
        problem =
            "the copy could not be written (" + (why.empty() ? out.LastErrorText() : why) + ")";
        return false;
    }
    number = HighestNumber(monthDirectory) + 1;
    for (int tries = 0;; ++tries, ++number) {
        std::string target = OriginalPathIn(monthDirectory, number);
        if (FileMoveExact(temporary, target)) break;
        // Taken by another writer meanwhile: the next number. Anything else is a failure.
        if (tries + 1 >= kNumberTries || !FileExistsExact(target)) {
            problem = "the copy could not be named " + target;
            FileDelete(temporary);
            return false;
        }
    }
    made.push_back(monthDirectory);
    for (const std::string& folder : made) {
        if (flush && !SyncDirectory(folder)) {
            problem = "the folder " + folder + " could not be flushed to the disk";
            return false;
        }
    }
    return true;
}

bool KeepOriginal(std::string_view archiveRoot, std::string_view listName,
                  std::string_view messagePath, int64_t when, const LogIdentity& identity) {
    std::string content;
    std::string problem;
    uint32_t number = 0;
    if (!ReadWholeFile(messagePath, content)) {
        problem = "the message " + std::string(messagePath) + " cannot be read";
    } else if (StoreOriginal(archiveRoot, listName, OriginalsMonth(when), content, true, number,
                             problem)) {
        return true;
    }
    LogLine(identity,
            "ERROR: The original of a message was not kept for the web archive: " + problem);
    return false;
}

}  // namespace vorna
