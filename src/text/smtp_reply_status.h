// The enhanced status code (RFC 3463) an SMTP reply carries, for reports made from replies.
#pragma once

#include <string>
#include <string_view>

namespace vorna {

// "550 5.1.1 <x>: ..." gives "5.1.1"; a reply without one gives its class with zeros
// ("550 no" gives "5.0.0", "451 later" gives "4.0.0"); empty when it is no SMTP reply.
std::string EnhancedStatusOfReply(std::string_view reply);

}  // namespace vorna
