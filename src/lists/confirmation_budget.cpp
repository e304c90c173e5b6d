// The daily allowance of confirmation requests; see confirmation_budget.h. The file is
// "address told sent..." a line (times in seconds since 1970; told is when the last refusal
// was logged, 0 for never), rewritten crash-safely at every change. Only times within a
// day either way of now count, so a clock set back can neither open nor close the window
// for long.
#include "lists/confirmation_budget.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/conversions.h"
#include "platform/files.h"
#include "platform/tasks.h"
#include "text/address_check.h"

namespace vorna {

namespace {

constexpr size_t kBudgetLineLimit = 4096;
constexpr size_t kBudgetFileByteLimit = 16 * 1024 * 1024;

struct Entry {
    int64_t told = 0;
    std::vector<int64_t> sent;
};

bool Recent(int64_t when, int64_t now) {
    return when > now - kConfirmationBudgetWindow && when < now + kConfirmationBudgetWindow;
}

bool ParseTime(std::string_view text, int64_t& value) {
    if (text.empty() || text.size() > 12) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// One line into the map (keeping only what still counts); false when it is no entry.
bool ParseLine(std::string_view line, int64_t now, std::map<std::string, Entry>& entries) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        size_t blank = line.find(' ');
        fields.push_back(line.substr(0, blank));
        line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    }
    if (fields.size() < 2 || !IsAcceptableAddress(fields[0])) return false;
    Entry entry;
    if (!ParseTime(fields[1], entry.told)) return false;
    for (size_t i = 2; i < fields.size(); ++i) {
        int64_t when = 0;
        if (!ParseTime(fields[i], when)) return false;
        if (Recent(when, now)) entry.sent.push_back(when);
    }
    if (!Recent(entry.told, now)) entry.told = 0;
    if (!entry.sent.empty() || entry.told != 0) entries[ToLowerAscii(fields[0])] = entry;
    return true;
}

}  // namespace

struct ConfirmationBudget::State {
    Lock lock;  // one writer of the file at a time
    std::string fileName;

    // False when the file exists but cannot be read whole.
    bool Load(int64_t now, std::map<std::string, Entry>& entries) {
        if (!FileExists(fileName)) return true;
        FileHandle file = FileOpenExisting(fileName, false);
        if (!file) return false;
        std::string line;
        size_t bytes = 0;
        while (bytes < kBudgetFileByteLimit && file.ReadLine(line, kBudgetLineLimit)) {
            bytes += line.size() + 1;
            if (line.empty() || line[0] == '#') continue;
            (void)ParseLine(line, now, entries);  // a damaged line counts for nobody
        }
        return !file.ReadFailed();
    }

    bool Save(const std::map<std::string, Entry>& entries) {
        std::string content = "# Confirmation requests mailed to each address in the last day\n";
        for (const auto& [address, entry] : entries) {
            content += address + " ";
            AppendDecimal(static_cast<uint64_t>(entry.told), content);
            for (int64_t when : entry.sent) {
                content += " ";
                AppendDecimal(static_cast<uint64_t>(when), content);
            }
            content += "\n";
        }
        std::string temp = fileName + ".tmp";
        FileDelete(temp);  // left by an interrupted save
        bool ok = false;
        {
            FileHandle file = FileCreateNew(temp);
            ok = file && file.WriteString(content) && file.Sync();
        }
        if (ok) ok = FileReplace(temp, fileName);
        if (!ok) FileDelete(temp);
        return ok;
    }
};

ConfirmationBudget::ConfirmationBudget(std::string fileName) : state_(std::make_unique<State>()) {
    state_->fileName = std::move(fileName);
}

ConfirmationBudget::~ConfirmationBudget() = default;

const std::string& ConfirmationBudget::FileName() const {
    return state_->fileName;
}

BudgetOutcome ConfirmationBudget::Take(std::string_view address, int64_t now, uint32_t perDay) {
    LockHolder hold(state_->lock);
    std::map<std::string, Entry> entries;
    if (!state_->Load(now, entries)) return BudgetOutcome::kStoreFailed;
    std::string key = ToLowerAscii(address);
    auto found = entries.find(key);
    if (found == entries.end() && entries.size() >= kConfirmationBudgetAddressLimit)
        return BudgetOutcome::kFull;
    Entry& entry = entries[key];
    if (entry.sent.size() >= perDay) {
        if (entry.told != 0) return BudgetOutcome::kSpent;
        entry.told = now;
        // The refusal is logged once a day even when the mark cannot be kept.
        (void)state_->Save(entries);
        return BudgetOutcome::kSpentFirst;
    }
    entry.sent.push_back(now);
    return state_->Save(entries) ? BudgetOutcome::kTaken : BudgetOutcome::kStoreFailed;
}

}  // namespace vorna
