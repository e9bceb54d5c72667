// tnmap run: scripts from a file, from standard input, or typed at a prompt.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/interpreter.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/line_editor.h"
#include "tools/tnmap/input_file.h"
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

// The first n bytes of the file at path (fewer when it is shorter).
bool ReadHead(const std::string& path, size_t n, std::string* head, std::string* reason) {
  std::FILE* file = OpenFile(path, "rb");
  if (!file) {
    *reason = FileErrorText(errno);
    return false;
  }
  head->resize(n);
  head->resize(std::fread(head->data(), 1, n, file));
  const bool read = !std::ferror(file);
  if (!read) *reason = FileErrorText(errno);
  std::fclose(file);
  return read;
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
  int first_line = 1, next_line = 1;
  while (true) {
    std::string line;
    const LineEditor::Read read = editor.ReadLine(pending.empty() ? ">> " : ".. ", &line);
    if (read == LineEditor::Read::End) {
      std::fputs("\n", stdout);
      break;
    }
    if (read == LineEditor::Read::Cancelled) {
      pending.clear();
      continue;
    }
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
    std::optional<Script> script = ParseScript(pending, first_line, &error);
    if (!script && error.incomplete) continue;
    editor.AddHistory(OneLineForm(pending));
    if (script) {
      editor.Running(true);
      interpreter.Run(*script);
      editor.Running(false);
    } else {
      PrintSyntaxError(error);
      interpreter.CountError();
    }
    pending.clear();
  }
  interpreter.Finish();
  return interpreter.had_error() ? kExitFailed : kExitOk;
}

}  // namespace

int RunScript(const std::string& path, bool echo) {
  if (path.empty() && StandardInputIsTerminal()) return Interactive();
  // The script is read twice, a group of lines at a time: once to find a
  // syntax error, before anything runs, and once to run it, each statement
  // as soon as it is parsed. Standard input is copied to a file first.
  InputFile input;
  std::string reason;
  if (!input.Open(path.empty() ? "-" : path, &reason)) {
    PrintError("cannot read the script " + path + ": " + reason);
    return kExitFailed;
  }
  const std::string& shown = input.shown();
  // UTF-16 (and what only looks like UTF-32) is made UTF-8 first, whole.
  std::string head, converted;
  if (!ReadHead(input.path(), 4, &head, &reason)) {
    PrintError("cannot read the script " + path + ": " + reason);
    return kExitFailed;
  }
  if (head.substr(0, 2) == "\xFF\xFE" || head.substr(0, 2) == "\xFE\xFF" || head == std::string_view("\0\0\xFE\xFF", 4)) {
    if (!ReadWholeFile(input.path(), &converted, &reason)) {
      PrintError("cannot read the script " + path + ": " + reason);
      return kExitFailed;
    }
    if (std::string problem; !TextAsUtf8(&converted, &problem)) {
      PrintError(shown + ": " + problem);
      return kExitFailed;
    }
  }
  const auto each_group = [&](const std::function<bool(std::string&, int, ScriptReader::Cut)>& take) {
    std::FILE* file = converted.empty() ? OpenFile(input.path(), "rb") : nullptr;
    size_t given = 0;  // of converted
    ScriptReader reader([&](char* buffer, size_t size) {
      if (file) return std::fread(buffer, 1, size, file);
      const size_t n = std::min(size, converted.size() - given);
      std::memcpy(buffer, converted.data() + given, n);
      given += n;
      return n;
    }, file ? static_cast<uint64_t>(std::max<int64_t>(0, RegularFileSize(file))) : 0);
    std::string group;
    int first_line = 1;
    bool going = converted.empty() ? file != nullptr : true;
    while (going && reader.Next(&group, &first_line)) going = take(group, first_line, reader.cut());
    const bool read = !file || !std::ferror(file);
    if (file) std::fclose(file);
    return going && read;
  };
  SyntaxError error;
  const bool checked = each_group([&error](std::string& group, int first_line, ScriptReader::Cut cut) {
    if (ParseStatements(group, first_line, &error, nullptr, nullptr)) {
      if (cut != ScriptReader::Cut::Length) return true;
    } else if (cut != ScriptReader::Cut::Length ||
               (!error.incomplete && error.line < first_line + static_cast<int>(std::count(group.begin(), group.end(), '\n')))) {
      return false;  // an error before the group was cut is its own
    }
    error.line = first_line;
    error.column = 1;
    error.message = "the statement that begins here is longer than " + std::to_string(kMaxStatementLength) +
                    " bytes, tnmap's limit";
    return false;
  });
  if (!checked) {
    if (error.message.empty()) {
      PrintError("cannot read the script " + path + ": " + FileErrorText(errno));
      return kExitFailed;
    }
    PrintSyntaxError(error);
    std::string start = converted.substr(0, size_t{1} << 20);
    if (converted.empty()) ReadHead(input.path(), size_t{1} << 20, &start, &reason);
    if (const std::string hint = EncodingHint(start); !hint.empty()) PrintError(shown + ": " + hint);
    return kExitFailed;
  }
  if (!Load()) return kExitFailed;
  Interpreter interpreter;
  interpreter.set_echo(echo);
  each_group([&interpreter, echo](std::string& group, int first_line, ScriptReader::Cut) {
    SyntaxError changed;  // only if the file changed since it was checked
    std::string after;
    if (!ParseStatements(group, first_line, &changed,
                         [&interpreter](Statement& statement) { interpreter.Run(statement); }, echo ? &after : nullptr)) {
      PrintSyntaxError(changed);
      interpreter.CountError();
      return false;
    }
    interpreter.Echo(after);
    return true;
  });
  interpreter.Finish();
  return interpreter.had_error() ? kExitFailed : kExitOk;
}

}  // namespace tnmap
