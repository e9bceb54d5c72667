// The prompt's lines on Windows: plain lines from the console, without
// editing keys or a history file.
#include <cstdio>
#include <iostream>

#include "tools/tnmap/line_editor.h"

namespace tnmap {

struct LineEditor::State {};

LineEditor::LineEditor(const std::string&) : state_(std::make_unique<State>()) {}

LineEditor::~LineEditor() = default;

LineEditor::Read LineEditor::ReadLine(const char* prompt, std::string* line) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  if (!std::getline(std::cin, *line)) return Read::End;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return Read::Line;
}

}  // namespace tnmap
