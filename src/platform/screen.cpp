// Console screen over standard output. A terminal gets a fixed banner area and a
// scrolling region through ANSI escape sequences; anything else gets plain lines, so a
// service's journal never sees an escape sequence.
#include "platform/screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace vorna {

namespace {

constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 25;

struct Screen {
    Lock lock;
    bool initialised = false;
    bool terminal = false;
    int columns = kDefaultColumns;
    int rows = kDefaultRows;
    int firstRow = 0;
    int indent = 0;
    int column = 0;  // where the log's next character goes on its row
    bool regionSet = false;
    ScreenSink sink;
    bool sinkFixesSize = false;
};

Screen& State() {
    static Screen* screen = new Screen;  // used by tasks up to the end of the process
    return *screen;
}

void AskTerminalSize(Screen& s) {
    if (s.sinkFixesSize) return;
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        s.columns = size.ws_col;
        s.rows = size.ws_row;
    } else {
        s.columns = kDefaultColumns;
        s.rows = kDefaultRows;
    }
}

// Called with the lock held.
Screen& Ready() {
    Screen& s = State();
    if (!s.initialised) {
        s.initialised = true;
        s.terminal = isatty(STDOUT_FILENO) == 1;
        if (s.terminal) AskTerminalSize(s);
    }
    return s;
}

void Emit(Screen& s, std::string_view bytes) {
    if (bytes.empty()) return;
    if (s.sink) {
        s.sink(bytes);
        return;
    }
    const char* data = bytes.data();
    size_t count = bytes.size();
    while (count > 0) {
        ssize_t n = write(STDOUT_FILENO, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed or broken output loses the text
        data += n;
        count -= static_cast<size_t>(n);
    }
}

std::string MoveTo(int row, int column) {
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

void NewLineLocked(Screen& s) {
    Emit(s, s.terminal ? "\r\n" : "\n");
    s.column = 0;
}

}  // namespace

bool ScreenPresent() {
    LockHolder hold(State().lock);
    return Ready().terminal;
}

Lock& ScreenLock() {
    return State().lock;
}

int ScreenColumns() {
    LockHolder hold(State().lock);
    return Ready().columns;
}

int ScreenRows() {
    LockHolder hold(State().lock);
    return Ready().rows;
}

void ScreenClear() {
    LockHolder hold(State().lock);
    Screen& s = Ready();
    if (!s.terminal) return;
    AskTerminalSize(s);
    Emit(s, "\x1b[H\x1b[2J");
    s.column = 0;
}

void SetScrollRegion(int firstRow, int indent) {
    LockHolder hold(State().lock);
    Screen& s = Ready();
    s.firstRow = std::max(firstRow, 0);
    s.indent = std::max(indent, 0);
    if (!s.terminal) return;
    AskTerminalSize(s);
    if (s.firstRow + 1 >= s.rows) return;  // too small a screen for a region
    Emit(s, "\x1b[" + std::to_string(s.firstRow + 1) + ";" + std::to_string(s.rows) + "r" +
                MoveTo(s.firstRow, 0));
    s.column = 0;
    s.regionSet = true;
}

void ScreenRestore() {
    LockHolder hold(State().lock);
    Screen& s = Ready();
    if (!s.terminal) return;
    if (s.regionSet)
        Emit(s,
             "\x1b"
             "7\x1b[r\x1b"
             "8");  // setting the region moves the cursor
    s.regionSet = false;
    if (s.column != 0) NewLineLocked(s);
}

void ScreenWrite(std::string_view text) {
    LockHolder hold(State().lock);
    Screen& s = Ready();
    if (!s.terminal) {
        Emit(s, text);
        return;
    }
    // The indent always leaves at least one column for text, so every row makes progress.
    int indent = std::min(s.indent, s.columns - 1);
    size_t position = 0;
    while (position < text.size()) {
        if (s.column >= s.columns) {
            NewLineLocked(s);
            Emit(s, std::string(static_cast<size_t>(indent), ' '));
            s.column = indent;
        }
        size_t room = static_cast<size_t>(s.columns - s.column);
        size_t take = std::min(room, text.size() - position);
        Emit(s, text.substr(position, take));
        s.column += static_cast<int>(take);
        position += take;
    }
}

void ScreenNewLine() {
    LockHolder hold(State().lock);
    NewLineLocked(Ready());
}

void ScreenWriteAt(int row, int column, std::string_view text) {
    LockHolder hold(State().lock);
    Screen& s = Ready();
    if (!s.terminal || row < 0 || row >= s.rows || column < 0 || column >= s.columns) return;
    text = text.substr(0, static_cast<size_t>(s.columns - column));
    // Save and restore the cursor, so that the log goes on where it was.
    Emit(s,
         "\x1b"
         "7" +
             MoveTo(row, column) + std::string(text) +
             "\x1b"
             "8");
}

void ScreenPutCursor() {
    LockHolder hold(State().lock);
    Screen& s = Ready();
    if (s.terminal && s.column != 0) NewLineLocked(s);
}

void ScreenTakeCursor() {
    LockHolder hold(State().lock);
    // The program is taken to have ended its output with a line end, as programs do.
    Ready().column = 0;
}

void SetScreenSink(ScreenSink sink, bool terminal, int columns, int rows) {
    LockHolder hold(State().lock);
    Screen& s = State();
    s.initialised = false;
    s.sink = std::move(sink);
    s.sinkFixesSize = static_cast<bool>(s.sink);
    s.firstRow = 0;
    s.indent = 0;
    s.column = 0;
    s.regionSet = false;
    if (s.sink) {
        s.initialised = true;
        s.terminal = terminal;
        s.columns = std::max(columns, 1);
        s.rows = std::max(rows, 1);
    }
}

}  // namespace vorna
