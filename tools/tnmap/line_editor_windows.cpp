// The prompt's lines on Windows: the console's own line editing (its keys,
// and the lines of the session under the up arrow; no history file is kept),
// read with ReadConsoleW as UTF-16, so that every character typed arrives
// whatever the console's code pages are; plain lines from anything that is
// no console. Ctrl-C cancels the line being typed, or asks the statement
// running to stop.
//
// The console calls the Ctrl-C handler on a thread of its own. While a
// statement runs, the handler makes the reference host fail the next read
// and write of a file (refhost_fail_read, refhost_fail_write only set the
// number of the call to fail).
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "refhost/refhost_control.h"
#include "tools/tnmap/line_editor.h"
#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

volatile LONG g_running = 0;         // a statement runs
volatile LONG g_stop_requested = 0;  // Ctrl-C came while it ran
volatile LONG g_cancelled = 0;       // Ctrl-C came while a line was typed
HANDLE g_console_input = INVALID_HANDLE_VALUE;  // the console's input, to write to

// Ends a console read that Ctrl-C did not end (some consoles let the read go
// on): an Enter key, which the reader then finds cancelled and drops.
void EndTheRead() {
  INPUT_RECORD keys[2] = {};
  for (int i = 0; i < 2; ++i) {
    keys[i].EventType = KEY_EVENT;
    keys[i].Event.KeyEvent.bKeyDown = i == 0;
    keys[i].Event.KeyEvent.wRepeatCount = 1;
    keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    keys[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
  }
  DWORD written = 0;
  if (g_console_input != INVALID_HANDLE_VALUE) WriteConsoleInputW(g_console_input, keys, 2, &written);
}

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // closing the console ends tnmap
  if (InterlockedCompareExchange(&g_running, 0, 0) != 0) {
    refhost_fail_read(1);
    refhost_fail_write(1);
    InterlockedExchange(&g_stop_requested, 1);
  } else {
    InterlockedExchange(&g_cancelled, 1);  // first: the read may end at once
    EndTheRead();
  }
  return TRUE;
}

constexpr wchar_t kEndOfInput = 0x1A;  // Ctrl-Z, then Enter

}  // namespace

struct LineEditor::State {
  HANDLE input = INVALID_HANDLE_VALUE;
  bool console = false;
};

LineEditor::LineEditor(const std::string& /*history_path*/) : state_(std::make_unique<State>()) {
  state_->input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  state_->console = state_->input != INVALID_HANDLE_VALUE && state_->input != nullptr &&
                    GetConsoleMode(state_->input, &mode) != 0;
  if (state_->console)
    g_console_input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  SetConsoleCtrlHandler(OnControl, TRUE);
}

LineEditor::~LineEditor() {
  SetConsoleCtrlHandler(OnControl, FALSE);
  if (g_console_input != INVALID_HANDLE_VALUE) CloseHandle(g_console_input);
  g_console_input = INVALID_HANDLE_VALUE;
}

LineEditor::Read LineEditor::ReadLine(const char* prompt, std::string* line) {
  line->clear();
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  if (!state_->console) {
    if (!std::getline(std::cin, *line)) return Read::End;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return Read::Line;
  }
  InterlockedExchange(&g_cancelled, 0);
  std::wstring text;
  wchar_t buffer[4096];
  while (text.empty() || text.back() != L'\n') {
    DWORD got = 0;
    const BOOL read = ReadConsoleW(state_->input, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr);
    const bool aborted = !read && GetLastError() == ERROR_OPERATION_ABORTED;
    // Ctrl-C ends the read at once, and the handler's thread may come a
    // little later: a read that ends with nothing waits for it a moment.
    if (read && got == 0) {
      for (int wait = 0; wait < 20 && InterlockedCompareExchange(&g_cancelled, 0, 0) == 0; ++wait) Sleep(10);
    }
    if (aborted || InterlockedCompareExchange(&g_cancelled, 0, 0) != 0) {
      for (int wait = 0; wait < 20 && InterlockedCompareExchange(&g_cancelled, 0, 0) == 0; ++wait) Sleep(10);
      FlushConsoleInputBuffer(state_->input);  // the Enter EndTheRead wrote, and what was typed ahead
      std::fputs("^C\n", stdout);
      std::fflush(stdout);
      return Read::Cancelled;
    }
    if (!read || got == 0) return Read::End;
    text.append(buffer, got);
  }
  if (text[0] == kEndOfInput) return Read::End;
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  *line = Utf8FromUtf16(TnStringView(reinterpret_cast<const tn_char*>(text.data()), text.size()));
  return Read::Line;
}

void LineEditor::AddHistory(const std::string& /*entry*/) {}  // the console keeps its lines itself

void LineEditor::Running(bool running) {
  InterlockedExchange(&g_running, running ? 1 : 0);
  if (!running) {  // a Ctrl-C that came after the last read or write fails nothing later
    refhost_fail_read(0);
    refhost_fail_write(0);
  }
  InterlockedExchange(&g_stop_requested, 0);
}

bool StopRequested() { return InterlockedCompareExchange(&g_stop_requested, 0, 0) != 0; }

}  // namespace tnmap
