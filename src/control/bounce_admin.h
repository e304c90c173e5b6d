// vornactl's bounce commands: what one delivery report says, and a list's bounce records.
#pragma once

#include <ostream>
#include <string>

namespace vorna {

// vornactl bounces --explain FILE: the kind of message, then per recipient its address,
// action, status, class and the remote MTA ("-" for what the report does not say).
int ExplainReport(const std::string& path, std::ostream& out, std::ostream& err);

// vornactl bounces LIST: a line per member with a record (state, failures that count,
// posts, the last failure), then a line per incident. directory: where the daemon keeps
// the list's records (the configuration's directory), with its separator or empty.
int ShowBounces(const std::string& directory, const std::string& listName, std::ostream& out,
                std::ostream& err);

}  // namespace vorna
