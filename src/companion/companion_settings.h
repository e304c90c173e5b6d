// What the companion takes from the list daemon's configuration store: where the mail
// store and the forward directory are, which accounts exist (the lists and the
// administrator), and its own keys in "$SYS" (relay, size limit, connections, retry age).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/global_settings.h"

namespace vorna {

inline constexpr uint64_t kDefaultMaxMessageBytes = 50ull * 1024 * 1024;
inline constexpr uint32_t kDefaultCompanionConnections = 4;
inline constexpr uint32_t kMaxCompanionConnections = 64;
inline constexpr uint32_t kDefaultGiveUpDays = 5;
inline constexpr const char* kDefaultRelay = "[127.0.0.1]:25";

struct CompanionSettings {
    GlobalSettings global;           // as the daemon reads them, with the mail root worked out
    std::vector<std::string> lists;  // the list accounts of the store
    std::string relayHost = "[127.0.0.1]";
    uint32_t relayPort = 25;
    uint64_t maxMessageBytes = kDefaultMaxMessageBytes;
    uint32_t connections = kDefaultCompanionConnections;
    uint32_t giveUpDays = kDefaultGiveUpDays;
    std::vector<std::string> notes;  // values that did not fit, for the log
};

// Splits "host", "host:port" or "[a.b.c.d]:port"; false when the port is not a TCP port.
[[nodiscard]] bool ParseRelay(std::string_view text, std::string& host, uint32_t& port);

// Reads the store (a missing file gives the defaults: opened reports it). programDirectory
// has no trailing separator.
CompanionSettings ReadCompanionSettings(std::string_view storeName, bool useText,
                                        std::string_view programDirectory, bool& opened);

// The account's name as the store writes it when it is a list or the administrator
// (letters compared without regard to case), or a list's bounce mailbox "LIST-bounces"
// for LIST-bounces and LIST-bounces+TAG (a plain tag); LIST+TAG and ADMIN+TAG are the
// list's and the administrator's whatever the tag; empty otherwise.
std::string FindAccount(const CompanionSettings& settings, std::string_view account);

// The configuration store in the current directory: VORNA.TNI when asked for or when only
// it exists, else VORNA.INI.
std::string ChooseStore(bool wantText, bool& useText);

}  // namespace vorna
