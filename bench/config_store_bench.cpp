// Load and save times of the configuration store with large member lists: 100 lists of
// 1,000 members plus one of 100,000 (text form), one list of 10,000 members, and the 100
// lists in the binary form. Members are stored as the membership module stores them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config/config_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// NUL-terminated entries, "(" letters ")" before the address when not an ordinary member,
// then one more NUL.
std::string Members(int count, int list) {
    // Each entry of the value is an optional "(" letters ")" prefix taken from this table, then
    // the address, then a NUL.
    static const char* const kLetters[] = {"", "", "", "(D)", "(R)", "(RD)", "(W)"};
    std::string value;
    for (int i = 0; i < count; ++i) {
        value += kLetters[(i * 7 + list) % 7];
        value += "member" + std::to_string(i) + ".list" + std::to_string(list) + "@example.org";
        value.push_back('\0');
    }
    // The extra NUL ends the whole list, so a count of 0 gives a value of one NUL.
    value.push_back('\0');
    return value;
}

void WriteList(const vorna::ConfigHandle& store, const std::string& name, int members, int list) {
    // The && chain stops at the first write that fails, so the rest of that list is skipped and
    // one message names the list.
    bool ok = vorna::ConfigWrite(store, name, "Members", Members(members, list)) &&
              vorna::ConfigWrite(store, name, "Owners", std::string("owner@example.org\0\0", 19)) &&
              vorna::ConfigWriteVar(store, name, "BatchLimit", uint32_t{50}) &&
              vorna::ConfigWriteVar(store, name, "Moderated", false) &&
              vorna::ConfigWriteString(store, name, "Description", "A list of the benchmark");
    if (!ok) std::fprintf(stderr, "write failed for %s\n", name.c_str());
}

// Wall time of the call on the steady clock, in fractional milliseconds.
double Milliseconds(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best and median of several runs.
void Report(const char* what, int runs, const std::function<double()>& measure) {
    // Each run is measured on its own; after sorting, the best is front() and the median is the
    // element at size / 2, so 7 runs give index 3 and 21 runs give index 10.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(measure());
    std::sort(times.begin(), times.end());
    std::printf("%-58s best %8.2f ms   median %8.2f ms\n", what, times.front(),
                times[times.size() / 2]);
}

void Bench(const std::filesystem::path& dir) {
    const std::string big = (dir / "BIG.TNI").string();
    const std::string small = (dir / "SMALL.TNI").string();
    const std::string binary = (dir / "LISTS.INI").string();

    std::printf("building the stores...\n");
    double firstSave = 0;
    {
        // The second argument is true for both stores printed as text below and false for the one
        // printed as binary.
        vorna::ConfigHandle store = vorna::ConfigCreate(big, true);
        for (int list = 0; list < 100; ++list)
            WriteList(store, "list" + std::to_string(list), 1000, list);
        WriteList(store, "huge", 100000, 100);
        // Only the close is timed here, so firstSave is the cost of writing the freshly built 100
        // lists plus the 100,000-member list for the first time.
        firstSave = Milliseconds([&] { (void)vorna::ConfigClose(store); });
    }
    {
        vorna::ConfigHandle store = vorna::ConfigCreate(small, true);
        WriteList(store, "tenthousand", 10000, 1);
        (void)vorna::ConfigClose(store);
    }
    {
        vorna::ConfigHandle store = vorna::ConfigCreate(binary, false);
        for (int list = 0; list < 100; ++list)
            WriteList(store, "list" + std::to_string(list), 1000, list);
        (void)vorna::ConfigClose(store);
    }
    // The sizes are read after each store has been closed in its own block above.
    std::printf("text store of 100 x 1,000 + 100,000 members: %ju bytes; first save %.2f ms\n",
                static_cast<uintmax_t>(std::filesystem::file_size(big)), firstSave);
    std::printf("text store of one 10,000-member list: %ju bytes\n",
                static_cast<uintmax_t>(std::filesystem::file_size(small)));
    std::printf("binary store of 100 x 1,000 members: %ju bytes\n\n",
                static_cast<uintmax_t>(std::filesystem::file_size(binary)));

    const int kRuns = 7;
    // Only ConfigOpen is inside the timed part; the handle is released after the timing ends.
    Report("text, 100 x 1,000 + 100,000 members: load (open)", kRuns, [&] {
        vorna::ConfigHandle store;
        double ms = Milliseconds([&] { store = vorna::ConfigOpen(big, true); });
        if (!store) std::fprintf(stderr, "open failed\n");
        return ms;
    });
    // One value is changed before the timing starts, so the figure covers only the close.
    Report("text, 100 x 1,000 + 100,000 members: save (close)", kRuns, [&] {
        vorna::ConfigHandle store = vorna::ConfigOpen(big, true);
        (void)vorna::ConfigWriteVar(store, "huge", "BatchLimit", uint32_t{60});
        return Milliseconds([&] { (void)vorna::ConfigClose(store); });
    });
    // The smaller store is measured 21 times (kRuns * 3) rather than 7.
    Report("text, 10,000-member list: load (open)", kRuns * 3, [&] {
        vorna::ConfigHandle store;
        double ms = Milliseconds([&] { store = vorna::ConfigOpen(small, true); });
        if (!store) std::fprintf(stderr, "open failed\n");
        return ms;
    });
    // Here the whole open, change and close cycle is timed together.
    Report("text, 10,000-member list: open, change, save, close", kRuns * 3, [&] {
        return Milliseconds([&] {
            vorna::ConfigHandle store = vorna::ConfigOpen(small, true);
            (void)vorna::ConfigWriteVar(store, "tenthousand", "BatchLimit", uint32_t{60});
            (void)vorna::ConfigClose(store);
        });
    });
    Report("binary, 100 x 1,000 members: load (open)", kRuns, [&] {
        vorna::ConfigHandle store;
        double ms = Milliseconds([&] { store = vorna::ConfigOpen(binary, false); });
        if (!store) std::fprintf(stderr, "open failed\n");
        return ms;
    });
    Report("binary, 100 x 1,000 members: save (close)", kRuns, [&] {
        vorna::ConfigHandle store = vorna::ConfigOpen(binary, false);
        (void)vorna::ConfigWriteVar(store, "list1", "BatchLimit", uint32_t{60});
        return Milliseconds([&] { (void)vorna::ConfigClose(store); });
    });
}

}  // namespace

// A random suffix keeps this directory apart from those of other runs in the same temporary
// directory; the directory is removed once all reports are printed.
int main() {
    std::mt19937_64 random(std::random_device{}());
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorna-config-bench-" + std::to_string(random()));
    std::filesystem::create_directory(dir);
    Bench(dir);
    std::filesystem::remove_all(dir);
    return 0;
}
