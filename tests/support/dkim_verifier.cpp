// The DKIM verifiers of the tests; see dkim_verifier.h.
#include "support/dkim_verifier.h"

#include <sstream>

#include "support/test_support.h"

namespace vorna::test {

namespace {

// Tries two unshare prefixes in turn: the first makes the network and mount namespaces directly,
// and the second adds "-r" for a user namespace of its own. A prefix is kept only if a probe shell
// inside it can bring loopback up and make a bind mount. The lambda fills a function-local static,
// so the probing runs once per process. An empty vector means neither prefix worked.
const std::vector<std::string>& NamespacePrefix() {
    // As root the namespaces come at once; otherwise through a user namespace of its own.
    static const std::vector<std::string> prefix = [] {
        for (std::vector<std::string> p :
             {std::vector<std::string>{"/usr/bin/unshare", "-n", "-m"},
              std::vector<std::string>{"/usr/bin/unshare", "-r", "-n", "-m"}}) {
            // The shell command goes on a copy, so the prefix that is returned holds only the
            // unshare part.
            std::vector<std::string> probe = p;
            probe.insert(
                probe.end(),
                {"/bin/sh", "-c",
                 "/usr/sbin/ip link set lo up && /usr/bin/mount --bind /dev/null /dev/null"});
            // Only exit code 0 accepts a prefix. Any other result, including no code at all, moves
            // on to the next candidate.
            if (RunProgram(probe, {}) == std::optional<int>(0)) return p;
        }
        return std::vector<std::string>();
    }();
    return prefix;
}

}  // namespace

// The checks run in a fixed order: namespaces, then the Python modules, then the opendkim program.
// The first that fails gives the reason, and an empty string means all three are present.
std::string DkimVerifier::Unavailable() {
    if (NamespacePrefix().empty())
        return "no network and mount namespace can be made here (unshare -n -m)";
    if (RunProgram({"/usr/bin/python3", "-c", "import dkim, nacl"}, {}) != std::optional<int>(0))
        return "dkimpy with PyNaCl is not installed (scripts/setup.sh)";
    if (!Exists("/usr/sbin/opendkim")) return "opendkim is not installed (scripts/setup.sh)";
    return {};
}

namespace {

// Writes one "name text" line per record, in the map's key order, to dkim-records in the work
// directory, replacing that file on each call. It then builds the namespace prefix, python3, the
// script and the record file; callers append their own arguments after these.
std::vector<std::string> ScriptWithRecords(const std::string& workDirectory,
                                           const std::map<std::string, std::string>& records) {
    std::string recordLines;
    for (const auto& [name, text] : records) recordLines += name + " " + text + "\n";
    std::string recordFile = workDirectory + "/dkim-records";
    WriteFile(recordFile, recordLines);
    std::vector<std::string> argv = NamespacePrefix();
    argv.push_back("/usr/bin/python3");
    argv.push_back(std::string(VORNA_SOURCE_DIR) + "/tests/support/dkim_verify.py");
    argv.push_back(recordFile);
    return argv;
}

}  // namespace

// "--run" tells the script to run the command that follows. output is cleared first, so it holds
// only this run's text, and the run is given 60 seconds.
std::optional<int> DkimVerifier::Run(const std::string& workDirectory,
                                     const std::map<std::string, std::string>& records,
                                     const std::vector<std::string>& command, std::string& output,
                                     const std::string& workingDirectory) {
    std::vector<std::string> argv = ScriptWithRecords(workDirectory, records);
    argv.push_back("--run");
    argv.insert(argv.end(), command.begin(), command.end());
    output.clear();
    return RunProgram(argv, {}, std::chrono::seconds(60), &output, workingDirectory);
}

// The exit code is ignored: verdicts come only from parsing output. A line counts only if its
// first word is one of the files written here and its second word is not "signatures". For
// example, "/w/verify-a.eml 0 example.org s1 rsa-sha256 dkimpy=ok opendkim=fail" adds to "a" a
// verdict with dkimpy true and opendkim false. A message with no such line gets no map entry.
std::map<std::string, std::vector<SignatureVerdict>> DkimVerifier::Verify(
    const std::string& workDirectory, const std::map<std::string, std::string>& records,
    const std::map<std::string, std::string>& messages, std::string& output) {
    std::vector<std::string> argv = ScriptWithRecords(workDirectory, records);
    std::map<std::string, std::string> fileToName;
    for (const auto& [name, message] : messages) {
        // Map keys are unique, so each message gets its own file, and the path leads back to the
        // caller's name.
        std::string file = workDirectory + "/verify-" + name + ".eml";
        WriteFile(file, message);
        fileToName[file] = name;
        argv.push_back(file);
    }
    output.clear();
    (void)RunProgram(argv, {}, std::chrono::seconds(120), &output);
    std::map<std::string, std::vector<SignatureVerdict>> verdicts;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string file, index;
        words >> file >> index;
        auto named = fileToName.find(file);
        if (named == fileToName.end() || index == "signatures") continue;
        SignatureVerdict v;
        std::string py, od;
        words >> v.domain >> v.selector >> v.algorithm >> py >> od;
        // Anything but exactly "dkimpy=ok", including a missing word, counts as a failure; the
        // same holds for opendkim.
        v.dkimpy = py == "dkimpy=ok";
        v.opendkim = od == "opendkim=ok";
        v.line = line;
        verdicts[named->second].push_back(v);
    }
    return verdicts;
}

}  // namespace vorna::test
