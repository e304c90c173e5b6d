// vorna-web: the HTTP server of the archive pages, the keyed links of mail and the
// metrics, run in the data directory beside the daemon, behind the operator's TLS proxy.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/listening_socket.h"
#include "platform/signals.h"
#include "web/http_server.h"
#include "web/web_site.h"

namespace {

const char* const kUsage =
    "usage: vorna-web [--listen ADDRESS:PORT] [--config FILE] [--rate N] [--search-rate N]\n"
    "                 [--searches-at-once N] [--no-metrics]\n"
    "Serves the list archives, the links of mail (unsubscribe, confirm, held posts) and\n"
    "/metrics over HTTP, in the data directory it is started in. --listen defaults to\n"
    "127.0.0.1:8080; --rate is requests a second one client may make (0: no limit),\n"
    "--search-rate searches and link actions a second, --searches-at-once how many\n"
    "searches run at one time (4).\n";

// Accepts a whole text in strtod's syntax from 0 to 1e6, so "2.5" and "1e3" pass. Trailing
// characters or an empty text fail and leave rate untouched.
bool ReadRate(const char* text, double& rate) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || value < 0 || value > 1e6) return false;
    rate = value;
    return true;
}

// Set by the signal watcher's stop callback; main sleeps on stopWake until it turns true.
std::mutex stopMutex;
std::condition_variable stopWake;
bool stopAsked = false;

}  // namespace

int main(int argc, char** argv) {
    using namespace vorna;
    PrepareProcessSignals();
    std::string listen = "127.0.0.1:8080";
    WebSiteOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A flag that needs a value but comes last falls through to the unknown-argument branch.
        bool hasValue = i + 1 < argc;
        if (arg == "--listen" && hasValue) {
            listen = argv[++i];
        } else if (arg == "--config" && hasValue) {
            options.configPath = argv[++i];
        } else if (arg == "--rate" && hasValue) {
            if (!ReadRate(argv[++i], options.requests.perSecond)) {
                std::fprintf(stderr, "vorna-web: --rate takes a number\n%s", kUsage);
                return 2;
            }
            // The burst is five seconds' worth but never under 10: --rate 4 gives 20 and --rate 1
            // gives 10. A rate of 0 turns the limit off regardless of the burst.
            options.requests.burst = std::max(10.0, options.requests.perSecond * 5);
        } else if (arg == "--search-rate" && hasValue) {
            if (!ReadRate(argv[++i], options.searches.perSecond)) {
                std::fprintf(stderr, "vorna-web: --search-rate takes a number\n%s", kUsage);
                return 2;
            }
            // The same rule for searches, with a floor of 5: --search-rate 0.5 gives 5 and
            // --search-rate 3 gives 15.
            options.searches.burst = std::max(5.0, options.searches.perSecond * 5);
        } else if (arg == "--searches-at-once" && hasValue) {
            double slots = 0;
            // The value is read as a number, so 2.7 passes the range check and becomes 2 slots by
            // truncation.
            if (!ReadRate(argv[++i], slots) || slots < 1 || slots > 256) {
                std::fprintf(stderr, "vorna-web: --searches-at-once takes 1 to 256\n%s", kUsage);
                return 2;
            }
            options.searchSlots = static_cast<unsigned>(slots);
        } else if (arg == "--no-metrics") {
            options.metrics = false;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("vorna-web %s\n", VORNA_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "vorna-web: unknown argument %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    ListenAddress address;
    std::string problem;
    if (!ParseListenAddress(listen, address, problem)) {
        std::fprintf(stderr, "vorna-web: --listen %s: %s\n", listen.c_str(), problem.c_str());
        return 2;
    }
    UniqueFd socket = OpenListeningSocket(address, problem);
    if (!socket) {
        std::fprintf(stderr, "vorna-web: %s\n", problem.c_str());
        return 1;
    }
    // Read before std::move hands the socket to the server below.
    uint16_t port = ListeningPort(socket.Get());
    // The handler holds site by reference, so the server must be gone before site is. It is reset
    // explicitly below, and being declared later it would be destroyed first anyway.
    WebSite site(options);
    std::unique_ptr<HttpServer> server = HttpServer::Start(
        std::move(socket), [&site](const HttpRequest& request) { return site.Handle(request); },
        HttpLimits{}, problem);
    if (!server) {
        std::fprintf(stderr, "vorna-web: %s\n", problem.c_str());
        return 1;
    }
    // Only the first callback acts: it sets stopAsked and wakes main under stopMutex. The second
    // callback does nothing.
    if (!StartSignalWatcher(
            [] {
                std::lock_guard<std::mutex> hold(stopMutex);
                stopAsked = true;
                stopWake.notify_all();
            },
            [] {})) {
        std::fprintf(stderr, "vorna-web: the signal watcher cannot start\n");
        return 1;
    }
    // Printed only once the server and the watcher are both running, so the line means the address
    // is being served.
    std::printf("vorna-web listens on %s port %u\n", address.host.c_str(), port);
    std::fflush(stdout);
    {
        std::unique_lock<std::mutex> hold(stopMutex);
        // The predicate covers spurious wakeups, and also a stop asked before main began waiting.
        stopWake.wait(hold, [] { return stopAsked; });
    }
    // Destroying the server ends serving before the process reports that it has stopped.
    server.reset();
    std::printf("vorna-web stopped\n");
    return 0;
}
