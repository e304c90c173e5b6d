// Confirmation codes; see confirmation_code.h.
#include "commands/confirmation_code.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/conversions.h"
#include "platform/files.h"

namespace vorna {

namespace {

// getrandom may return fewer bytes than asked, so it is called until all `count` are filled; EINTR
// retries, and any other error gives false with errno left for the caller's message.
bool RandomBytes(std::string& bytes, size_t count) {
    bytes.assign(count, '\0');
    size_t filled = 0;
    while (filled < count) {
        ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<ConfirmationKey> ConfirmationKey::LoadOrCreate(std::string_view directory,
                                                             KeyedDigest digest,
                                                             std::string& reason) {
    std::string name(directory);
    if (!name.empty() && name.back() != '/' && name.back() != '\\') name += '/';
    name += kConfirmationKeyFile;
    // A key is made only when no key file exists yet.
    if (!FileExists(name)) {
        std::string secret;
        if (!RandomBytes(secret, kConfirmationKeyBytes)) {
            reason = "no random bytes for the confirmation key: " + std::string(strerror(errno));
            return std::nullopt;
        }
        // The secret goes to a ".tmp" name first, after any leftover is removed, so the key name
        // never holds a partial secret.
        std::string temp = name + ".tmp";
        FileDelete(temp);
        bool ok = false;
        {
            FileHandle file = FileCreateNew(temp);
            // The sync comes before the move, so the secret is on disk before it appears under the
            // key name.
            ok = file && file.WriteString(secret) && file.Sync();
        }
        // Another process that made the key at the same moment wins; its key is read below.
        if (!ok || !FileMove(temp, name)) FileDelete(temp);
        // A failed move alone leaves ok true, and the key already at the name is read below.
        if (!ok) {
            reason = "the confirmation key file " + name + " cannot be written";
            return std::nullopt;
        }
    }
    std::string path = PosixPath(name);
    struct stat info;
    // The mode is narrowed on each load when any group or other bit is set; the chmod result is
    // not checked.
    if (stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0)
        (void)chmod(path.c_str(), 0600);  // a secret is for the daemon's eyes only
    std::string secret;
    // The size is checked before reading, so an oversized file is never read whole.
    if (FileSize(name) > kConfirmationKeyMaximum || !ReadWholeFile(name, secret)) {
        reason = "the confirmation key file " + name + " cannot be read";
        return std::nullopt;
    }
    if (secret.size() < kConfirmationKeyMinimum) {
        reason = "the confirmation key file " + name + " holds fewer than " +
                 std::to_string(kConfirmationKeyMinimum) + " bytes";
        return std::nullopt;
    }
    return ConfirmationKey(std::move(secret), std::move(digest));
}

std::string ConfirmationKey::Code(std::string_view timestamp, std::string_view listName,
                                  std::string_view address) const {
    // Example: timestamp "T", list "Staff" and address "a" give the text "T\nstaff\na".
    std::string text(timestamp);
    text += '\n';
    text += ToLowerAscii(listName);  // list names compare without regard to case
    text += '\n';
    text += address;
    // Without a digest function the code is empty.
    return digest_ ? digest_(text, secret_) : std::string();
}

}  // namespace vorna
