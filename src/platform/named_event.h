// Cross-process named events ("\SEM32\..."): a post stays until reset, a pulse (post then
// reset) wakes those waiting now. Each event is a small shared-memory file in the events
// directory ($VORNA_EVENTS, else /dev/shm/vorna); either side may create it first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr const char* kEventUpdated = "\\SEM32\\VORNA\\UPDATED";
inline constexpr const char* kEventShutdown = "\\SEM32\\VORNA\\SHUTDOWN";
inline constexpr const char* kEventReceived = "\\SEM32\\PILCOR\\RECEIVED";
inline constexpr const char* kEventForwardMail = "\\SEM32\\PILCOR\\FORWARDMAIL";

// The events directory, created if missing.
std::string EventsDirectory();
// "\SEM32\VORNA\UPDATED" -> "<events dir>/SEM32.VORNA.UPDATED".
std::string EventFilePath(std::string_view eventName);

class NamedEvent {
  public:
    NamedEvent() = default;
    ~NamedEvent();
    NamedEvent(NamedEvent&& other) noexcept;
    NamedEvent& operator=(NamedEvent&& other) noexcept;
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Opens the event if it exists, else creates it reset. False if neither worked.
    [[nodiscard]] bool OpenOrCreate(std::string_view eventName);
    bool IsOpen() const { return shared_ != nullptr; }
    void Close();

    bool Post();
    bool Reset();
    bool Pulse();
    // True when posted (or a pulse came) before the time-out; a negative time-out waits
    // without limit. A closed event returns false at once.
    bool Wait(int64_t milliseconds = -1);
    bool IsPosted();
    // How many times the event was posted since it was created (pulses included).
    uint64_t PostCount();

  private:
    struct Shared;
    Shared* shared_ = nullptr;
    int fd_ = -1;
};

}  // namespace vorna
