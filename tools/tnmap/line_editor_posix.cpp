// The prompt's lines through libedit: editing keys, the history file, and
// Ctrl-C cancelling the line being typed or stopping the statement running.
//
// libedit reads the terminal through ReadCharacter below, which waits for a
// key or for Ctrl-C at once: the SIGINT handler writes a byte into a pipe, so
// an interrupt that comes while libedit is busy between two reads still ends
// the wait, which a read interrupted by the signal would miss. While a
// statement runs, the handler makes the reference host fail the next read
// and write of a file instead (refhost_fail_read, refhost_fail_write: they
// only set the call number to fail, and the host is used from this thread
// alone).
#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "refhost/refhost_control.h"
#include "tools/tnmap/line_editor.h"

namespace tnmap {
namespace {

volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_running = 0;         // a statement runs
volatile sig_atomic_t g_stop_requested = 0;  // Ctrl-C came while it ran
int g_wake[2] = {-1, -1};  // the SIGINT handler writes into [1]

void OnInterrupt(int) {
  if (g_running) {
    g_stop_requested = 1;
    refhost_fail_read(1);
    refhost_fail_write(1);
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, "\n", 1);  // after the terminal's ^C
    errno = saved;
    return;
  }
  g_interrupted = 1;
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = write(g_wake[1], &byte, 1);
  errno = saved;
}

void DrainWake() {
  char bytes[64];
  while (read(g_wake[0], bytes, sizeof bytes) > 0) {
  }
}

// One character typed, decoded from UTF-8; -1 with errno EINTR on Ctrl-C,
// 0 at the input's end.
int ReadCharacter(EditLine*, wchar_t* character) {
  std::mbstate_t state{};
  while (true) {
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (waits[1].revents & POLLIN) {
      DrainWake();
      errno = EINTR;
      return -1;
    }
    char byte = 0;
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count == 0) return 0;
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const size_t used = std::mbrtowc(character, &byte, 1, &state);
    if (used == static_cast<size_t>(-2)) continue;  // a character of several bytes, not complete yet
    if (used == static_cast<size_t>(-1)) {          // not UTF-8: the byte alone, as libedit would
      state = std::mbstate_t{};
      *character = static_cast<unsigned char>(byte);
    }
    return 1;
  }
}

const char* g_prompt = "";

const char* Prompt(EditLine*) { return g_prompt; }

constexpr int kHistorySize = 1000;

bool IsUtf8CharacterType() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

}  // namespace

struct LineEditor::State {
  EditLine* editor = nullptr;
  History* history = nullptr;
  HistEvent event{};
  std::string history_path;
  bool told_history_failed = false;
  std::string previous_character_type;
  struct sigaction previous_interrupt {};
};

LineEditor::LineEditor(const std::string& history_path) : state_(std::make_unique<State>()) {
  state_->history_path = history_path;
  // Scripts are UTF-8, so the characters typed are read as UTF-8: the user's
  // character type when it is UTF-8, else C.UTF-8.
  state_->previous_character_type = std::setlocale(LC_CTYPE, nullptr);
  if (!std::setlocale(LC_CTYPE, "") || !IsUtf8CharacterType()) std::setlocale(LC_CTYPE, "C.UTF-8");

  if (pipe(g_wake) == 0) {
    for (const int end : g_wake) {
      fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
      fcntl(end, F_SETFD, FD_CLOEXEC);
    }
  }
  // Ctrl-C wakes the read instead of ending tnmap.
  struct sigaction interrupt {};
  interrupt.sa_handler = OnInterrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, &state_->previous_interrupt);

  state_->history = history_init();
  if (state_->history) {
    history(state_->history, &state_->event, H_SETSIZE, kHistorySize);
    history(state_->history, &state_->event, H_SETUNIQUE, 1);
    if (!history_path.empty()) history(state_->history, &state_->event, H_LOAD, history_path.c_str());
  }
  state_->editor = el_init("tnmap", stdin, stdout, stderr);
  if (state_->editor) {
    el_set(state_->editor, EL_EDITOR, "emacs");
    el_set(state_->editor, EL_SIGNAL, 1);  // the terminal is put right around a signal
    el_set(state_->editor, EL_PROMPT, Prompt);
    if (g_wake[0] >= 0) el_set(state_->editor, EL_GETCFN, ReadCharacter);
    if (state_->history) el_set(state_->editor, EL_HIST, history, state_->history);
    el_source(state_->editor, nullptr);  // the user's ~/.editrc, when there is one
  }
}

LineEditor::~LineEditor() {
  if (state_->editor) el_end(state_->editor);
  if (state_->history) history_end(state_->history);
  sigaction(SIGINT, &state_->previous_interrupt, nullptr);
  for (int& end : g_wake) {
    if (end >= 0) close(end);
    end = -1;
  }
  std::setlocale(LC_CTYPE, state_->previous_character_type.c_str());
}

LineEditor::Read LineEditor::ReadLine(const char* prompt, std::string* line) {
  line->clear();
  if (!state_->editor) return Read::End;
  g_prompt = prompt;
  g_interrupted = 0;  // a Ctrl-C while a statement ran cancels nothing
  if (g_wake[0] >= 0) DrainWake();
  int count = 0;
  const char* text = el_gets(state_->editor, &count);
  if (g_interrupted) {
    el_reset(state_->editor);
    std::fputs("^C\n", stdout);
    std::fflush(stdout);
    return Read::Cancelled;
  }
  if (!text || count <= 0) return Read::End;
  line->assign(text, static_cast<size_t>(count));
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return Read::Line;
}

void LineEditor::AddHistory(const std::string& entry) {
  if (!state_->history || entry.empty()) return;
  history(state_->history, &state_->event, H_ENTER, entry.c_str());
  if (!state_->history_path.empty() &&
      history(state_->history, &state_->event, H_SAVE, state_->history_path.c_str()) < 0 &&
      !state_->told_history_failed) {
    std::fprintf(stderr, "tnmap: cannot write the history file %s; set TNMAP_HISTORY to another file\n",
                 state_->history_path.c_str());
    state_->told_history_failed = true;
  }
}

void LineEditor::Running(bool running) {
  g_running = running ? 1 : 0;
  if (!running) {  // a Ctrl-C that came after the last read or write fails nothing later
    refhost_fail_read(0);
    refhost_fail_write(0);
  }
  g_stop_requested = 0;
}

bool StopRequested() { return g_stop_requested != 0; }

}  // namespace tnmap
