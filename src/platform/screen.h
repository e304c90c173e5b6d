// Console screen: the log's scrolling region below a fixed banner row. On a terminal
// the rows are drawn with ANSI escape sequences; otherwise output is plain lines.
#pragma once

#include <functional>
#include <string_view>

#include "platform/tasks.h"

namespace vorna {

// True when standard output is a terminal.
bool ScreenPresent();

// Held by every screen operation; callers that write several pieces in a row take it
// around them.
Lock& ScreenLock();

// Blanks the whole screen (terminal only).
void ScreenClear();
// Rows from firstRow down scroll; rows above it stay. A text too long for one row
// continues on the next after indent columns. On a terminal the cursor goes to firstRow.
void SetScrollRegion(int firstRow, int indent);
// Writes at the cursor, going on to further rows (after the indent) when the text does
// not fit; the cursor stays after the text.
void ScreenWrite(std::string_view text);
// The cursor goes to the start of the next row; the region scrolls on its last row.
void ScreenNewLine();
// Writes at a fixed place without moving the log's cursor (terminal only).
void ScreenWriteAt(int row, int column, std::string_view text);
// Around a program that writes to the same console: the first leaves the cursor at the
// start of a fresh row for it, the second takes up the log after it.
void ScreenPutCursor();
void ScreenTakeCursor();

// At the end of the process: the whole screen scrolls again, the cursor stays below
// the last line written.
void ScreenRestore();

int ScreenColumns();
int ScreenRows();

// For tests: output goes to the sink instead of standard output, as a terminal of the
// given size or, with terminal false, as plain lines. An empty sink restores stdout.
using ScreenSink = std::function<void(std::string_view)>;
void SetScreenSink(ScreenSink sink, bool terminal, int columns, int rows);

}  // namespace vorna
