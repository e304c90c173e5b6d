// Unique names; see unique_names.h.
#include "delivery/unique_names.h"

#include "platform/tasks.h"

namespace vorna {

namespace {

constexpr int kCreateTries = 10000;

Lock counterLock;
char counter[9] = "00000000";

char StepDigit(char c, bool& carry) {
    carry = false;
    if (c == '9') return 'A';
    if (c == 'Z') {
        carry = true;
        return '0';
    }
    return static_cast<char>(c + 1);
}

}  // namespace

std::string NextUniqueStem() {
    LockHolder hold(counterLock);
    std::string value(counter, 8);
    for (int i = 7; i >= 0; --i) {
        bool carry;
        counter[i] = StepDigit(counter[i], carry);
        if (!carry) break;  // the first character wraps without carry
    }
    return value;
}

void ResetUniqueNames() {
    LockHolder hold(counterLock);
    std::string("00000000").copy(counter, 8);
}

// The names are our own: the directory is looked up once, the names taken as they stand.
std::string UniqueFileName(std::string_view directory, std::string_view extension) {
    std::string place = PosixPath(directory);
    for (;;) {
        std::string candidate = place + NextUniqueStem() + std::string(extension);
        if (!FileExistsExact(candidate)) return candidate;
    }
}

FileHandle CreateUniqueFile(std::string_view directory, std::string_view extension,
                            std::string& path) {
    std::string place = PosixPath(directory);
    for (int i = 0; i < kCreateTries; ++i) {
        path = place + NextUniqueStem() + std::string(extension);
        bool taken = false;
        FileHandle file = FileCreateNewExact(path, taken);
        if (file || !taken) return file;  // created, or a failure a new name will not mend
    }
    path.clear();
    return FileHandle();
}

}  // namespace vorna
