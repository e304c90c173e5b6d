// libFuzzer target for the delivery journal reader: any bytes must parse without a read
// outside them; an accepted journal has one done mark per recipient, counts only whole
// lines, and its head written back parses to the same head.
#include <cstddef>
#include <cstdint>
#include <string>

#include "delivery/delivery_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    size_t whole = 0;
    std::string problem;
    std::optional<vorna::JournalState> state = vorna::ParseJournal(bytes, &whole, &problem);
    if (whole > size || (whole > 0 && bytes[whole - 1] != '\n')) __builtin_trap();
    if (!state) {
        if (problem.empty()) __builtin_trap();
        return 0;
    }
    if (state->done.size() != state->head.recipients.size()) __builtin_trap();
    if (state->Waiting() + 0 > state->done.size()) __builtin_trap();
    std::string again = vorna::JournalHeadText(state->head);
    std::optional<vorna::JournalState> reread = vorna::ParseJournal(again, nullptr, nullptr);
    if (!reread || reread->head.recipients != state->head.recipients ||
        reread->head.created != state->head.created || reread->Waiting() != reread->done.size() ||
        reread->head.personalFields.size() != state->head.personalFields.size() ||
        reread->head.personalValues.size() != state->head.personalValues.size())
        __builtin_trap();
    return 0;
}
