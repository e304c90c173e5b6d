// What the delivery queue holds, for the operator: "vornactl queue" and the queue line of
// "vornactl status". Reads the journals only; the daemon may work on them meanwhile.
#pragma once

#include <ostream>

namespace vorna {

// Every message in progress: its list, sender, recipients done and waiting, tries, the
// next try and the last error. Exit code 0.
int RunQueueReport(std::ostream& out);
// One line: how many messages are in progress and how many recipients wait.
void WriteQueueSummary(std::ostream& out);

}  // namespace vorna
