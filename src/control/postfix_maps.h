// vornactl postfix-maps: the Postfix lookup table of every address a store in local mode
// answers at (each list, its bounce address LIST-bounces, the administrator's account),
// each with the pipe transport that hands it to "vorna-companion deliver". The one table
// serves as transport_maps and as relay_recipient_maps, so Postfix refuses every other
// address of the list domain in the SMTP dialogue instead of bouncing it later.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// The addresses in the domain that mail is taken for: per list (in the given order) its
// own and its bounce address, then the administrator's. Names the daemon refuses are left
// out; an address comes once (case ignored). LIST-bounces+TOKEN is not listed: Postfix's
// recipient_delimiter "+" finds LIST-bounces for it.
std::vector<std::string> AnsweredAddresses(std::string_view domain, std::string_view adminName,
                                           const std::vector<std::string>& lists);

// vornactl postfix-maps [--transport NAME] [--config FILE]: the table on out, ready for
// postmap. Exit codes: 0 printed, 1 the store cannot be used for it (said on err), 2 wrong
// use.
int RunPostfixMaps(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage line.
const char* PostfixMapsUsage();

}  // namespace vorna
