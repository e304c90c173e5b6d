// How many confirmation requests each address was mailed in the last day, across every
// list: one file in the data directory, so that neither a restart nor a request on many
// lists gives anybody more requests than the daily allowance.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorna {

// A day, in seconds: the window the allowance counts over.
inline constexpr int64_t kConfirmationBudgetWindow = 24 * 3600;
// Addresses the file keeps; when it holds this many, an address not in it gets nothing.
inline constexpr size_t kConfirmationBudgetAddressLimit = 100000;

enum class BudgetOutcome : uint8_t {
    kTaken,        // one request may be mailed; it is counted already
    kSpent,        // the address had its allowance; the refusal was logged today already
    kSpentFirst,   // the same, and this is the day's first refusal: the caller logs it
    kFull,         // the file holds kConfirmationBudgetAddressLimit other addresses
    kStoreFailed,  // the count could not be read or saved, so nothing may be mailed
};

class ConfirmationBudget {
  public:
    // fileName: the file that keeps the counts.
    explicit ConfirmationBudget(std::string fileName);
    ~ConfirmationBudget();
    ConfirmationBudget(const ConfirmationBudget&) = delete;
    ConfirmationBudget& operator=(const ConfirmationBudget&) = delete;

    // Counts one request to the address at now (seconds since 1970) unless perDay were
    // mailed to it within the window before; saved before it returns kTaken, so a request
    // mailed just before a crash still counts.
    BudgetOutcome Take(std::string_view address, int64_t now, uint32_t perDay);

    const std::string& FileName() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vorna
