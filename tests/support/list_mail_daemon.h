// The fixture of the list-mail process tests: a text store in local mode with the
// companion mail server stand-in, the built daemon started on it and stopped in order.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_store.h"
#include "lists/member_store.h"
#include "lists/members.h"
#include "support/companion_server.h"
#include "support/test_support.h"

namespace vorna::test {

// The fake-clock library, or null when it is not installed.
inline const char* FakeTimeLibrary() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/faketime/libfaketime.so.1"})
        if (access(path, R_OK) == 0) return path;
    return nullptr;
}

// The environment that starts a program with its wall clock at the FAKETIME value ("+3d",
// "@2027-01-01 12:00:00"); the steady clock stays true.
inline std::map<std::string, std::string> FakeClockEnvironment(const std::string& when) {
    // A sanitizer build wants its runtime first; libfaketime comes first here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
        "verify_asan_link_order=0";
    return {{"LD_PRELOAD", FakeTimeLibrary()},
            {"FAKETIME", when},
            {"DONT_FAKE_MONOTONIC", "1"},
            {"ASAN_OPTIONS", asanOptions}};
}

class ListMailDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        events_ = dir_ / "events";
        setenv("VORNA_EVENTS", events_.c_str(), 1);
        server_ = std::make_unique<CompanionServer>(dir_ / "MailRoot");
        store_ = ConfigCreate(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store_);
        Text("$SYS", "MailRoot", dir_ / "MailRoot/");
        Flag("$SYS", "LocalPilcor", true);
        Text("$SYS", "MailDomain", "example.org");
        ASSERT_TRUE(ConfigWriteVar(store_, "$SYS", "TransLevel", uint8_t{3}));
        ASSERT_TRUE(ConfigWriteVar(store_, "$SYS", "AdminCheckInterval", uint32_t{3600}));
    }
    void TearDown() override { unsetenv("VORNA_EVENTS"); }

    void Text(const std::string& app, const std::string& key, const std::string& value) {
        ASSERT_TRUE(ConfigWriteString(store_, app, key, value));
    }
    void Flag(const std::string& app, const std::string& key, bool value) {
        ASSERT_TRUE(ConfigWriteVar(store_, app, key, value));
    }
    // The member set under the key (the list's "Members" or "Owners").
    void Members(const std::string& list, const std::string& key,
                 const std::vector<std::pair<std::string, MemberFlags>>& entries) {
        MemberSet set;
        for (const auto& [address, flags] : entries) set.AddMember(address, flags);
        ASSERT_TRUE(StoreMemberSet(store_, list, key, set));
    }

    void StartDaemon() {
        ASSERT_TRUE(ConfigClose(store_));
        ASSERT_TRUE(daemon_.Start({BuiltProgram("vorna"), "T"}, dir_.Path(),
                                  {{"VORNA_EVENTS", events_}}, dir_ / "daemon.out"));
        ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "Vorna has started")) << Output();
    }
    void StopDaemon() {
        auto code =
            RunProgram({BuiltProgram("vornactl"), "post", "shutdown"}, {{"VORNA_EVENTS", events_}});
        EXPECT_EQ(code, std::optional<int>(0));
        EXPECT_EQ(daemon_.WaitForExit(std::chrono::seconds(15)), std::optional<int>(0)) << Output();
    }
    std::string Output() { return ReadFile(dir_ / "daemon.out"); }

    static std::string Post(const std::string& from, const std::string& to,
                            const std::string& subject, const std::string& extraHeaders = "",
                            const std::string& body = "Hello all.\r\n") {
        std::string m;
        if (!from.empty()) m += "From: " + from + "\r\n";
        m += "To: " + to + "\r\nSubject: " + subject + "\r\n" + extraHeaders + "\r\n" + body;
        return m;
    }

    // The forward files whose message went to the given list (its To: line).
    static std::vector<ForwardFile> For(const std::vector<ForwardFile>& all,
                                        const std::string& listAddress) {
        std::vector<ForwardFile> out;
        for (const ForwardFile& f : all) {
            // "\r": a copied header line keeps its end, CR LF or a bare CR.
            if (f.message.find("To: " + listAddress + "\r") != std::string::npos) out.push_back(f);
        }
        return out;
    }

    TempDir dir_;
    std::string events_;
    std::unique_ptr<CompanionServer> server_;
    ConfigHandle store_;
    ChildProcess daemon_;
};

}  // namespace vorna::test
