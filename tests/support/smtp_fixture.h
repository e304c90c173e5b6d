// The common ground of the SMTP client tests: the English texts, a log file whose lines
// can be read back, a message file, capturing servers started per test, and client
// settings for the plain dialogue with short time-outs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "support/loopback_peer.h"
#include "support/name_server.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"
#include "text/language.h"
#include "transport/smtp_session.h"

namespace vorna::test {

inline constexpr const char* kSmtpTestMessage = "Subject: hello\r\n\r\nA short post.\r\n";

class SmtpFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        SetLanguageDirectory(std::string(VORNA_SOURCE_DIR) + "/data");
        english_ = OpenLanguage(kLanguageStem, "en");
        ASSERT_TRUE(english_);
        logContext_ = LogContextCreate();
        SetLogTargets(logContext_.get(), dir_ / "VORNA.LOG", 1);
        message_ = dir_ / "post.msg";
        WriteFile(message_, kSmtpTestMessage);
    }
    void TearDown() override {
        SetLogTargets(logContext_.get(), "", 0);
        LogContextClose(logContext_);
        SetLanguageDirectory("");
    }

    SmtpCaptureServer& StartServer(const CaptureOptions& options) {
        servers_.push_back(std::make_unique<SmtpCaptureServer>());
        bool started = servers_.back()->Start(options);
        EXPECT_TRUE(started) << servers_.back()->Output();
        return *servers_.back();
    }

    SmtpClientSettings ClientSettings(const std::string& server, uint32_t port, int logDetail = 1) {
        SmtpClientSettings settings;
        settings.domain = "vorna.test";
        settings.server = server;
        settings.port = port;
        settings.language = english_;
        settings.logDetail = logDetail;
        settings.identity = LogIdentityCreate(logContext_.get(), "SmtpTest");
        settings.greetingTimeoutSeconds = 2;
        settings.replyTimeoutSeconds = 5;
        settings.popTimeoutSeconds = 2;
        settings.tls.mode = TlsMode::kOff;  // the plain dialogue; TLS has tests of its own
        return settings;
    }

    // The texts of the log lines so far, without date, time and identity.
    std::vector<std::string> LogTexts() {
        FlushLogFiles();
        std::vector<std::string> texts;
        std::string content = ReadFile(dir_ / "VORNA.LOG");
        size_t start = 0;
        for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = content.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t at = line.find("SmtpTest  ");
            if (at != std::string::npos) texts.push_back(line.substr(at + 10));
        }
        return texts;
    }
    bool Logged(const std::string& text) {
        for (const std::string& line : LogTexts()) {
            if (line == text) return true;
        }
        return false;
    }
    bool LogContains(const std::string& piece) {
        for (const std::string& line : LogTexts()) {
            if (line.find(piece) != std::string::npos) return true;
        }
        return false;
    }
    // A private dnsmasq (name_server.h) with the given records ("--mx-host=...",
    // "--host-record=..."); the settings ask it, and it answers before this returns.
    ::testing::AssertionResult StartNameServer(PrivateNameServer& dnsmasq,
                                               const std::vector<std::string>& records,
                                               const std::string& probeName,
                                               SmtpClientSettings& settings) {
        std::string failure;
        if (!dnsmasq.Start(dir_.Path(), records, probeName, &failure))
            return ::testing::AssertionFailure() << failure;
        settings.resolver = dnsmasq.Options();
        return ::testing::AssertionSuccess();
    }

    int LogCount(const std::string& piece) {
        int count = 0;
        for (const std::string& line : LogTexts()) {
            if (line.find(piece) != std::string::npos) ++count;
        }
        return count;
    }

    TempDir dir_;
    LanguageHandle english_;
    LogContextPtr logContext_;
    std::string message_;
    std::vector<std::unique_ptr<SmtpCaptureServer>> servers_;
};

}  // namespace vorna::test
