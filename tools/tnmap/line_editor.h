// The lines typed at tnmap's prompt. One implementation per platform:
// line_editor_posix.cpp edits lines and keeps their history in a file;
// line_editor_windows.cpp reads plain lines from the console.
#pragma once

#include <memory>
#include <string>

namespace tnmap {

class LineEditor {
 public:
  enum class Read { Line, Cancelled, End };  // a line; Ctrl-C; Ctrl-D or the input's end

  // Lines typed earlier are read from history_path, and every line typed is
  // added to it; an empty path keeps no history.
  explicit LineEditor(const std::string& history_path);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Shows prompt and reads one line into *line, without its line end.
  Read ReadLine(const char* prompt, std::string* line);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tnmap
