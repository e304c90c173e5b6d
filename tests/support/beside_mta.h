// The fixture of the tests beside an MTA: the list "friends" with three members in local
// mode, vorna started on it, and vorna-companion run sending to a given relay port.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/list_mail_daemon.h"

namespace vorna::test {

class BesideMta : public ListMailDaemon {
  protected:
    static constexpr const char* kMembers[] = {"alice@example.org", "bob@example.org",
                                               "carol@example.org"};

    // program: the vorna-companion to run (a copy where another user must reach it);
    // members: the list's members, kMembers when empty.
    void StartListAndCompanion(uint16_t relayPort, const std::string& program,
                               std::vector<std::string> members = {}) {
        Text("$SYS", "CompanionRelay", "[127.0.0.1]:" + std::to_string(relayPort));
        if (members.empty()) members.assign(std::begin(kMembers), std::end(kMembers));
        std::vector<std::pair<std::string, MemberFlags>> entries;
        for (const std::string& m : members) entries.emplace_back(m, kOrdinaryMember);
        Members("friends", "Members", entries);
        StartDaemon();
        ASSERT_TRUE(run_.Start({program, "-C", dir_.Path(), "-T", "run"}, dir_.Path(),
                               {{"VORNA_EVENTS", events_}}, dir_ / "companion.out"));
        ASSERT_TRUE(WaitForText(dir_ / "companion.out", "Sending forward files"));
    }
    std::string CompanionOutput() { return ReadFile(dir_ / "companion.out"); }

    ChildProcess run_;
};

}  // namespace vorna::test
