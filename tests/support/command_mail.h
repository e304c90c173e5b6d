// The fixture of the command-mail process tests: the list-mail daemon with the
// administrative account "lists", command messages stored there, and their replies and
// confirmation requests taken from the forward files.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "delivery/delivery_queue.h"
#include "support/list_mail_daemon.h"

namespace vorna::test {

inline constexpr const char* kAdmin = "lists@example.org";

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The code of a confirmation request mailed to the address.
inline std::string CodeFor(const std::vector<ForwardFile>& files, const std::string& address,
                           const std::string& line) {
    for (const ForwardFile& f : files) {
        size_t at = f.message.find(line + " ");
        if (f.recipients != std::vector<std::string>{address} || at == std::string::npos) continue;
        std::string code = f.message.substr(at + line.size() + 1, 32);
        if (code.size() == 32 && code.find_first_not_of("0123456789abcdef") == std::string::npos)
            return code;
    }
    ADD_FAILURE() << "no confirmation request to " << address;
    return std::string();
}

class CommandMailDaemon : public ListMailDaemon {
  protected:
    void SetUp() override {
        ListMailDaemon::SetUp();
        Text("$SYS", "AdminName", "lists");
        Text("$SYS", "HelpFile", "Canned\\%L\\DefaultHelp.txt");
    }

    // The daemon with more in its environment (a fake clock).
    void StartDaemonWith(const std::map<std::string, std::string>& extraEnvironment) {
        ASSERT_TRUE(ConfigClose(store_));
        std::map<std::string, std::string> environment = extraEnvironment;
        environment["VORNA_EVENTS"] = events_;
        ASSERT_TRUE(daemon_.Start({BuiltProgram("vorna"), "T"}, dir_.Path(), environment,
                                  dir_ / "daemon.out"));
        ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "Vorna has started", std::chrono::seconds(15)))
            << Output();
    }
    void RestartDaemon(const std::map<std::string, std::string>& extraEnvironment = {}) {
        StopDaemon();
        StartDaemonWith(extraEnvironment);
    }
    std::string Log() { return ReadFile(dir_ / "VORNA.LOG"); }

    static std::string Message(const std::string& from, const std::string& subject,
                               const std::string& body, const std::string& extraHeaders = "") {
        return "From: " + from + "\r\nTo: " + kAdmin + "\r\nSubject: " + subject + "\r\n" +
               extraHeaders + "\r\n" + body;
    }

    // Stores the messages, wakes the daemon, and waits for that many forward files; once
    // every message is handled, any further file is taken too (and fails the count).
    std::vector<ForwardFile> Send(const std::vector<std::string>& messages, size_t expected) {
        using namespace std::chrono_literals;
        for (const std::string& m : messages) server_->StoreMessage("lists", m, false);
        server_->PostReceived();
        std::vector<ForwardFile> files = server_->WaitForForwardFiles(expected, 20s);
        for (int i = 0; i < 100 && !server_->WaitingMessages("lists").empty(); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(server_->WaitingMessages("lists").empty());
        // Replies are sent by the delivery workers after the mail is handled: an extra one
        // may still be on its way.
        for (int i = 0; i < 250 && !ReadDeliveryQueue(dir_ / "queue/").empty(); ++i)
            std::this_thread::sleep_for(20ms);
        for (ForwardFile& f : server_->TakeForwardFiles()) files.push_back(std::move(f));
        EXPECT_EQ(files.size(), expected) << Output();
        return files;
    }
    // The reply to one address among the files.
    static std::string ReplyTo(const std::vector<ForwardFile>& files, const std::string& address) {
        for (const ForwardFile& f : files) {
            if (f.sender == kAdmin && f.recipients == std::vector<std::string>{address} &&
                f.message.find("\r\nList-Help: <mailto:") != std::string::npos)
                return f.message;
        }
        ADD_FAILURE() << "no reply to " << address;
        return std::string();
    }
    static std::string Ask(CommandMailDaemon& t, const std::string& from, const std::string& body,
                           const std::string& subject = "commands") {
        return ReplyTo(t.Send({Message(from, subject, body)}, 1), from);
    }

    // The members stored on disk (the daemon must be stopped or between its writes).
    std::vector<Member> StoredMembers(const std::string& list) {
        ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
        EXPECT_TRUE(store);
        MemberSet set;
        LoadMemberSet(store, list, "Members", set);
        EXPECT_TRUE(ConfigClose(store));
        return set.Entries();
    }
    static std::vector<std::string> Addresses(const std::vector<Member>& members) {
        std::vector<std::string> out;
        for (const Member& m : members) out.push_back(m.address);
        return out;
    }
};

}  // namespace vorna::test
