// tnmap: a command-line host for the tn_map module.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "refhost/refhost_control.h"
#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/output.h"

namespace {

using tnmap::kExitFailed;
using tnmap::kExitOk;
using tnmap::kExitUsage;

constexpr const char* kToolHelp = R"(tnmap: a command-line host for the tn_map module. It loads the module the
way the host application does and drives its Container and Map objects.

usage:
  tnmap [--verbose] COMMAND ...               --verbose: the module's start-up traces too
  tnmap --version                             the version of tnmap
  tnmap run [--echo] [SCRIPT | -]             run a script (no SCRIPT: a prompt)
  tnmap show FILE [--summary|--json]          list the records of a value file
  tnmap export FILE [--as container|map] [--partial]
                                              write a value file's values as JSON
  tnmap import JSON OUT                       make a value file from JSON
  tnmap convert IN OUT [--as container|map] [--partial] [--force]
                                              rewrite a value file as version 3
  tnmap help [COMMAND]                        this text, or a command's

Try: tnmap run --echo examples/tour.tn
The module is loaded from $TNMAP_MODULE when set, else from beside tnmap
(../lib/libtn_map.so; on Windows tn_map.dll in tnmap's folder or the one
above); its traces are shown as "tnmap: module: ..." lines. "--" ends the
options, for a file whose name starts with "-". See also man tnmap.
Exit status: 0 done, 1 a failed operation or a damaged file, 2 bad usage.
)";

constexpr const char* kHelpHelp = R"(usage: tnmap help [COMMAND]

Shows what tnmap does and its commands, or how to use one COMMAND; the same
as tnmap --help and tnmap COMMAND --help.
)";

constexpr const char* kRunHelp = R"(usage: tnmap run [--echo] [SCRIPT | -]

Runs a script against the module. "-" reads the script from standard input;
with no SCRIPT, tnmap reads standard input, line by line at a prompt when it
is a terminal (type help there). --echo prints the script's lines, comments
included, before what each statement gives.

  c = Container(1, "two")      a Container holding copies of its arguments
  m = Map()                    an empty Map
  c.Append([1 2; 3 4])         members by name: Append Item Count Set Insert
  m.Set("k", 3+4i)             Remove Save Load; Map: Set Lookup Has Keys Count
  x = m.Lookup("k");           Remove Save Load InitHash. A ';' hides the value.
  disp(x)                      shows a value; show("f.tnv") lists a file's records
  clear c                      destroys an object (clear alone: everything)

Values: 2.5 -1e3 Inf NaN 2i 3+4i "text\n\u00E4" [1 2; 3 4] ["a" "b"] [].
'#' starts a comment. A member's argument error, and a member that acts
answering 0 (a Save or Load that failed, a Remove of nothing), are reported
with the line, and the run goes on; the exit status is then 1. Objects left
at the end are destroyed. The whole language: tools/tnmap/README.md.
)";

constexpr const char* kShowHelp = R"(usage: tnmap show FILE [--summary | --json] [--from N] [--limit K]

Lists the records of a value file (plain, or the stream "Container 1" of a
compound file; "-" reads standard input): its version, then each record's
byte offset, tag, length and value, long matrices, strings and names
shortened. On a damaged file it lists what it could read, then names the
offset and what is wrong, and exits 1. It reads the file piece by piece, so
a file of any size is listed in little memory.

  --summary    one line per value: index, type, rows x cols, bytes in the
               file, and the key of a Map entry
  --json       the records as one JSON object, for programs: offset, tag,
               length and value of each, then whether the file is complete
  --from N     start at the N-th value (counted from 1)
  --limit K    list K values, then stop reading
)";

constexpr const char* kExportHelp = R"(usage: tnmap export FILE [--as container|map] [--partial]

Loads FILE ("-": standard input) through the module and writes its values
as JSON on standard output: a Container as an array, a Map as an object of keys. By default a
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
OUT ("-": standard output) as a version-3 value file. OUT appears only when
complete: on a failure an existing OUT is left as it was. Also accepted: a
UTF-8 byte-order mark, and NaN, Infinity and -Infinity without quotes (as
Python's json module writes them). Every value is checked first; a mistake,
a key given twice or a key a value file cannot hold (an unpaired surrogate
such as "\ud800", U+0000) is reported with its line and column, and nothing
is written.
)";

constexpr const char* kConvertHelp = R"(usage: tnmap convert IN OUT [--as container|map] [--partial] [--force]

Loads IN (version 1, 2 or 3, plain or compound; "-": standard input) through
the module and saves it to OUT ("-": standard output) as version 3. OUT
appears only when complete, and may not be IN. --as chooses the object as
for tnmap export.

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
  if (command == "help") return kHelpHelp;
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

// A count given to an option: a whole number from lowest.
bool ParseCount(const std::string& option, const std::string& text, uint64_t lowest, uint64_t* out,
                std::string* problem) {
  const bool digits = !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) *out = std::stoull(text);
  if (digits && *out >= lowest) return true;
  return Refuse(problem, option + " takes a whole number from " + std::to_string(lowest) + ", not " + text);
}

// The options of show: --summary, --json, --from N, --limit K (also as
// --from=N). Answers false when args[*i] is none of them; *i moves past what
// was taken.
bool ParseShowOption(const std::vector<std::string>& args, size_t* i, tnmap::ShowOptions* show, bool* ok,
                     std::string* problem) {
  const std::string& arg = args[*i];
  *ok = true;
  if (arg == "--summary" || arg == "--json") {
    const tnmap::ShowForm form = arg == "--summary" ? tnmap::ShowForm::Summary : tnmap::ShowForm::Json;
    if (show->form != tnmap::ShowForm::Records && show->form != form)
      *ok = Refuse(problem, "--summary and --json do not go together");
    show->form = form;
    return true;
  }
  for (const char* name : {"--from", "--limit"}) {
    const std::string option(name);
    std::string value;
    if (arg == option) {
      if (*i + 1 >= args.size()) {
        *ok = Refuse(problem, option + " needs a number");
        return true;
      }
      value = args[++*i];
    } else if (arg.rfind(option + "=", 0) == 0) {
      value = arg.substr(option.size() + 1);
    } else {
      continue;
    }
    *ok = ParseCount(option, value, option == "--from" ? 1 : 0, option == "--from" ? &show->from : &show->limit,
                     problem);
    return true;
  }
  return false;
}

// Options a command takes besides its operands.
struct Options {
  bool takes_as = false, takes_echo = false, takes_show = false, takes_force = false;
  tnmap::FileOptions file;  // export and convert
  bool echo = false;
  tnmap::ShowOptions show;
};

// Splits a command's arguments into operands and options; "--" ends the
// options.
bool ParseOperands(const std::vector<std::string>& args, Options* options, std::vector<std::string>* operands,
                   std::string* problem) {
  tnmap::LoadAs* as = &options->file.as;
  const bool takes_as = options->takes_as;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      operands->insert(operands->end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    bool ok = true;
    if (options->takes_show && ParseShowOption(args, &i, &options->show, &ok, problem)) {
      if (!ok) return false;
      continue;
    }
    if (args[i] == "--verbose") {
      tnmap::SetVerbose(true);
    } else if (options->takes_echo && args[i] == "--echo") {
      options->echo = true;
    } else if (takes_as && args[i] == "--partial") {
      options->file.partial = true;
    } else if (options->takes_force && args[i] == "--force") {
      options->file.force = true;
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
    if (arg == "--") break;
    if (IsHelp(arg)) {
      std::fputs(HelpFor(command), stdout);
      return kExitOk;
    }
  }
  Options options;
  options.takes_as = command == "export" || command == "convert";
  options.takes_echo = command == "run";
  options.takes_show = command == "show";
  options.takes_force = command == "convert";
  std::vector<std::string> operands;
  std::string problem;
  if (!ParseOperands(args, &options, &operands, &problem)) return Usage(problem, command);
  const tnmap::ShowOptions& show = options.show;
  if (command == "run") {
    if (operands.size() > 1) return Usage("run takes at most one script", command);
    return tnmap::RunScript(operands.empty() ? "" : operands[0], options.echo);
  }
  if (command == "show" || command == "export") {
    if (operands.size() != 1) return Usage(command + " takes one file", command);
    return command == "show" ? tnmap::ShowFile(operands[0], show) : tnmap::ExportFile(operands[0], options.file);
  }
  if (operands.size() != 2) return Usage(command + " takes two files", command);
  if (command == "import") return tnmap::ImportFile(operands[0], operands[1]);
  return tnmap::ConvertFile(operands[0], operands[1], options.file);
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // A closed pipe and a size limit are failed writes, answered and reported
  // where they happen, not signals that end tnmap without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  tnmap::SetUpStandardStreams();
  // The reference host's blocks as a real host's allocator gives them:
  // guarded by the word in their header and pooled, not each kept in the
  // tests' set of live blocks. A bad release still aborts, and the count of
  // live blocks checked at the end stays exact. (Under AddressSanitizer each
  // block stays a block of its own, so that the sanitizer sees every one.)
#ifndef __SANITIZE_ADDRESS__
  refhost_guard_blocks(0);
#endif
  std::vector<std::string> args = tnmap::CommandLineArguments(argc, argv);
  // Options before the command.
  while (!args.empty() && (args[0] == "--verbose" || args[0] == "--version")) {
    if (args[0] == "--version") {
      std::printf("tnmap %s\n", TNMAP_VERSION);
      return kExitOk;
    }
    tnmap::SetVerbose(true);
    args.erase(args.begin());
  }
  if (args.empty()) return Usage("no command given");
  const std::string& command = args[0];
  if (IsHelp(command) || command == "help") {
    const std::string topic = args.size() > 1 ? (IsHelp(args[1]) ? "help" : args[1]) : "";
    const char* help = topic.empty() ? kToolHelp : HelpFor(topic);
    if (!help) return Usage("there is no command " + topic);
    std::fputs(help, stdout);
    return kExitOk;
  }
  if (!HelpFor(command)) return Usage("there is no command " + command);
  int status = Dispatch(command, std::vector<std::string>(args.begin() + 1, args.end()));
  if (!tnmap::FinishOut()) status = kExitFailed;
  // Everything tnmap or the module took from the reference host must be back.
  if (const int64_t live = refhost_live_total(); live != 0) {
    tnmap::PrintError(std::to_string(live) + " blocks of the reference host are still allocated at exit; "
                      "this is a fault in tnmap or the module");
    status = kExitFailed;
  }
  return status;
}
