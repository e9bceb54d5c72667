// tnmap: a command-line host for the tn_map module.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "refhost/refhost_control.h"
#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"

namespace {

using tnmap::kExitFailed;
using tnmap::kExitOk;
using tnmap::kExitUsage;

constexpr const char* kToolHelp = R"(tnmap: a command-line host for the tn_map module. It loads the module the
way the host application does and drives its Container and Map objects.

usage:
  tnmap run [SCRIPT | -]                      run a script (no SCRIPT: a prompt)
  tnmap show FILE                             list the records of a value file
  tnmap export FILE [--as container|map] [--partial]
                                              write a value file's values as JSON
  tnmap import JSON OUT                       make a value file from JSON
  tnmap convert IN OUT [--as container|map] [--partial] [--force]
                                              rewrite a value file as version 3
  tnmap help [COMMAND]                        this text, or a command's

Try: tnmap run examples/tour.tn
The module is loaded from $TNMAP_MODULE when set, else from the build's lib
folder. Exit status: 0 done, 1 a failed operation or a damaged file, 2 bad usage.
)";

constexpr const char* kRunHelp = R"(usage: tnmap run [SCRIPT | -]

Runs a script against the module. "-" reads the script from standard input;
with no SCRIPT, tnmap reads standard input, line by line at a prompt when it
is a terminal.

  c = Container(1, "two")      a Container holding copies of its arguments
  m = Map()                    an empty Map
  c.Append([1 2; 3 4])         members by name: Append Item Count Set Insert
  m.Set("k", 3+4i)             Remove Save Load; Map: Set Lookup Has Keys Count
  x = m.Lookup("k");           Remove Save Load InitHash. A ';' hides the value.
  disp(x)                      shows a value; show("f.tnv") lists a file's records
  clear c                      destroys an object (clear alone: everything)

Values: 2.5 -1e3 Inf NaN 2i 3+4i "text\n\u00E4" [1 2; 3 4] ["a" "b"] [].
'#' starts a comment. A member's argument error is reported with its line and
code, and the run goes on; the exit status is then 1. Objects left at the end
are destroyed. The whole language: tools/tnmap/README.md.
)";

constexpr const char* kShowHelp = R"(usage: tnmap show FILE

Lists the records of a value file (plain, or the stream "Container 1" of a
compound file): its version, then each record's byte offset, tag, length and
value, long matrices shortened. On a damaged file it lists what it could read,
then names the offset and what is wrong, and exits 1.
)";

constexpr const char* kExportHelp = R"(usage: tnmap export FILE [--as container|map] [--partial]

Loads FILE through the module and writes its values as JSON on standard
output: a Container as an array, a Map as an object of keys. By default a
file with name records loads as a Map, any other (and every compound file)
as a Container. Each value is
  {"type":"real"|"string"|"complex","rows":R,"cols":C,"elements":[...]}
with the elements in storage order (column by column). A real element is a
number, written so that it reads back to the same double (-0.0 for negative
zero), or one of
  "NaN" "Infinity" "-Infinity"          the usual NaN and the infinities
  {"float64_hex":"FFF8000000000000"}    any other NaN: its 64 bits, sign first
A complex element is [re, im]. A string element is a string, null for a null
element, or {"utf16le_hex":"610062"} for one of an odd number of bytes.
Importing the JSON again gives the same bytes.

Where the module reads text other than the file holds it (a version-3 name
that is not UTF-8, a version-1 or -2 byte the code page leaves undefined,
names that so come to be one key), export says so on standard error, with
the record's offset.

  --partial   of a damaged file, write the values the module read before the
              damage; the damage is reported and the exit status is 1
)";

constexpr const char* kImportHelp = R"(usage: tnmap import JSON OUT

Reads JSON as tnmap export writes it ("-" for standard input): an array makes
a Container, an object a Map. The module builds the object and saves it to
OUT as a version-3 value file. Also accepted: a UTF-8 byte-order mark, and
NaN, Infinity and -Infinity without quotes (as Python's json module writes
them). Every value is checked first; a mistake, a key given twice or a key a
value file cannot hold (an unpaired surrogate such as "\ud800", U+0000) is
reported with its line and column, and nothing is written.
)";

constexpr const char* kConvertHelp = R"(usage: tnmap convert IN OUT [--as container|map] [--partial] [--force]

Loads IN (version 1, 2 or 3, plain or compound) through the module and saves
it to OUT as version 3. --as chooses the object as for tnmap export.

  --partial   of a damaged file, save what the module read before the damage;
              the damage is reported and the exit status is 1
  --force     convert although the module reads some text other than IN holds
              it (reported on standard error, as for tnmap export); without
              it, such a file is not converted
)";

const char* HelpFor(const std::string& command) {
  if (command == "run") return kRunHelp;
  if (command == "show") return kShowHelp;
  if (command == "export") return kExportHelp;
  if (command == "import") return kImportHelp;
  if (command == "convert") return kConvertHelp;
  return nullptr;
}

int Usage(const std::string& problem, const std::string& command = "") {
  tnmap::PrintError(problem);
  std::fprintf(stderr, "  (see tnmap %s--help)\n", command.empty() ? "" : (command + " ").c_str());
  return kExitUsage;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

bool Refuse(std::string* problem, std::string text) {
  *problem = std::move(text);
  return false;
}

// Splits a command's arguments into operands and the options of export
// (--as, --partial) and convert (those and --force).
bool ParseOperands(const std::string& command, const std::vector<std::string>& args,
                   std::vector<std::string>* operands, tnmap::FileOptions* options, std::string* problem) {
  const bool takes_as = command == "export" || command == "convert";
  tnmap::LoadAs* as = &options->as;
  for (size_t i = 0; i < args.size(); ++i) {
    if (takes_as && args[i] == "--partial") {
      options->partial = true;
    } else if (command == "convert" && args[i] == "--force") {
      options->force = true;
    } else if (takes_as && (args[i] == "--as" || args[i].rfind("--as=", 0) == 0)) {
      std::string choice;
      if (args[i] == "--as") {
        if (i + 1 >= args.size()) return Refuse(problem, "--as needs container or map");
        choice = args[++i];
      } else {
        choice = args[i].substr(5);
      }
      if (choice == "container") *as = tnmap::LoadAs::Container;
      else if (choice == "map") *as = tnmap::LoadAs::Map;
      else return Refuse(problem, "--as takes container or map, not " + choice);
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return Refuse(problem, "unknown option " + args[i]);
    } else {
      operands->push_back(args[i]);
    }
  }
  return true;
}

int Dispatch(const std::string& command, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (IsHelp(arg)) {
      std::fputs(HelpFor(command), stdout);
      return kExitOk;
    }
  }
  std::vector<std::string> operands;
  tnmap::FileOptions options;
  std::string problem;
  if (!ParseOperands(command, args, &operands, &options, &problem)) return Usage(problem, command);
  if (command == "run") {
    if (operands.size() > 1) return Usage("run takes at most one script", command);
    return tnmap::RunScript(operands.empty() ? "" : operands[0]);
  }
  if (command == "show" || command == "export") {
    if (operands.size() != 1) return Usage(command + " takes one file", command);
    return command == "show" ? tnmap::ShowFile(operands[0]) : tnmap::ExportFile(operands[0], options);
  }
  if (operands.size() != 2) return Usage(command + " takes two files", command);
  if (command == "import") return tnmap::ImportFile(operands[0], operands[1]);
  return tnmap::ConvertFile(operands[0], operands[1], options);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command given");
  const std::string& command = args[0];
  if (IsHelp(command) || command == "help") {
    const char* help = args.size() > 1 ? HelpFor(args[1]) : kToolHelp;
    if (!help) return Usage("there is no command " + args[1]);
    std::fputs(help, stdout);
    return kExitOk;
  }
  if (!HelpFor(command)) return Usage("there is no command " + command);
  int status = Dispatch(command, std::vector<std::string>(args.begin() + 1, args.end()));
  // Everything tnmap or the module took from the reference host must be back.
  if (const int64_t live = refhost_live_total(); live != 0) {
    tnmap::PrintError(std::to_string(live) + " blocks of the reference host are still allocated at exit; "
                      "this is a fault in tnmap or the module");
    status = kExitFailed;
  }
  return status;
}
