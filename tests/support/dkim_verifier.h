// Two independent DKIM verifiers (dkimpy and OpenDKIM) run on messages in a network and
// mount namespace of their own, against public keys a private dnsmasq serves there
// (tests/support/dkim_verify.py).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorna::test {

struct SignatureVerdict {
    std::string domain;
    std::string selector;
    std::string algorithm;
    bool dkimpy = false;
    bool opendkim = false;
    std::string line;  // the verifier's line, for messages
};

class DkimVerifier {
  public:
    // Empty when namespaces can be made here; else why not (the caller skips).
    static std::string Unavailable();

    // records: the TXT records by name. Verifies each message (by a name of the caller's)
    // and gives the verdicts of its signatures in order; output has the verifier's text.
    std::map<std::string, std::vector<SignatureVerdict>> Verify(
        const std::string& workDirectory, const std::map<std::string, std::string>& records,
        const std::map<std::string, std::string>& messages, std::string& output);

    // Runs the program in the namespace, with the name server answering for the records;
    // its exit code, its output in output.
    std::optional<int> Run(const std::string& workDirectory,
                           const std::map<std::string, std::string>& records,
                           const std::vector<std::string>& argv, std::string& output,
                           const std::string& workingDirectory = "");
};

}  // namespace vorna::test
