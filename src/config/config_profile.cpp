// The OS/2 profile layout: a 20-byte header, a chain of application records, each with a
// chain of key records, names and values elsewhere in the file by offset. The reader
// checks every offset and length before it touches bytes and stops at loops.
#include "config/config_profile.h"

#include <cstdint>
#include <cstdio>
#include <unordered_set>

namespace vorna {

namespace {

// The four bytes at offset 0 of the header must hold this value.
constexpr uint32_t kSignature = 0xFFFFFFFF;

// Little-endian. The caller must have checked that at + 4 is within data. Example: bytes 14 00 00
// 00 give 20.
uint32_t GetU32(std::string_view data, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
}

uint16_t GetU16(std::string_view data, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(data[at]) |
                                 static_cast<unsigned char>(data[at + 1]) << 8);
}

// Writes into bytes the string already has and never grows it.
void PutU32(std::string& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutU16(std::string& out, size_t at, uint16_t value) {
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>(value >> 8);
}

// Example: 20 gives "0x14", used in the reasons.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Only the first failure is kept in reason_. visited_ holds the offsets of both kinds of record,
// so any record reached a second time stops the reading.
class ProfileReader {
  public:
    explicit ProfileReader(std::string_view data) : data_(data) {}

    // On failure the tree is cleared, so the caller never sees a partly read profile.
    bool Read(ConfigTree& tree, std::string& reason) {
        ReadChains(tree);
        if (reason_.empty()) return true;
        tree.clear();
        reason = reason_;
        return false;
    }

  private:
    // Header fields: signature at 0, first application record at 4, file size at 8.
    void ReadChains(ConfigTree& tree) {
        if (data_.size() < kProfileHeaderSize) {
            Fail("it is shorter than the 20-byte header");
            return;
        }
        if (GetU32(data_, 0) != kSignature) {
            Fail("it has no profile signature");
            return;
        }
        if (GetU32(data_, 8) != data_.size()) {
            Fail("its header gives the size " + std::to_string(GetU32(data_, 8)) +
                 " but it holds " + std::to_string(data_.size()) + " bytes");
            return;
        }
        uint32_t application = GetU32(data_, 4);
        // RenderProfile writes the header size at 4 even when the profile is empty. For an empty
        // tree the size is also 20, so 20 == 20 reads as no applications.
        if (application == data_.size()) application = 0;  // an empty profile
        while (application != 0 && reason_.empty()) ReadApplication(application, tree);
    }

    // Reads one application record and its keys; returns the next record's offset.
    void ReadApplication(uint32_t& at, ConfigTree& tree) {
        // Application record: next application at 0, first key at 4, name fields at 12.
        if (!RecordFits(at, kProfileApplicationRecordSize, "an application")) return;
        if (!visited_.insert(at).second) {
            Fail("the application chain loops back to " + Hex(at));
            return;
        }
        uint32_t next = GetU32(data_, at);
        uint32_t key = GetU32(data_, at + 4);
        std::string name;
        if (!ReadName(at + 12, "application record at " + Hex(at), name)) return;
        // A repeated application name fails rather than merging its keys.
        auto [inserted, isNew] = tree.emplace(name, ConfigKeys{});
        if (!isNew) {
            Fail("the application record at " + Hex(at) + " repeats a name");
            return;
        }
        while (key != 0 && reason_.empty()) ReadKey(key, inserted->second);
        // Writing to the caller's variable advances the loop in ReadChains; a next of 0 ends the
        // chain.
        at = next;
    }

    // Key record: next key at 0, name fields at 8, twin value lengths at 16 and 18, value offset
    // at 20.
    void ReadKey(uint32_t& at, ConfigKeys& keys) {
        if (!RecordFits(at, kProfileKeyRecordSize, "a key")) return;
        if (!visited_.insert(at).second) {
            Fail("a key chain loops back to " + Hex(at));
            return;
        }
        uint32_t next = GetU32(data_, at);
        std::string where = "key record at " + Hex(at);
        std::string name;
        if (!ReadName(at + 8, where, name)) return;
        uint16_t length = GetU16(data_, at + 16);
        if (GetU16(data_, at + 18) != length) {
            Fail("the " + where + " gives two different value lengths");
            return;
        }
        uint32_t offset = GetU32(data_, at + 20);
        // The sum is taken in 64 bits so it cannot wrap. A value of length 0 is allowed, unlike a
        // name.
        if (uint64_t{offset} + length > data_.size()) {
            Fail("the value of the " + where + " lies past the end of the file");
            return;
        }
        auto [inserted, isNew] = keys.emplace(name, ConfigValue{});
        if (!isNew) {
            Fail("the " + where + " repeats a name");
            return;
        }
        inserted->second.bytes.assign(data_.substr(offset, length));
        at = next;
    }

    // The twin 16-bit lengths (with the NUL) at fields, the name's offset after them.
    bool ReadName(size_t fields, const std::string& where, std::string& name) {
        // The length counts the trailing NUL, so 0 is rejected and the stored name leaves out its
        // last byte. Example: "Lists" has length 6.
        uint16_t length = GetU16(data_, fields);
        if (GetU16(data_, fields + 2) != length)
            return Fail("the " + where + " gives two different name lengths");
        uint32_t offset = GetU32(data_, fields + 4);
        if (length == 0 || uint64_t{offset} + length > data_.size()) {
            return Fail("the name of the " + where + " lies past the end of the file");
        }
        if (data_[offset + length - 1] != '\0')
            return Fail("the name of the " + where + " is not terminated");
        name.assign(data_.substr(offset, length - 1));
        return true;
    }

    // Offsets inside the header are rejected, and the fixed fields of the record must lie within
    // the file before any is read.
    bool RecordFits(uint32_t at, size_t size, const char* kind) {
        if (at < kProfileHeaderSize || uint64_t{at} + size > data_.size()) {
            return Fail(std::string(kind) + " record offset (" + Hex(at) +
                        ") lies outside the file");
        }
        return true;
    }

    // Returns false so callers can write "return Fail(...)".
    bool Fail(std::string reason) {
        if (reason_.empty()) reason_ = std::move(reason);
        return false;
    }

    // A view only: the bytes must outlive the reader, as they do within ParseProfile's single
    // expression.
    std::string_view data_;
    std::unordered_set<uint32_t> visited_;
    std::string reason_;
};

// Appends a name with its NUL and fills in the twin lengths and the offset at fields.
void PutName(std::string& out, size_t fields, const std::string& name) {
    PutU16(out, fields, static_cast<uint16_t>(name.size() + 1));
    PutU16(out, fields + 2, static_cast<uint16_t>(name.size() + 1));
    PutU32(out, fields + 4, static_cast<uint32_t>(out.size()));
    out += name;
    out.push_back('\0');
}

}  // namespace

bool ParseProfile(std::string_view data, ConfigTree& tree, std::string& reason) {
    tree.clear();
    return ProfileReader(data).Read(tree, reason);
}

// The first pass checks limits and sums the final size without writing; the second pass builds the
// file, so nothing is produced for a tree that fails a check.
bool RenderProfile(const ConfigTree& tree, std::string& out, std::string& reason) {
    uint64_t total = kProfileHeaderSize;
    for (const auto& [application, keys] : tree) {
        if (application.size() > kProfileNameLimit) {
            reason = "an application name is longer than " + std::to_string(kProfileNameLimit) +
                     " bytes";
            return false;
        }
        // Record, name and its NUL. A key adds its value bytes too.
        total += kProfileApplicationRecordSize + application.size() + 1;
        for (const auto& [name, value] : keys) {
            if (name.size() > kProfileNameLimit) {
                reason = "a key name in " + application + " is longer than " +
                         std::to_string(kProfileNameLimit) + " bytes";
                return false;
            }
            if (value.bytes.size() > kProfileValueLimit) {
                reason = "the value of " + application + " / " + name + " has " +
                         std::to_string(value.bytes.size()) +
                         " bytes; a binary configuration file holds at most " +
                         std::to_string(kProfileValueLimit);
                return false;
            }
            total += kProfileKeyRecordSize + name.size() + 1 + value.bytes.size();
        }
    }
    // Every offset and the size field are 32 bits wide.
    if (total > UINT32_MAX) {
        reason = "the store is larger than a binary configuration file can hold";
        return false;
    }

    std::string file(kProfileHeaderSize, '\0');
    file.reserve(total);
    PutU32(file, 0, kSignature);
    PutU32(file, 4, static_cast<uint32_t>(kProfileHeaderSize));  // also for an empty profile
    // 0 means no record yet; no record can start at 0, where the header lies.
    size_t previousApplication = 0;
    for (const auto& [application, keys] : tree) {
        size_t record = file.size();
        file.append(kProfileApplicationRecordSize, '\0');
        // The previous record's next field (its offset 0) is pointed at this one. The last
        // record's next stays 0, which ends the chain for the reader.
        if (previousApplication != 0)
            PutU32(file, previousApplication, static_cast<uint32_t>(record));
        previousApplication = record;
        PutName(file, record + 12, application);
        size_t previousKey = 0;
        for (const auto& [name, value] : keys) {
            size_t keyRecord = file.size();
            file.append(kProfileKeyRecordSize, '\0');
            // The first key is linked from the application's key field at record + 4, each later
            // key from the previous key's next field.
            PutU32(file, previousKey != 0 ? previousKey : record + 4,
                   static_cast<uint32_t>(keyRecord));
            previousKey = keyRecord;
            PutName(file, keyRecord + 8, name);
            PutU16(file, keyRecord + 16, static_cast<uint16_t>(value.bytes.size()));
            PutU16(file, keyRecord + 18, static_cast<uint16_t>(value.bytes.size()));
            // The value follows right after the key's name, at the current end of the file.
            PutU32(file, keyRecord + 20, static_cast<uint32_t>(file.size()));
            file += value.bytes;
        }
    }
    // The size written at 8 equals total, which ParseProfile requires to match the file's length.
    PutU32(file, 8, static_cast<uint32_t>(file.size()));
    out = std::move(file);
    return true;
}

}  // namespace vorna
