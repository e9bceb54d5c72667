// tnmap run: scripts from a file, from standard input, or typed at a prompt.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>

#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/interpreter.h"
#include "tools/tnmap/read_file.h"
#include "tools/tnmap/syntax.h"

namespace tnmap {
namespace {

void PrintSyntaxError(const SyntaxError& error) {
  PrintError("line " + std::to_string(error.line) + ", column " + std::to_string(error.column) +
             ": syntax error: " + error.message);
}

bool Load() {
  std::string problem;
  if (LoadModule(&problem)) return true;
  PrintError(problem);
  return false;
}

// Each line typed runs at once; errors are reported and the session goes on.
int Interactive() {
  if (!Load()) return kExitFailed;
  std::printf("tnmap: a Container is Container(...), a Map is Map(); members as c.Append(2). End with Ctrl-D.\n");
  Interpreter interpreter;
  std::string line;
  for (int number = 1;; ++number) {
    std::fputs(">> ", stdout);
    std::fflush(stdout);
    if (!std::getline(std::cin, line)) break;
    SyntaxError error;
    const std::optional<Script> script = ParseScript(line, number, &error);
    if (script) interpreter.Run(*script);
    else PrintSyntaxError(error);
  }
  std::fputs("\n", stdout);
  interpreter.Finish();
  return kExitOk;
}

}  // namespace

int RunScript(const std::string& path) {
  if (path.empty() && isatty(STDIN_FILENO)) return Interactive();
  std::string source;
  if (path.empty() || path == "-") {
    source.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::string reason;
    if (!ReadWholeFile(path, &source, &reason)) {
      PrintError("cannot read the script " + path + ": " + reason);
      return kExitFailed;
    }
  }
  SyntaxError error;
  const std::optional<Script> script = ParseScript(source, 1, &error);
  if (!script) {
    PrintSyntaxError(error);
    return kExitFailed;
  }
  if (!Load()) return kExitFailed;
  Interpreter interpreter;
  interpreter.Run(*script);
  interpreter.Finish();
  return interpreter.had_error() ? kExitFailed : kExitOk;
}

}  // namespace tnmap
