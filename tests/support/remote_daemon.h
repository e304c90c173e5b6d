// The built daemon in remote mode: a private Dovecot with the list "open" and the
// administrator's account "lists", an aiosmtpd capture, and a text store in a temporary
// directory, started and stopped by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/config_store.h"
#include "support/dovecot_server.h"
#include "support/settings_support.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna::test {

class RemoteDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(DovecotServer::Installed()) << "scripts/setup.sh installs Dovecot";
        ASSERT_TRUE(pop_.AddUser("open", "list pw"));
        ASSERT_TRUE(pop_.AddUser("lists", "admin pw"));
        std::string error;
        ASSERT_TRUE(pop_.Start(&error)) << error;
        ASSERT_TRUE(smtp_.Start(CaptureOptions{}));
        events_ = dir_ / "events";
        store_ = ConfigCreate(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store_);
        ASSERT_TRUE(WriteRemoteModeKeys(store_, pop_.Port(), smtp_.Port()));
        // Dovecot folds user names to lower case by default: a lower-case account.
        ASSERT_TRUE(ConfigWriteString(store_, "$SYS", "AdminName", "lists"));
        ASSERT_TRUE(ConfigWriteString(store_, "$SYS", "AdminPassword", "admin pw"));
        ASSERT_TRUE(ConfigWriteString(store_, "open", "Password", "list pw"));
    }

    // Closes the store and starts the daemon on it.
    void StartDaemon() {
        ASSERT_TRUE(ConfigClose(store_));
        ASSERT_TRUE(daemon_.Start({BuiltProgram("vorna"), "T"}, dir_.Path(),
                                  {{"VORNA_EVENTS", events_}}, dir_ / "daemon.out"));
    }
    void StopDaemon() {
        EXPECT_EQ(
            RunProgram({BuiltProgram("vornactl"), "post", "shutdown"}, {{"VORNA_EVENTS", events_}}),
            std::optional<int>(0));
        EXPECT_EQ(daemon_.WaitForExit(std::chrono::seconds(15)), std::optional<int>(0));
    }
    bool PostReceived() {
        return RunProgram({BuiltProgram("vornactl"), "post", "received"},
                          {{"VORNA_EVENTS", events_}}) == std::optional<int>(0);
    }
    // Waits up to 20 seconds until the capture holds that many messages.
    bool WaitForMessages(size_t count) {
        for (int i = 0; i < 400 && smtp_.Messages().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return smtp_.Messages().size() >= count;
    }
    std::string Output() { return ReadFile(dir_ / "daemon.out"); }

    TempDir dir_;
    DovecotServer pop_;
    SmtpCaptureServer smtp_;
    ConfigHandle store_;
    std::string events_;
    ChildProcess daemon_;
};

}  // namespace vorna::test
