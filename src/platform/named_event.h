// Cross-process named events ("\SEM32\..."): a post stays until reset, a pulse (post then
// reset) wakes those waiting now. Each event is a small shared file in the events
// directory (see events_directory.h); either side may create it first. A process that
// dies at any moment, waiting or posting, leaves the event working for the others.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/events_directory.h"

namespace vorna {

inline constexpr const char* kEventUpdated = "\\SEM32\\VORNA\\UPDATED";
inline constexpr const char* kEventShutdown = "\\SEM32\\VORNA\\SHUTDOWN";
inline constexpr const char* kEventReceived = "\\SEM32\\PILCOR\\RECEIVED";
inline constexpr const char* kEventForwardMail = "\\SEM32\\PILCOR\\FORWARDMAIL";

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

    // Opens the event if it exists, else creates it reset (and the events directory with
    // it). A file of an older layout is replaced. False if neither worked, or if the
    // directory or the file is refused (see events_directory.h); problem then says why.
    [[nodiscard]] bool OpenOrCreate(std::string_view eventName, std::string* problem = nullptr);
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
};

}  // namespace vorna
