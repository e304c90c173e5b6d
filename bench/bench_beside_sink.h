// Local mode beside Postfix's smtp-sink, through the built programs: a fresh directory
// with the text store, smtp-sink writing each transaction it accepts to a file of its own
// in dumps/, and vorna and vorna-companion run started there, the companion relaying to the
// sink. The benchmarks then store posts with vorna-companion deliver.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_processes.h"
#include "platform/files.h"

namespace vorna::bench {

inline constexpr const char* kSink = "/usr/sbin/smtp-sink";
inline constexpr const char* kSource = "/usr/sbin/smtp-source";

struct BesideSink {
    std::string programs;   // where the built programs are
    std::string companion;  // vorna-companion
    std::filesystem::path dir;
    std::filesystem::path dumps;
    uint16_t port = 0;
    pid_t sink = -1;
    pid_t daemon = -1;
    pid_t run = -1;
};

// lists: the store's list sections. False (said why) when Postfix's tools are missing or
// the sink does not start.
inline bool StartBesideSink(const std::string& name, const std::string& lists, BesideSink& b) {
    namespace fs = std::filesystem;
    if (access(kSink, X_OK) != 0 || access(kSource, X_OK) != 0) {
        std::printf("smtp-sink and smtp-source (Debian package postfix) are needed\n");
        return false;
    }
    b.programs = GetProgramDirectory() + "/..";
    b.companion = b.programs + "/vorna-companion";
    b.dir = fs::temp_directory_path() / ("vorna-" + name + "-bench-" + std::to_string(getpid()));
    b.dumps = b.dir / "dumps";
    fs::create_directories(b.dir / "MailRoot");
    setenv("VORNA_EVENTS", (b.dir / "events").c_str(), 1);
    b.sink = StartDumpingSink(kSink, b.dumps, b.port);
    if (b.sink < 0) {
        std::printf("smtp-sink did not start\n");
        return false;
    }
    std::ofstream(b.dir / "VORNA.TNI", std::ios::binary)
        << "[$SYS]\n   LocalPilcor=(1) 1\n   MailDomain=lists.example.org\n"
        << "   MailRoot=" << (b.dir / "MailRoot").string() << "/\n"
        << "   TransLevel=(1) 1\n   TransLogFile=VORNA.LOG\n"
        << "   CompanionRelay=[127.0.0.1]:" << b.port << "\n[/$SYS]\n"
        << lists;
    fs::current_path(b.dir);
    b.daemon =
        Spawn({b.programs + "/vorna", "T"}, "/dev/null", (b.dir / "vorna.out").string(), true);
    b.run =
        Spawn({b.companion, "-T", "run"}, "/dev/null", (b.dir / "companion.out").string(), true);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // both up
    return true;
}

// A 2 KB post from alice@example.org (a member of every list), the nth: each has a
// Message-ID of its own, or the list would take it for a duplicate and drop it. Its path.
inline std::string WritePost(const BesideSink& b, int n) {
    std::string path = (b.dir / ("post" + std::to_string(n) + ".txt")).string();
    std::ofstream(path, std::ios::binary)
        << "From: alice@example.org\nTo: friends@lists.example.org\nSubject: timed\n"
        << "Message-ID: <post" << n << "." << getpid() << "@example.org>\n\n"
        << std::string(2000, 'x') << "\n";
    return path;
}

// Stops everything; the directory stays for a look when status is not 0.
inline void StopBesideSink(BesideSink& b, int status) {
    kill(b.run, SIGTERM);
    Wait(b.run);
    Wait(Spawn({b.programs + "/vornactl", "post", "shutdown"}));
    Wait(b.daemon);
    kill(b.sink, SIGTERM);
    Wait(b.sink);
    if (status == 0)
        std::filesystem::remove_all(b.dir);
    else
        std::printf("a run did not complete; see %s\n", b.dir.c_str());
}

}  // namespace vorna::bench
