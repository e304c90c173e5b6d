// libFuzzer target for the SMTP client's side of the dialogue: the input is everything a
// server says (greeting, EHLO lines, AUTH challenges, replies), arriving in pieces of
// fuzzed sizes, for one batch with SMTP AUTH or POP-before-SMTP as the first byte picks.
// The client must end, write only whole CR LF lines, never report more recipients than
// it offered, and never report a delivery without having ended the message with ".".
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/smtp_client.h"

namespace {

class ScriptedServer : public vorna::ChannelStream {
  public:
    ScriptedServer(std::string_view said, uint32_t seed, std::string& written)
        : said_(said), state_(seed | 1), written_(written) {}
    long ReadSome(void* buffer, size_t size, int) override {
        if (position_ >= said_.size()) return 0;
        state_ = state_ * 1103515245u + 12345u;
        size_t piece = 1 + static_cast<size_t>((state_ >> 8) % 300);
        size_t count = std::min({size, piece, said_.size() - position_});
        std::copy_n(said_.data() + position_, count, static_cast<char*>(buffer));
        position_ += count;
        return static_cast<long>(count);
    }
    bool WriteAll(const void* data, size_t size) override {
        written_.append(static_cast<const char*>(data), size);
        return true;
    }
    void Push() override {}

  private:
    std::string_view said_;
    size_t position_ = 0;
    uint32_t state_;
    std::string& written_;
};

// The message every run sends, written once and removed when the process ends.
struct MessageFile {
    MessageFile() { std::ofstream(path, std::ios::binary) << "Subject: x\r\n\r\n.line\nlast"; }
    ~MessageFile() { unlink(path.c_str()); }
    std::string path = "/tmp/vorna-smtp-fuzz-" + std::to_string(getpid()) + ".msg";
};
const MessageFile message;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t choice = data[0];
    std::string_view said(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string written;

    vorna::SmtpClientSettings settings;
    settings.domain = "fuzz.test";
    settings.useSmtpAuth = (choice & 1) != 0;
    settings.usePopBeforeSmtp = (choice & 2) != 0;
    settings.popBeforeSmtpAddress = 0x0100007F;
    settings.popBeforeSmtpPort = 110;
    settings.userName = "user";
    settings.password = "secret";
    settings.logDetail = 3;
    // The POP3 login and the SMTP connection each read the script from its start.
    settings.connect = [&](const vorna::IpAddress&, uint16_t, int, std::string*) {
        return std::make_unique<ScriptedServer>(said, choice, written);
    };
    const std::vector<std::string> batch{"a@x.test", "b@x.test", "c@x.test"};
    vorna::SmtpClient client(settings);
    size_t accepted = client.SendToAddresses("s@x.test", message.path, batch, {0x0100007F});

    if (accepted > batch.size()) abort();
    if (!written.empty() && written.size() >= 2 && written.substr(written.size() - 2) != "\r\n")
        abort();
    if (accepted > 0 && written.find("\r\n.\r\n") == std::string::npos) abort();
    return 0;
}
