// The lines typed at tnmap's prompt, and Ctrl-C there. One implementation
// per platform: line_editor_posix.cpp edits lines and keeps their history in
// a file; line_editor_windows.cpp reads the console's lines as UTF-16, the
// console keeping the session's lines under the up arrow.
#pragma once

#include <memory>
#include <string>

namespace tnmap {

class LineEditor {
 public:
  enum class Read { Line, Cancelled, End };  // a line; Ctrl-C; Ctrl-D or the input's end

  // Lines typed earlier are read from history_path, and every entry added is
  // kept in it; an empty path keeps no history.
  explicit LineEditor(const std::string& history_path);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Shows prompt and reads one line into *line, without its line end.
  Read ReadLine(const char* prompt, std::string* line);
  // Adds a statement to the history, as one entry however many lines it
  // took (OneLineForm).
  void AddHistory(const std::string& entry);
  // While a statement runs, from Running(true) to Running(false), Ctrl-C
  // asks it to stop: the next read or write of a file fails (a long Load or
  // Save ends there, keeping what a failed one keeps) and StopRequested()
  // answers true until Running(false).
  void Running(bool running);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether Ctrl-C asked the statement running at the prompt to stop.
bool StopRequested();

}  // namespace tnmap
