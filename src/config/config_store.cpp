// The configuration store: the list of open store files, each with one shared tree and
// its writer lock, the handles on them, and every read and write of values. The file
// forms themselves live in config_text_*.cpp and config_profile.cpp.
#include "config/config_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "config/config_profile.h"
#include "config/config_text_format.h"
#include "config/config_tree.h"
#include "platform/config_file_io.h"
#include "platform/conversions.h"
#include "platform/files.h"
#include "platform/tasks.h"

namespace vorna {

// Picks the pair of routines a file goes through: Text loads with LoadTextFile and saves with
// EditTextFile, and Profile uses ParseProfile and RenderProfile.
enum class StoreForm { Text, Profile };

// One open store file (the text file entry of the store, for both forms).
class ConfigStoreFile {
  public:
    Lock lock;  // guards everything below
    std::string name;
    std::string path;
    StoreForm form = StoreForm::Text;
    // Counts the writable handles sharing this entry. OpenStore adds one for each open that finds
    // the entry, and ConfigClose takes one away. The close that brings it to zero saves the file
    // and drops the entry from the list.
    uint32_t users = 0;
    // Set by every successful write, delete or copy, and read only by the last close to decide
    // whether SaveFile runs. A binary store made by ConfigCreate starts with it set, so the empty
    // tree replaces the old file even if nothing is written.
    bool modified = false;
    bool readOnly = false;  // read without the writer lock: never written, never shared
    // Lines of the text file that could not be placed: while there are any, the file is
    // never rewritten, so nothing the operator typed is lost to a save.
    size_t unplacedLines = 0;
    std::vector<std::string> unplacedTexts;   // "line N: text", for a check to show
    std::vector<std::string> duplicateTexts;  // keys given twice, for a check to show
    // The live tree that every handle on this entry reads and writes, always under lock.
    ConfigTree tree;
    // A text store is saved by editing the file as it was read: its bytes, what they hold,
    // and where each part of it stands.
    std::string readText;
    // A copy of tree taken just after a text load. It stays fixed, so at save time EditTextFile
    // can see what changed since the read. It is left empty for a profile.
    ConfigTree readTree;
    // Filled by LoadTextFile and used again by DuplicateKeyLines and EditTextFile. It is only
    // meaningful for the text form.
    TextLayout readLayout;
    StoreFileLock fileLock;  // keeps other writers out for the tree's life
};

// ConfigHandle's friend, and the only way this file reaches a handle's private shared pointer.
class ConfigAccess {
  public:
    // Null for an empty handle. Every public call checks this before taking the file's lock.
    static ConfigStoreFile* File(const ConfigHandle& handle) { return handle.file_.get(); }
    static ConfigHandle Make(std::shared_ptr<ConfigStoreFile> file) {
        ConfigHandle handle;
        handle.file_ = std::move(file);
        return handle;
    }
    // Moves the pointer out, so the handle is empty afterwards. A second close, or the destructor
    // after an explicit close, then finds nothing to do.
    static std::shared_ptr<ConfigStoreFile> Take(ConfigHandle& handle) {
        return std::move(handle.file_);
    }
};

namespace {

// The list of open files. Its lock is always taken before a file's lock.
struct OpenFileList {
    Lock lock;
    std::vector<std::shared_ptr<ConfigStoreFile>> files;
};

// A function-local static, built on first use, so the list exists before any open touches it.
OpenFileList& OpenFiles() {
    static OpenFileList list;
    return list;
}

// How long an open waits for a store another process holds (milliseconds).
std::atomic<int64_t> lockWaitMs{kStoreLockWait.count()};

// Read on each open, so a SetConfigLockWait call affects the opens that come after it.
std::chrono::milliseconds LockWait() {
    return std::chrono::milliseconds(lockWaitMs.load());
}

// Guards the identity in ConfigLog, which SetConfigLog can replace while another thread logs.
std::mutex logMutex;
LogIdentity& ConfigLog() {
    static LogIdentity identity;
    return identity;
}

// Names may hold any byte; the log gets none of the control bytes.
std::string LogSafe(std::string_view text) {
    // Each control byte, including tab and newline, becomes '?'. For example, "A\tB" is logged as
    // "A?B". Bytes of 0x80 and above pass unchanged.
    std::string safe(text);
    for (char& c : safe) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return safe;
}

void LogFailure(std::string_view text) {
    // The identity is copied under the mutex and the line is written after it is released, so the
    // log call never runs while the mutex is held.
    LogIdentity identity;
    {
        std::lock_guard<std::mutex> hold(logMutex);
        identity = ConfigLog();
    }
    LogLine(identity, LogSafe(text));
}

// False (and logged) for a file that must not be rewritten. The file's lock is held.
bool MayChange(const ConfigStoreFile& file, std::string_view application, std::string_view key) {
    // A read-only store is refused before the unplaced-line check, with its own message.
    if (file.readOnly) {
        LogFailure("Not written to " + file.name + ": " + std::string(application.substr(0, 64)) +
                   ": the file was opened for reading only");
        return false;
    }
    if (file.unplacedLines == 0) return true;
    // Names are cut to 64 bytes for the log. The key part is left out for whole-application
    // changes, which pass an empty key.
    LogFailure("Not written to " + file.name + ": " + std::string(application.substr(0, 64)) +
               (key.empty() ? "" : " / " + std::string(key.substr(0, 64))) + ": the file has " +
               std::to_string(file.unplacedLines) +
               " line(s) that cannot be read; correct them first");
    return false;
}

// First matches by name, ignoring case. Then it matches by device and inode, so two different
// spellings of the path to one file share one entry and one tree. When the file's identity cannot
// be read, no match is made.
std::shared_ptr<ConfigStoreFile> FindOpen(const OpenFileList& list, const std::string& name) {
    for (const auto& file : list.files) {
        if (EqualsNoCase(file->name, name)) return file;
    }
    dev_t device;
    ino_t inode;
    if (!StoreFileIdentity(PosixPath(name), device, inode)) return nullptr;
    for (const auto& file : list.files) {
        if (file->fileLock.Device() == device && file->fileLock.Inode() == inode) return file;
    }
    return nullptr;
}

bool SaveFile(ConfigStoreFile& file) {
    std::string content;
    std::string reason;
    if (file.form == StoreForm::Text) {
        std::string format;
        // When a format file beside the store can be read, it is applied to the tree before the
        // edit. When it cannot be read, the save goes on without it.
        if (ReadStoreFile(FormatFileName(file.path), format, reason))
            ApplyFormatFile(format, file.tree);
        // Saved only at the last close, so what was read stays the base of the edit.
        content = EditTextFile(file.readText, file.readTree, file.tree, file.readLayout);
    } else if (!RenderProfile(file.tree, content, reason)) {
        LogFailure("Configuration file " + file.name + " not saved: " + reason +
                   "; the old file is kept");
        return false;
    }
    if (!ReplaceStoreFile(file.path, content, reason)) {
        LogFailure("Configuration file " + file.name + " not saved: " + reason +
                   "; the old file is kept");
        return false;
    }
    return true;
}

// Reads the file's content into its tree; false (logged) when it is damaged.
bool LoadFile(ConfigStoreFile& file, std::string content) {
    bool text = file.form == StoreForm::Text;
    std::vector<UnplacedLine> unplaced;
    std::string reason;
    // Only the text loader reports unplaced lines and fills readLayout. After a profile parse,
    // unplaced stays empty and unplacedLines is 0.
    bool loaded = text ? LoadTextFile(content, file.tree, reason, &unplaced, &file.readLayout)
                       : ParseProfile(content, file.tree, reason);
    if (!loaded) {
        LogFailure("Configuration file " + file.name + " cannot be read: " + reason);
        return false;
    }
    for (const UnplacedLine& line : unplaced) {
        LogFailure("Configuration file " + file.name + " line " + std::to_string(line.number) +
                   " cannot be read and is skipped: \"" + line.text + "\"" +
                   (file.readOnly ? "" : "; the file is not rewritten until it is corrected"));
    }
    // A nonzero count here makes MayChange refuse every later write and delete on this entry.
    file.unplacedLines = unplaced.size();
    for (const UnplacedLine& line : unplaced)
        file.unplacedTexts.push_back("line " + std::to_string(line.number) + ": " +
                                     LogSafe(line.text));
    if (text) {
        for (const std::string& duplicate : DuplicateKeyLines(file.readLayout))
            file.duplicateTexts.push_back(LogSafe(duplicate));
        file.readText = std::move(content);
        // Taken after the load, so readTree starts equal to tree.
        file.readTree = file.tree;
    }
    return true;
}

// The list lock is held for the whole open, including the wait for another process's writer lock.
// Other opens and closes in this process wait until it ends.
ConfigHandle OpenStore(std::string_view givenName, bool useText, bool create) {
    std::string name = useText ? TextStoreName(givenName) : std::string(givenName);
    StoreForm form = useText ? StoreForm::Text : StoreForm::Profile;
    OpenFileList& list = OpenFiles();
    LockHolder holdList(list.lock);

    if (auto shared = FindOpen(list, name)) {
        // A create of a store this process already has open fails, and so does an open in the
        // other form. The existing tree is never emptied or read in the wrong form.
        if (create || shared->form != form) return {};
        LockHolder holdFile(shared->lock);
        ++shared->users;
        return ConfigAccess::Make(shared);
    }

    OpenedStoreFile opened;
    std::string reason;
    // Only a text create asks the open to make a new file. A binary create opens an existing file
    // as usual, and makes a missing one just below.
    StoreOpenResult result =
        OpenStoreFileLocked(name, create && useText, opened, reason, LockWait());
    // A missing binary store is made by writing an empty rendered profile and opening it again, so
    // the writer lock is taken on a real file.
    if (create && !useText && result == StoreOpenResult::Missing) {
        std::string empty;
        if (!RenderProfile(ConfigTree{}, empty, reason) ||
            !ReplaceStoreFile(PosixPath(name), empty, reason)) {
            LogFailure("Configuration file " + name + " not created: " + reason);
            return {};
        }
        result = OpenStoreFileLocked(name, false, opened, reason, LockWait());
    }
    switch (result) {
        case StoreOpenResult::Opened:
            break;
        // A missing file is not logged; the caller only gets an empty handle.
        case StoreOpenResult::Missing:
            return {};
        case StoreOpenResult::InUse:
            LogFailure("Configuration file " + name + " is held for writing by another process");
            return {};
        case StoreOpenResult::Failed:
            LogFailure("Configuration file " + name + " cannot be opened: " + reason);
            return {};
    }

    // With the writer lock held no save of this store is under way: a temporary copy beside
    // it was left by a save that a kill cut short.
    if (size_t removed = RemoveStoreTemporaryFiles(opened.path))
        LogFailure(std::to_string(removed) + " temporary copy(ies) of the configuration file " +
                   name + " left by an interrupted save removed");
    auto file = std::make_shared<ConfigStoreFile>();
    file->name = name;
    file->path = std::move(opened.path);
    file->form = form;
    file->users = 1;
    file->fileLock = std::move(opened.lock);
    // A created store is never loaded: its tree starts empty, and for a binary store the old
    // content is dropped at save. For a text create, modified stays false and readText and
    // readTree stay empty.
    if (create) {
        file->modified = !useText;  // a binary store starts empty and replaces the old file
    } else if (!LoadFile(*file, std::move(opened.content))) {
        return {};
    }
    // The entry is listed only once its load has succeeded, so a damaged file is never shared.
    list.files.push_back(file);
    return ConfigAccess::Make(std::move(file));
}

// The pointer points into the tree and is only good while the file's lock is held and the tree is
// not changed.
const ConfigValue* FindValue(const ConfigTree& tree, std::string_view application,
                             std::string_view key) {
    auto app = tree.find(application);
    if (app == tree.end()) return nullptr;
    auto found = app->second.find(key);
    return found == app->second.end() ? nullptr : &found->second;
}

template <typename Map>
std::string NameListOf(const Map& map) {
    std::string names;
    for (const auto& entry : map) {
        names += entry.first;
        names.push_back('\0');
    }
    names.push_back('\0');
    return names;
}

// The item's bytes: a value, or a list of application or key names.
bool ItemBytes(const ConfigStoreFile& file, std::string_view application, std::string_view key,
               std::string& bytes) {
    // An empty application gives the list of applications, whatever the key holds.
    if (application.empty()) {
        bytes = NameListOf(file.tree);
        return true;
    }
    if (key.empty()) {
        auto app = file.tree.find(application);
        if (app == file.tree.end()) return false;
        bytes = NameListOf(app->second);
        return true;
    }
    const ConfigValue* value = FindValue(file.tree, application, key);
    if (value == nullptr) return false;
    bytes = value->bytes;
    return true;
}

template <typename Unsigned>
bool ReadLittleEndian(const ConfigHandle& handle, std::string_view application,
                      std::string_view key, Unsigned& variable) {
    unsigned char bytes[sizeof(Unsigned)];
    if (!ConfigRead(handle, application, key, bytes, sizeof bytes)) return false;
    Unsigned value = 0;
    for (size_t i = 0; i < sizeof bytes; ++i)
        value |= static_cast<Unsigned>(Unsigned{bytes[i]} << (8 * i));
    variable = value;
    return true;
}

// Declared here for WriteLittleEndian; it is defined further down, in the second unnamed
// namespace.
bool WriteItem(const ConfigHandle& handle, std::string_view application, std::string_view key,
               std::string_view bytes, Presentation presentation, uint32_t width);

template <typename Unsigned>
bool WriteLittleEndian(const ConfigHandle& handle, std::string_view application,
                       std::string_view key, Unsigned value) {
    char bytes[sizeof(Unsigned)];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    // A number stays a number in the text form, in its own width.
    return WriteItem(handle, application, key, std::string_view(bytes, sizeof bytes),
                     Presentation::Numbers, sizeof bytes);
}

// Text of printable characters is written back as text; other bytes as the writer sees fit.
Presentation TextPresentation(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Presentation::Automatic;
    }
    return Presentation::Text;
}

}  // namespace

// The result of the close is dropped here; a failed save then shows only in the log.
ConfigHandle::~ConfigHandle() {
    if (file_) (void)ConfigClose(*this);
}

// The handle's current file is closed before it takes the other one, so its user count drops
// exactly once.
ConfigHandle& ConfigHandle::operator=(ConfigHandle&& other) noexcept {
    if (this != &other) {
        if (file_) (void)ConfigClose(*this);
        file_ = std::move(other.file_);
    }
    return *this;
}

void SetConfigLockWait(std::chrono::milliseconds wait) {
    lockWaitMs.store(wait.count());
}

void SetConfigLog(const LogIdentity& identity) {
    std::lock_guard<std::mutex> hold(logMutex);
    ConfigLog() = identity;
}

ConfigHandle ConfigOpen(std::string_view name, bool useText) {
    return OpenStore(name, useText, false);
}

ConfigHandle ConfigCreate(std::string_view name, bool useText) {
    return OpenStore(name, useText, true);
}

// The entry never joins the open list and holds no writer lock, so another open of the same store
// gets its own tree. Because readOnly is set, ConfigClose returns at once and never saves.
ConfigHandle ConfigOpenReadOnly(std::string_view givenName, bool useText) {
    auto file = std::make_shared<ConfigStoreFile>();
    file->name = useText ? TextStoreName(givenName) : std::string(givenName);
    file->path = PosixPath(file->name);
    file->form = useText ? StoreForm::Text : StoreForm::Profile;
    file->users = 1;
    file->readOnly = true;
    std::string content;
    std::string reason;
    // Saves rename whole files into place: a read without the lock sees a complete file.
    if (!ReadStoreFile(file->name, content, reason)) {
        // A failed read that leaves the reason empty returns an empty handle without a log line.
        if (!reason.empty())
            LogFailure("Configuration file " + file->name + " cannot be read: " + reason);
        return {};
    }
    if (!LoadFile(*file, std::move(content))) return {};
    return ConfigAccess::Make(std::move(file));
}

bool ConfigClose(ConfigHandle& handle) {
    // The handle is emptied first, so it is empty whatever this close returns.
    std::shared_ptr<ConfigStoreFile> file = ConfigAccess::Take(handle);
    if (!file || file->readOnly) return true;
    OpenFileList& list = OpenFiles();
    // List then file, the order OpenStore uses, so a close and an open cannot deadlock.
    LockHolder holdList(list.lock);
    LockHolder holdFile(file->lock);
    if (--file->users > 0) return true;
    // An unmodified file is never rewritten; its close succeeds even if saving would fail.
    bool saved = !file->modified || SaveFile(*file);
    // The entry leaves the list whatever the save gave, so the next open reads the file from disk.
    list.files.erase(std::remove(list.files.begin(), list.files.end(), file), list.files.end());
    file->fileLock = StoreFileLock{};  // other writers may come in now
    file->tree.clear();
    return saved;
}

bool ConfigValid(const ConfigHandle& handle) {
    return handle.Valid();
}

bool ConfigItemSize(const ConfigHandle& handle, std::string_view application, std::string_view key,
                    size_t& size) {
    // The size is zeroed before any check, so it is 0 after every failure.
    size = 0;
    ConfigStoreFile* file = ConfigAccess::File(handle);
    if (file == nullptr) return false;
    LockHolder hold(file->lock);
    // For a single value the size comes from the tree directly. Only name lists are built, to be
    // measured.
    if (!application.empty() && !key.empty()) {
        const ConfigValue* value = FindValue(file->tree, application, key);
        if (value == nullptr) return false;
        size = value->bytes.size();
        return true;
    }
    std::string names;
    if (!ItemBytes(*file, application, key, names)) return false;
    size = names.size();
    return true;
}

bool ConfigRead(const ConfigHandle& handle, std::string_view application, std::string_view key,
                std::string& value) {
    ConfigStoreFile* file = ConfigAccess::File(handle);
    if (file == nullptr) return false;
    LockHolder hold(file->lock);
    return ItemBytes(*file, application, key, value);
}

// Needs exactly size bytes; a value of any other size fails with the buffer untouched.
bool ConfigRead(const ConfigHandle& handle, std::string_view application, std::string_view key,
                void* buffer, size_t size) {
    ConfigStoreFile* file = ConfigAccess::File(handle);
    if (file == nullptr) return false;
    // A size of 0 returns true before any lookup, even for a missing item or a closed store.
    if (size == 0) return true;
    LockHolder hold(file->lock);
    if (!application.empty() && !key.empty()) {
        const ConfigValue* value = FindValue(file->tree, application, key);
        if (value == nullptr || value->bytes.size() != size) return false;
        std::memcpy(buffer, value->bytes.data(), size);
        return true;
    }
    std::string names;
    if (!ItemBytes(*file, application, key, names) || names.size() != size) return false;
    std::memcpy(buffer, names.data(), size);
    return true;
}

bool ConfigReadExact(const ConfigHandle& handle, std::string_view application, std::string_view key,
                     uint32_t& variable) {
    return ReadLittleEndian(handle, application, key, variable);
}

bool ConfigReadExact(const ConfigHandle& handle, std::string_view application, std::string_view key,
                     uint16_t& variable) {
    return ReadLittleEndian(handle, application, key, variable);
}

bool ConfigReadExact(const ConfigHandle& handle, std::string_view application, std::string_view key,
                     uint8_t& variable) {
    return ReadLittleEndian(handle, application, key, variable);
}

// Any nonzero byte reads as true. Only a one-byte value is accepted.
bool ConfigReadExact(const ConfigHandle& handle, std::string_view application, std::string_view key,
                     bool& variable) {
    uint8_t byte;
    if (!ReadLittleEndian(handle, application, key, byte)) return false;
    variable = byte != 0;
    return true;
}

bool ConfigReadString(const ConfigHandle& handle, std::string_view application,
                      std::string_view key, std::string& text, size_t capacity) {
    ConfigStoreFile* file = ConfigAccess::File(handle);
    if (file == nullptr) return false;
    LockHolder hold(file->lock);
    std::string bytes;
    // The capacity is checked against the whole value, including anything after its first NUL. For
    // example, "ab\0" (3 bytes) fails with capacity 2, and with capacity 3 gives "ab".
    if (!ItemBytes(*file, application, key, bytes) || bytes.size() > capacity) return false;
    // With no NUL, find gives npos and the whole value is kept.
    bytes.resize(std::min(bytes.find('\0'), bytes.size()));
    text = std::move(bytes);
    return true;
}

namespace {

// Every write goes here; the presentation says how the text form shows the value.
bool WriteItem(const ConfigHandle& handle, std::string_view application, std::string_view key,
               std::string_view bytes, Presentation presentation, uint32_t width) {
    ConfigStoreFile* file = ConfigAccess::File(handle);
    if (file == nullptr || application.empty() || key.empty()) return false;
    LockHolder hold(file->lock);
    if (!MayChange(*file, application, key)) return false;
    if (file->form == StoreForm::Profile) {
        std::string refusal;
        // For example, a value of 70000 bytes is refused for a binary store but accepted for a
        // text one.
        if (bytes.size() > kProfileValueLimit) {
            refusal = "the value has " + std::to_string(bytes.size()) +
                      " bytes; a binary configuration file " + "holds at most " +
                      std::to_string(kProfileValueLimit) + " (the text form has no such limit)";
        } else if (application.size() > kProfileNameLimit || key.size() > kProfileNameLimit) {
            refusal = "the name is too long for a binary configuration file";
        } else if (application.find('\0') != std::string_view::npos ||
                   key.find('\0') != std::string_view::npos) {
            refusal = "a binary configuration file cannot hold a name with a NUL byte";
        }
        if (!refusal.empty()) {
            LogFailure("Not written to " + file->name + ": " +
                       std::string(application.substr(0, 64)) + " / " +
                       std::string(key.substr(0, 64)) + ": " + refusal);
            return false;
        }
    }
    // A new application and key are made only once every check has passed, so a refusal never
    // leaves an empty application behind.
    auto app = file->tree.find(application);
    if (app == file->tree.end())
        app = file->tree.emplace(std::string(application), ConfigKeys{}).first;
    auto found = app->second.find(key);
    if (found == app->second.end())
        found = app->second.emplace(std::string(key), ConfigValue{}).first;
    found->second.bytes.assign(bytes);
    found->second.presentation = presentation;
    found->second.width = width;
    file->modified = true;
    return true;
}

}  // namespace

bool ConfigWrite(const ConfigHandle& handle, std::string_view application, std::string_view key,
                 std::string_view bytes) {
    // Raw bytes leave the choice of form to the text writer; the width of 1 marks no number width.
    return WriteItem(handle, application, key, bytes, Presentation::Automatic, 1);
}

bool ConfigWriteVar(const ConfigHandle& handle, std::string_view application, std::string_view key,
                    uint32_t value) {
    return WriteLittleEndian(handle, application, key, value);
}

bool ConfigWriteVar(const ConfigHandle& handle, std::string_view application, std::string_view key,
                    uint16_t value) {
    return WriteLittleEndian(handle, application, key, value);
}

bool ConfigWriteVar(const ConfigHandle& handle, std::string_view application, std::string_view key,
                    uint8_t value) {
    return WriteLittleEndian(handle, application, key, value);
}

bool ConfigWriteVar(const ConfigHandle& handle, std::string_view application, std::string_view key,
                    bool value) {
    // A bool is written as the one-byte number 0 or 1, which ConfigReadExact for bool reads back.
    return WriteLittleEndian(handle, application, key, static_cast<uint8_t>(value ? 1 : 0));
}

bool ConfigWriteString(const ConfigHandle& handle, std::string_view application,
                       std::string_view key, std::string_view text) {
    // "ab\0cd" is stored as "ab". The presentation is chosen from the cut text only.
    std::string_view cut = text.substr(0, std::min(text.find('\0'), text.size()));
    return WriteItem(handle, application, key, cut, TextPresentation(cut), 1);
}

std::vector<std::string> ConfigUnreadableLines(const ConfigHandle& handle) {
    ConfigStoreFile* file = ConfigAccess::File(handle);
    if (file == nullptr) return {};
    LockHolder hold(file->lock);
    // A copy, taken under the lock, so the caller can use it after other threads write.
    return file->unplacedTexts;
}

std::vector<std::string> ConfigDuplicateKeys(const ConfigHandle& handle) {
    ConfigStoreFile* file = ConfigAccess::File(handle);
    if (file == nullptr) return {};
    LockHolder hold(file->lock);
    return file->duplicateTexts;
}

bool ConfigDeleteKey(const ConfigHandle& handle, std::string_view application,
                     std::string_view key) {
    ConfigStoreFile* file = ConfigAccess::File(handle);
    if (file == nullptr) return false;
    LockHolder hold(file->lock);
    auto app = file->tree.find(application);
    // A missing application is a success before MayChange runs. The store is not marked changed,
    // and even a read-only store gives true.
    if (app == file->tree.end()) return true;
    if (!MayChange(*file, application, key)) return false;
    auto found = app->second.find(key);
    // The application stays in the tree even when its last key goes. It is still marked changed
    // when the key was absent.
    if (found != app->second.end()) app->second.erase(found);
    file->modified = true;
    return true;
}

bool ConfigDeleteApplication(const ConfigHandle& handle, std::string_view application) {
    ConfigStoreFile* file = ConfigAccess::File(handle);
    if (file == nullptr) return false;
    LockHolder hold(file->lock);
    // MayChange runs before the lookup, so a read-only store fails even for an absent application.
    if (!MayChange(*file, application, "")) return false;
    auto app = file->tree.find(application);
    if (app != file->tree.end()) file->tree.erase(app);
    file->modified = true;
    return true;
}

bool ConfigCopyApplication(const ConfigHandle& handle, std::string_view from, std::string_view to) {
    ConfigStoreFile* file = ConfigAccess::File(handle);
    // Empty names are refused before the lock, as in WriteItem.
    if (file == nullptr || from.empty() || to.empty()) return false;
    LockHolder hold(file->lock);
    auto source = file->tree.find(from);
    if (source == file->tree.end()) return false;
    // Copying onto itself succeeds without MayChange and without marking the store changed.
    if (from == to) return true;
    if (!MayChange(*file, to, "")) return false;
    // The source keys are copied out before the target is looked up or made.
    ConfigKeys copy = source->second;
    auto target = file->tree.find(to);
    if (target == file->tree.end())
        target = file->tree.emplace(std::string(to), ConfigKeys{}).first;
    // Keys that only the target has are kept; keys that both have take the source's value.
    for (auto& [name, value] : copy) target->second.insert_or_assign(name, std::move(value));
    file->modified = true;
    return true;
}

bool ConfigRenameApplication(const ConfigHandle& handle, std::string_view from,
                             std::string_view to) {
    // Equal names only report whether the handle is open. Neither application is looked up.
    if (from == to) return ConfigValid(handle);
    ConfigStoreFile* file = ConfigAccess::File(handle);
    if (file == nullptr) return false;
    LockHolder hold(file->lock);  // recursive: the copy takes it again
    if (!ConfigCopyApplication(handle, from, to)) return false;
    // The copy succeeds only when from exists and differs from to, so this find always lands on
    // it. The copy has already marked the store changed.
    file->tree.erase(file->tree.find(from));
    return true;
}

NameListCursor NameListOpen(const ConfigHandle& handle, std::string_view application,
                            std::string_view key) {
    NameListCursor cursor;
    // Any item can be walked: a name list or a single value.
    if (!ConfigRead(handle, application, key, cursor.buffer)) cursor.buffer.clear();
    return cursor;
}

// A capacity of 0 means no limit. A name that fits within the capacity comes whole and takes its
// NUL along. A longer one is returned in pieces. For example, "ABCDE\0X\0\0" with capacity 2 gives
// "AB", "CD", "E", "X", then "" at the closing NUL.
std::string NameListNext(NameListCursor& cursor, size_t capacity) {
    std::string name;
    const std::string& buffer = cursor.buffer;
    while (cursor.position < buffer.size()) {
        char c = buffer[cursor.position];
        if (c == '\0') {
            ++cursor.position;
            return name;
        }
        // This is reached only for a byte that is not NUL, because the NUL test comes first.
        if (capacity != 0 && name.size() == capacity) break;
        name.push_back(c);
        ++cursor.position;
    }
    // A name that exactly fills the capacity takes its NUL along; left behind, it would
    // read as the end of the list.
    if (cursor.position < buffer.size() && buffer[cursor.position] == '\0') ++cursor.position;
    return name;
}

// Frees the buffer's memory and sets the position back to the start, so a later NameListNext
// returns "".
void NameListClose(NameListCursor& cursor) {
    cursor.buffer.clear();
    cursor.buffer.shrink_to_fit();
    cursor.position = 0;
}

}  // namespace vorna
