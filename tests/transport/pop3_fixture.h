// What the POP3 client tests share: a log written to a file of a private directory, the
// English texts, a work directory for fetched messages, and client settings around them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/loopback_peer.h"
#include "support/test_support.h"
#include "text/language.h"
#include "transport/pop3_client.h"

namespace vorna::test {

class Pop3Fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        SetLanguageDirectory(std::string(VORNA_SOURCE_DIR) + "/data");
        std::filesystem::create_directories(WorkDirectory());
        SetLogTargets(context_.get(), dir_ / "VORNA.LOG", 1);
    }
    void TearDown() override { LogContextClose(context_); }

    std::string WorkDirectory() const { return dir_ / "work"; }
    std::string LogText() {
        FlushLogFiles();
        return ReadFile(dir_ / "VORNA.LOG");
    }
    // Files left in the work directory.
    std::vector<std::string> WorkFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(WorkDirectory()))
            names.push_back(entry.path().filename().string());
        return names;
    }
    POPClientSettings Settings(uint16_t port, std::string server = "[127.0.0.1]") {
        POPClientSettings settings;
        POPServerCheck check =
            SetPOPServer(settings.server, server, port, OpenLanguage(kLanguageStem, "EN"));
        EXPECT_TRUE(check.usable);
        settings.directory = WorkDirectory();
        settings.identity = LogIdentityCreate(context_.get(), "poptest ");
        settings.timeoutSeconds = 5;
        settings.tls.mode = TlsMode::kOff;  // the plain dialogue; TLS has tests of its own
        return settings;
    }

    TempDir dir_;
    LogContextPtr context_ = LogContextCreate();
};

}  // namespace vorna::test
