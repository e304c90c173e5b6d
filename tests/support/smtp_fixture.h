// The common ground of the SMTP client tests: the English texts, a log file whose lines
// can be read back, a message file, capturing servers started per test, and client
// settings for the plain dialogue with short time-outs.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "support/loopback_peer.h"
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
    // A private dnsmasq on a free port of 127.0.0.1 with the given records ("--mx-host=...",
    // "--host-record=..."), answering only for them; the settings ask it, and it answers
    // before this returns.
    ::testing::AssertionResult StartNameServer(ChildProcess& dnsmasq,
                                               const std::vector<std::string>& records,
                                               const std::string& probeName,
                                               SmtpClientSettings& settings) {
        uint16_t port = FreeLoopbackPort();  // dnsmasq takes it for UDP and TCP
        std::vector<std::string> argv{"/usr/sbin/dnsmasq",
                                      "--keep-in-foreground",
                                      "--conf-file=/dev/null",
                                      "--port=" + std::to_string(port),
                                      "--listen-address=127.0.0.1",
                                      "--bind-interfaces",
                                      "--no-resolv",
                                      "--no-hosts",
                                      "--pid-file=",
                                      "--user=" + std::string(getpwuid(geteuid())->pw_name)};
        argv.insert(argv.end(), records.begin(), records.end());
        if (!dnsmasq.Start(argv, dir_.Path(), {}, dir_ / "dnsmasq.out"))
            return ::testing::AssertionFailure() << "dnsmasq does not start";
        settings.resolver.nameServer = "127.0.0.1";
        settings.resolver.port = port;
        settings.resolver.timeoutSeconds = 1;
        Resolver probe(settings.resolver);
        bool temporary = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (probe.HostAddresses(probeName, temporary).empty()) {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure()
                       << "dnsmasq does not answer: " << ReadFile(dir_ / "dnsmasq.out");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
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
