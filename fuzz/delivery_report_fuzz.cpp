// libFuzzer target for the delivery report reader: any bytes are read without fault, and
// every recipient it gives has an address and a status that is a code or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/delivery_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    vorna::DeliveryReport report = vorna::ReadDeliveryReport(message);
    for (const vorna::RecipientOutcome& r : report.recipients) {
        if (r.recipient.empty()) std::abort();
        if (!r.status.empty() && r.status.find_first_not_of("0123456789.") != std::string::npos)
            std::abort();
    }
    return 0;
}
