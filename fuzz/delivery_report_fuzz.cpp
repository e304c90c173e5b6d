// libFuzzer target for the delivery report reader: any bytes are read without fault, and
// every recipient it gives has an address without control bytes, a status that is a code
// or nothing, a host name of host characters and a diagnostic without control bytes; a
// report names at most 1000 recipients.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/delivery_report.h"

namespace {

bool HasControlBytes(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    vorna::DeliveryReport report = vorna::ReadDeliveryReport(message);
    if (report.recipients.size() > 1000) std::abort();
    for (const vorna::RecipientOutcome& r : report.recipients) {
        if (r.recipient.empty() || HasControlBytes(r.recipient)) std::abort();
        if (!r.status.empty() && r.status.find_first_not_of("0123456789.") != std::string::npos)
            std::abort();
        if (r.remoteMta.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789.-_:") != std::string::npos)
            std::abort();
        if (HasControlBytes(r.diagnostic)) std::abort();
    }
    return 0;
}
