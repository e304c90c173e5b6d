// Configuration store: a two-level keyed store (application, key -> byte string) kept in
// a binary profile (".INI", the OS/2 layout) or a text file (".TNI"). One interface over
// both; a file is loaded whole at its first open and written back at its last close (a
// text file edited where it changed: comments, order and spacing stay).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace vorna {

inline constexpr size_t kConfigNameCapacity = 256;  // default piece size of NameListNext

class ConfigStoreFile;  // private to the store: one open file and its tree

// An open store. Move-only; closing (explicitly or by the destructor) drops this user of
// the file, and the last user writes a changed file back. Use from one thread at a time;
// other threads open their own handles, which share the file's tree.
class ConfigHandle {
  public:
    ConfigHandle() = default;
    ~ConfigHandle();
    ConfigHandle(ConfigHandle&& other) noexcept = default;
    ConfigHandle& operator=(ConfigHandle&& other) noexcept;
    ConfigHandle(const ConfigHandle&) = delete;
    ConfigHandle& operator=(const ConfigHandle&) = delete;

    bool Valid() const { return file_ != nullptr; }
    explicit operator bool() const { return Valid(); }

  private:
    friend class ConfigAccess;
    std::shared_ptr<ConfigStoreFile> file_;
};

// Failures (a damaged file, a refused write, a failed save) are logged through this
// identity; with none set they are still returned.
void SetConfigLog(const LogIdentity& identity);

// How long an open waits for a store another process holds for writing (3 seconds unless
// set): a program whose change must not fail while the daemon reloads waits longer.
void SetConfigLockWait(std::chrono::milliseconds wait);

// Opens a store. With useText the name's third-last character becomes "T" (X.INI opens
// X.TNI) and the text form is read; else the binary form. Opens of one file share one
// tree (names compared without regard to case). Empty when the file is missing, damaged,
// or held for writing by another process.
[[nodiscard]] ConfigHandle ConfigOpen(std::string_view name, bool useText);
// As ConfigOpen on a new empty store: a text file is created (mode 0600) and must not
// exist; a binary file starts empty and replaces the old one at the last close.
[[nodiscard]] ConfigHandle ConfigCreate(std::string_view name, bool useText);
// As ConfigOpen, for reading only: the file as it is on disk now, read without the writer
// lock (no write access needed; a store another program holds opens too). Writes to it
// fail; closing never saves. It shares no tree with other opens.
[[nodiscard]] ConfigHandle ConfigOpenReadOnly(std::string_view name, bool useText);
// False only when this was the last user and writing the changed file back failed (the
// old file is then as it was). An empty handle is ignored.
bool ConfigClose(ConfigHandle& handle);
bool ConfigValid(const ConfigHandle& handle);
// The lines of a text store that could not be read when it was opened: "line N: text".
// While there are any, every write to the store fails.
std::vector<std::string> ConfigUnreadableLines(const ConfigHandle& handle);
// The keys a text store gives more than once (the last one is read): "line N: [APP] KEY
// is given again on line M; the last one is used".
std::vector<std::string> ConfigDuplicateKeys(const ConfigHandle& handle);

// An empty application name addresses the list of all application names, an empty key
// name the list of the application's key names: names each followed by a NUL, then one
// more NUL. Reads fail on a missing item and then leave the caller's variable unchanged.
[[nodiscard]] bool ConfigItemSize(const ConfigHandle& handle, std::string_view application,
                                  std::string_view key, size_t& size);
// The whole value, whatever its size.
[[nodiscard]] bool ConfigRead(const ConfigHandle& handle, std::string_view application,
                              std::string_view key, std::string& value);
// Only a value of exactly size bytes is read; size 0 succeeds at once and reads nothing.
[[nodiscard]] bool ConfigRead(const ConfigHandle& handle, std::string_view application,
                              std::string_view key, void* buffer, size_t size);
// Numbers are stored little-endian in their own width, booleans as one byte; a value of
// another size reads as missing.
[[nodiscard]] bool ConfigReadExact(const ConfigHandle& handle, std::string_view application,
                                   std::string_view key, uint32_t& variable);
[[nodiscard]] bool ConfigReadExact(const ConfigHandle& handle, std::string_view application,
                                   std::string_view key, uint16_t& variable);
[[nodiscard]] bool ConfigReadExact(const ConfigHandle& handle, std::string_view application,
                                   std::string_view key, uint8_t& variable);
[[nodiscard]] bool ConfigReadExact(const ConfigHandle& handle, std::string_view application,
                                   std::string_view key, bool& variable);
// Fails when the value is longer than capacity; else text becomes the value up to its
// first NUL.
[[nodiscard]] bool ConfigReadString(const ConfigHandle& handle, std::string_view application,
                                    std::string_view key, std::string& text, size_t capacity);

// Writes create the application and key as needed and replace the value. They fail on an
// empty handle or an empty name, and in a binary store on a value over 65535 bytes
// (logged with the application and key; nothing changes).
[[nodiscard]] bool ConfigWrite(const ConfigHandle& handle, std::string_view application,
                               std::string_view key, std::string_view bytes);
[[nodiscard]] bool ConfigWriteVar(const ConfigHandle& handle, std::string_view application,
                                  std::string_view key, uint32_t value);
[[nodiscard]] bool ConfigWriteVar(const ConfigHandle& handle, std::string_view application,
                                  std::string_view key, uint16_t value);
[[nodiscard]] bool ConfigWriteVar(const ConfigHandle& handle, std::string_view application,
                                  std::string_view key, uint8_t value);
[[nodiscard]] bool ConfigWriteVar(const ConfigHandle& handle, std::string_view application,
                                  std::string_view key, bool value);
// Other types would silently pick a width: say which one.
template <typename T>
bool ConfigWriteVar(const ConfigHandle&, std::string_view, std::string_view, T) = delete;
// The text up to its first NUL, without it.
[[nodiscard]] bool ConfigWriteString(const ConfigHandle& handle, std::string_view application,
                                     std::string_view key, std::string_view text);

// The key is removed if present; the store counts as changed when the application
// exists.
bool ConfigDeleteKey(const ConfigHandle& handle, std::string_view application,
                     std::string_view key);
// The application is removed with its keys if present; the store counts as changed.
bool ConfigDeleteApplication(const ConfigHandle& handle, std::string_view application);
// Every key of from is copied into to (replacing keys of the same name); from is kept.
[[nodiscard]] bool ConfigCopyApplication(const ConfigHandle& handle, std::string_view from,
                                         std::string_view to);
// As the copy, then from is deleted; nothing happens when the names are equal.
[[nodiscard]] bool ConfigRenameApplication(const ConfigHandle& handle, std::string_view from,
                                           std::string_view to);

// The keys of one application read into fields: a missing or ill-sized value (or an empty
// handle) leaves the field as it was, so fields hold their defaults beforehand.
class ConfigKeyReader {
  public:
    ConfigKeyReader(const ConfigHandle& store, std::string_view application)
        : store_(store), application_(application) {}
    bool Text(std::string_view key, std::string& field, size_t width) const {
        return ConfigReadString(store_, application_, key, field, width);
    }
    template <typename T>
    bool Value(std::string_view key, T& field) const {
        return ConfigReadExact(store_, application_, key, field);
    }
    bool Has(std::string_view key) const {
        size_t size = 0;
        return ConfigItemSize(store_, application_, key, size);
    }

  private:
    const ConfigHandle& store_;
    std::string application_;
};

// Walks a list of NUL-terminated names (or any value) fetched whole at open.
struct NameListCursor {
    std::string buffer;
    size_t position = 0;
};

// A missing item gives a cursor whose first NameListNext is empty.
NameListCursor NameListOpen(const ConfigHandle& handle, std::string_view application,
                            std::string_view key);
// The next name; empty at the end. A name longer than capacity comes in pieces.
std::string NameListNext(NameListCursor& cursor, size_t capacity = kConfigNameCapacity);
void NameListClose(NameListCursor& cursor);

}  // namespace vorna
