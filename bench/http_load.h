// A load of plain HTTP/1.1 GETs from many clients at once against a server on 127.0.0.1:
// each client a thread with one connection per request (as browsers behind a proxy
// arrive), every latency kept for the median and the 99th percentile.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorna::bench {

struct LoadFigures {
    size_t requests = 0;
    size_t failures = 0;  // no answer, or a status other than 200
    double seconds = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

// One GET; the status (0 when none came).
inline int FetchOnce(uint16_t port, const std::string& target, size_t* bytes = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return 0;
    }
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return 0;
    }
    std::string reply;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (bytes != nullptr) *bytes = reply.size();
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
    return std::atoi(reply.c_str() + 9);
}

// `clients` threads each take the next target (round robin over the list) until
// `requests` have been made in all.
inline LoadFigures RunLoad(uint16_t port, const std::vector<std::string>& targets, size_t clients,
                           size_t requests) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> failures{0};
    std::mutex mutex;
    std::vector<double> latencies;
    latencies.reserve(requests);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            std::vector<double> mine;
            for (size_t i = next++; i < requests; i = next++) {
                auto before = std::chrono::steady_clock::now();
                int status = FetchOnce(port, targets[i % targets.size()]);
                auto after = std::chrono::steady_clock::now();
                if (status != 200) ++failures;
                mine.push_back(std::chrono::duration<double, std::milli>(after - before).count());
            }
            std::lock_guard<std::mutex> hold(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread& t : threads) t.join();
    LoadFigures figures;
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.requests = latencies.size();
    figures.failures = failures;
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        figures.medianMs = latencies[latencies.size() / 2];
        figures.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        figures.maxMs = latencies.back();
    }
    return figures;
}

inline void PrintLoad(const char* what, const LoadFigures& f) {
    std::printf("%-28s %6zu requests, %zu failed, %7.1f/s, median %7.2f ms, p99 %7.2f ms, "
                "max %7.2f ms\n",
                what, f.requests, f.failures, f.requests / std::max(f.seconds, 1e-9), f.medianMs,
                f.p99Ms, f.maxMs);
}

}  // namespace vorna::bench
