// The prompt's lines through libedit: editing keys, the history file, and
// Ctrl-C cancelling the line being typed.
#include <histedit.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>

#include "tools/tnmap/line_editor.h"

namespace tnmap {
namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

const char* g_prompt = "";

const char* Prompt(EditLine*) { return g_prompt; }

constexpr int kHistorySize = 1000;

}  // namespace

struct LineEditor::State {
  EditLine* editor = nullptr;
  History* history = nullptr;
  HistEvent event{};
  std::string history_path;
  bool told_history_failed = false;
  struct sigaction previous_interrupt {};
};

LineEditor::LineEditor(const std::string& history_path) : state_(std::make_unique<State>()) {
  state_->history_path = history_path;
  // Ctrl-C interrupts the read (no SA_RESTART) instead of ending tnmap.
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
    if (state_->history) el_set(state_->editor, EL_HIST, history, state_->history);
    el_source(state_->editor, nullptr);  // the user's ~/.editrc, when there is one
  }
}

LineEditor::~LineEditor() {
  if (state_->editor) el_end(state_->editor);
  if (state_->history) history_end(state_->history);
  sigaction(SIGINT, &state_->previous_interrupt, nullptr);
}

LineEditor::Read LineEditor::ReadLine(const char* prompt, std::string* line) {
  line->clear();
  if (!state_->editor) return Read::End;
  g_prompt = prompt;
  g_interrupted = 0;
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
  if (state_->history && !line->empty()) {
    history(state_->history, &state_->event, H_ENTER, line->c_str());
    if (!state_->history_path.empty() &&
        history(state_->history, &state_->event, H_SAVE, state_->history_path.c_str()) < 0 &&
        !state_->told_history_failed) {
      std::fprintf(stderr, "tnmap: cannot write the history file %s; set TNMAP_HISTORY to another file\n",
                   state_->history_path.c_str());
      state_->told_history_failed = true;
    }
  }
  return Read::Line;
}

}  // namespace tnmap
