// tnmap run: scripts from a file, from standard input, or typed at a prompt.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/interpreter.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/line_editor.h"
#include "tools/tnmap/read_file.h"
#include "tools/tnmap/syntax.h"
#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

// The help text is two raw string literals that the language joins into one. The second is chosen
// per platform, and the #ifdef has to stand between the two, since inside a raw string a directive
// would be plain text.
constexpr const char* kPromptHelp = R"(Type statements as in a script; each runs when its line ends, and a line
with a '(' or '[' or a string still open goes on at the ".." prompt.

  c = Container(1, "two")      a Container holding copies of its arguments
  m = Map()                    an empty Map
  c.Append([1 2; 3 4])         members by name: Append Item Count Set Insert
  m.Set("k", 3+4i)             Remove Save Load; Map: Set Lookup Has Keys Count
  x = m.Lookup("k");           Remove Save Load InitHash. A ';' hides the value.
  disp(x)   show("f.tnv")      a value alone (all of it: a value of more than
                               1000 elements is shown by its corners); the
                               records of a value file
  clear c                      destroys an object (clear alone: everything)

Ctrl-C drops the line being typed, or stops the statement running (a long
Load or Save, which keeps what a failed one keeps), and keeps every object.
)"
#ifdef _WIN32
                                     R"(quit, exit or Ctrl-Z and Enter end tnmap, with status 1 if any statement
failed. The lines typed in this session are under the up arrow (the console
keeps them; no history file is kept).
)";
#else
                                     R"(quit, exit or Ctrl-D end tnmap, with status 1 if any statement failed.
Earlier statements are under the up arrow, each as one line; they are kept
in the file TNMAP_HISTORY names, else $XDG_STATE_HOME/tnmap_history or
~/.tnmap_history.
)";
#endif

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

// Where the prompt keeps its history: $TNMAP_HISTORY (empty: nowhere), else
// $XDG_STATE_HOME/tnmap_history, else the home folder's .tnmap_history.
std::string HistoryPath() {
  // Being set is enough here, so an empty TNMAP_HISTORY ends the search with an empty path. The
  // variables below must also be non-empty, or the search goes on to the next one.
  if (const char* path = std::getenv("TNMAP_HISTORY")) return path;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return std::string(state) + "/tnmap_history";
  for (const char* home_variable : {"HOME", "USERPROFILE"})
    if (const char* home = std::getenv(home_variable); home && *home) return std::string(home) + "/.tnmap_history";
  return "";
}

// A line that is a prompt command rather than a statement: the word alone,
// blanks around it allowed.
bool IsCommand(const std::string& line, const char* word) {
  // A blank or empty line gives npos, which the return tests before it uses the positions. For "
  // quit " first is 2 and last is 5, so four characters are compared with the word; "quit 3" does
  // not match and is left to the parser.
  const size_t first = line.find_first_not_of(" \t");
  const size_t last = line.find_last_not_of(" \t");
  return first != std::string::npos && line.compare(first, last - first + 1, word) == 0;
}

// Each statement runs when its line ends; a line that leaves a bracket or a
// string open is continued. Failures are reported and counted, and the
// session goes on; its status tells whether any happened. What is typed is
// on the screen already, so nothing is echoed.
int Interactive() {
  if (!Load()) return kExitFailed;
  std::printf("tnmap: a Container is Container(...), a Map is Map(); members as c.Append(2). "
              "help shows more; quit ends.\n");
  Interpreter interpreter;
  interpreter.set_stop_check(StopRequested);
  LineEditor editor(HistoryPath());
  std::string pending;  // the lines of a statement not complete yet
  // first_line is where the pending statement began. next_line counts the lines handed to the
  // parser, so quit, help and a cancelled line take no number.
  int first_line = 1, next_line = 1;
  while (true) {
    std::string line;
    const LineEditor::Read read = editor.ReadLine(pending.empty() ? ">> " : ".. ", &line);
    if (read == LineEditor::Read::End) {
      std::fputs("\n", stdout);
      break;
    }
    if (read == LineEditor::Read::Cancelled) {
      // Cancelling at the ".." prompt drops the earlier lines of the open statement too, but their
      // numbers stay used.
      pending.clear();
      continue;
    }
    // Commands are looked for only where a statement would begin: "quit" typed at the ".." prompt
    // is text of the open statement.
    if (pending.empty()) {
      if (IsCommand(line, "quit") || IsCommand(line, "exit")) {
        editor.AddHistory(line);
        break;
      }
      if (IsCommand(line, "help")) {
        editor.AddHistory(line);
        std::fputs(kPromptHelp, stdout);
        continue;
      }
      first_line = next_line;
    }
    ++next_line;
    pending += line;
    pending += '\n';
    SyntaxError error;
    const std::optional<Script> script = ParseScript(pending, first_line, &error);
    // pending is kept and parsed again from first_line together with the next line, so the
    // positions in a later error still fit the lines of the session.
    if (!script && error.incomplete) continue;
    // Added before the run, and for a statement with a syntax error as well, so it can be recalled
    // whatever comes of it.
    editor.AddHistory(OneLineForm(pending));
    if (script) {
      editor.Running(true);
      interpreter.Run(*script);
      editor.Running(false);
    } else {
      PrintSyntaxError(error);
      // The interpreter never sees a statement that does not parse, so the error is counted for it
      // here to reach the exit status.
      interpreter.CountError();
    }
    pending.clear();
  }
  // A statement still open when the input ends is dropped without being run. had_error is asked
  // after Finish, so a failure counted there would still reach the status.
  interpreter.Finish();
  return interpreter.had_error() ? kExitFailed : kExitOk;
}

}  // namespace

int RunScript(const std::string& path, bool echo) {
  // "-" reads standard input even at a terminal; an empty path does so only when the input is
  // piped or redirected.
  if (path.empty() && StandardInputIsTerminal()) return Interactive();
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
  const std::string shown = path.empty() || path == "-" ? "standard input" : path;
  // The text is converted in place, so the parser and EncodingHint both work on the converted
  // source.
  if (std::string problem; !TextAsUtf8(&source, &problem)) {
    PrintError(shown + ": " + problem);
    return kExitFailed;
  }
  SyntaxError error;
  const std::optional<Script> script = ParseScript(source, 1, &error);
  if (!script) {
    PrintSyntaxError(error);
    if (const std::string hint = EncodingHint(source); !hint.empty()) PrintError(shown + ": " + hint);
    return kExitFailed;
  }
  // Loading waits until the whole script has parsed: a syntax error anywhere is reported without
  // the module, and before any statement has run.
  if (!Load()) return kExitFailed;
  Interpreter interpreter;
  interpreter.set_echo(echo);
  interpreter.Run(*script);
  interpreter.Finish();
  return interpreter.had_error() ? kExitFailed : kExitOk;
}

}  // namespace tnmap
