// tnmap: a command-line host for the tn_map module.
//
// Every command is a row of kCommands: its name, usage and help, the options
// it takes, how many operands, and the function that does it. tnmap --help's
// list, tnmap help COMMAND, the usage errors and the dispatch all come from
// that table; an option is a row of kOptions.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "refhost/refhost_control.h"
#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/output.h"
#include "tools/tnmap/text.h"
#include "tools/tnmap/view.h"

namespace {

using tnmap::kExitFailed;
using tnmap::kExitOk;
using tnmap::kExitUsage;

// What a command was given: its operands and the options taken from its
// arguments.
struct Invocation {
  std::vector<std::string> operands;
  bool echo = false;         // run --echo
  bool brief = false;        // diff --brief
  bool no_browser = false;   // view --no-browser
  tnmap::ShowOptions show;   // show --summary, --json, --from, --limit
  tnmap::FileOptions file;   // export and convert: --as, --partial; convert --force
};

bool Refuse(std::string* problem, std::string text) {
  *problem = std::move(text);
  return false;
}

// A count given to an option: a whole number from lowest.
bool ParseCount(const std::string& option, const std::string& text, uint64_t lowest, uint64_t* out,
                std::string* problem) {
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (digits && error == std::errc() && end == text.data() + text.size() && *out >= lowest) return true;
  const std::string range = digits && error == std::errc::result_out_of_range
                                ? " to " + std::to_string(std::numeric_limits<uint64_t>::max())
                                : "";
  return Refuse(problem, option + " takes a whole number from " + std::to_string(lowest) + range + ", not " +
                             tnmap::Abbreviated(text));
}

bool ShowAs(tnmap::ShowForm form, Invocation* to, std::string* problem) {
  if (to->show.form != tnmap::ShowForm::Records && to->show.form != form)
    return Refuse(problem, "--summary and --json do not go together");
  to->show.form = form;
  return true;
}

// An option: a flag, or one that takes a value (--from N, also --from=N).
struct Option {
  std::string_view name;
  const char* needs;  // what its value is, for "--from needs a number"; null for a flag
  // Takes the option (value: empty for a flag) into *to; false with *problem.
  bool (*take)(const std::string& value, Invocation* to, std::string* problem);
};

constexpr Option kOptions[] = {
    // --verbose goes with every command (and before the command).
    {"--verbose", nullptr, [](const std::string&, Invocation*, std::string*) {
       tnmap::SetVerbose(true);
       return true;
     }},
    {"--echo", nullptr, [](const std::string&, Invocation* to, std::string*) { return to->echo = true; }},
    {"--summary", nullptr,
     [](const std::string&, Invocation* to, std::string* problem) {
       return ShowAs(tnmap::ShowForm::Summary, to, problem);
     }},
    {"--json", nullptr,
     [](const std::string&, Invocation* to, std::string* problem) {
       return ShowAs(tnmap::ShowForm::Json, to, problem);
     }},
    {"--from", "a number",
     [](const std::string& value, Invocation* to, std::string* problem) {
       return ParseCount("--from", value, 1, &to->show.from, problem);
     }},
    {"--limit", "a number",
     [](const std::string& value, Invocation* to, std::string* problem) {
       return ParseCount("--limit", value, 0, &to->show.limit, problem);
     }},
    {"--as", "container or map",
     [](const std::string& value, Invocation* to, std::string* problem) {
       if (value == "container") to->file.as = ReadAs::kContainer;
       else if (value == "map") to->file.as = ReadAs::kMap;
       else return Refuse(problem, "--as takes container or map, not " + value);
       return true;
     }},
    {"--partial", nullptr, [](const std::string&, Invocation* to, std::string*) { return to->file.partial = true; }},
    {"--force", nullptr, [](const std::string&, Invocation* to, std::string*) { return to->file.force = true; }},
    {"--compact", nullptr, [](const std::string&, Invocation* to, std::string*) { return to->file.compact = true; }},
    {"--brief", nullptr, [](const std::string&, Invocation* to, std::string*) { return to->brief = true; }},
    {"--no-browser", nullptr, [](const std::string&, Invocation* to, std::string*) { return to->no_browser = true; }},
    {"--all", nullptr, [](const std::string&, Invocation* to, std::string*) { return to->show.all = true; }},
    {"--bools", nullptr, [](const std::string&, Invocation* to, std::string*) { return to->file.bools = true; }},
};

// How many operands a command takes, and what each is ("file": "show takes
// one file").
struct Operands {
  size_t least;
  size_t most;
  const char* noun;
};
constexpr size_t kAnyNumber = std::numeric_limits<size_t>::max();

struct Command {
  std::string_view name;
  const char* usage;              // after "tnmap NAME" in its usage line
  const char* listed = nullptr;   // the usage in tnmap --help's list, when shorter than usage
  const char* summary;            // its line in that list
  const char* help;               // tnmap NAME --help, after the usage line and a blank line
  // The options it takes besides --verbose, by name, each a word of its usage.
  std::string_view options = "";
  Operands operands;
  int (*run)(const Invocation& given);
  // Its arguments go to it as they are: no options, and no --help of its own.
  bool verbatim = false;
  // The operands after the first are selectors (a Map's key may be empty).
  bool selects = false;
};

int Help(const Invocation& given);

// The operands after a command's FILE: the values it is to pick.
std::vector<std::string> Selectors(const Invocation& given) {
  return std::vector<std::string>(given.operands.begin() + 1, given.operands.end());
}

// Reports a usage error (of command, when given); answers kExitUsage.
int Usage(const std::string& problem, std::string_view command = "");

constexpr Command kCommands[] = {
    {.name = "run",
     .usage = "[--echo] [SCRIPT | -]",
     .summary = "run a script (no SCRIPT: a prompt)",
     .help = R"(Runs a script against the module. "-" reads the script from standard input;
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
at the end are destroyed. A value of more than 1000 elements is shown by its
corners; disp(x) shows all of it. A script is UTF-8 (a byte-order mark
allowed) or UTF-16 with a byte-order mark. The whole language:
script-language.md among the documentation (docs/ in the sources and the
Windows package, share/doc/tn_map when installed).
)",
     .options = "--echo",
     .operands = {0, 1, "script"},
     .run = [](const Invocation& given) {
       return tnmap::RunScript(given.operands.empty() ? "" : given.operands[0], given.echo);
     }},
    {.name = "show",
     .usage = "FILE [--summary | --json] [--from N] [--limit K] [--all]\n       tnmap show FILE SELECTOR... [--all]",
     .listed = "FILE [SELECTOR...]",
     .summary = "list a value file's records, or show values",
     .help = R"(Lists the records of a value file (plain, or the stream "Container 1" of a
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
  --all        every element of a matrix, and the whole of every text

With SELECTORs it shows the values they pick, as the module loads the file,
each as the prompt shows a value: a matrix of more than 1000 elements by its
corners, or with --all whole. A SELECTOR is a key of a Map, or an index of a
Container (from 1) or a range of them (2:5); a value is shown once however
many selectors pick it, in the order of the file. A SELECTOR that picks
nothing is an error that says what the file holds.

  tnmap show results.tnv temperature --all
  tnmap show data.tnv 2:5
)",
     .options = "--summary --json --from --limit --all",
     .operands = {1, kAnyNumber, "file"},
     .run = [](const Invocation& given) {
       if (given.operands.size() == 1) return tnmap::ShowFile(given.operands[0], given.show);
       const tnmap::ShowOptions listing;
       if (given.show.form != listing.form || given.show.from != listing.from || given.show.limit != listing.limit)
         return Usage("--summary, --json, --from and --limit list records; with SELECTORs only --all goes", "show");
       return tnmap::ShowValues(given.operands[0], given.show, Selectors(given));
     },
     .selects = true},
    {.name = "export",
     .usage = "FILE [SELECTOR...] [--compact] [--as container|map] [--partial]",
     .listed = "FILE [SELECTOR...]",
     .summary = "write a value file's values as JSON",
     .help = R"(Reads FILE ("-": standard input) with the module's reader (built into tnmap:
TNMAP_MODULE does not change it), as the module loads it, and writes its
values as JSON on standard output, each as soon as it is read: a Container as an array, a Map as an object of keys. By default a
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

Every value the load drops or changes is said on standard error, a line
each with the record's offset, and the exit status stays 0: a record the
load skips (tag 161 in a Map, an unknown tag), a value that replaces another
under one key, a name or text that reads as something else, bytes after the
end record.

  --compact   a 1x1 real as a bare number (2.5; not NaN or an infinity) and
              a 1x1 string of an even number of bytes as a bare string
              ("text"), every other value as above; tnmap import reads both
  --partial   of a damaged file, write the values the module read before the
              damage; the damage is reported and the exit status is 1

With SELECTORs only the values they pick are written, in the same form: an
array of the chosen values of a Container, an object of the chosen keys of a
Map, so that tnmap import reads it as a file of those values. A SELECTOR is a
key of a Map, or an index of a Container (from 1) or a range of them (2:5);
each value is written once, in the order of the file. A SELECTOR that picks
nothing is an error that says what the file holds, and nothing is written.
)",
     .options = "--compact --as --partial",
     .operands = {1, kAnyNumber, "file"},
     .run = [](const Invocation& given) {
       return tnmap::ExportFile(given.operands[0], given.file, Selectors(given));
     },
     .selects = true},
    {.name = "import",
     .usage = "JSON OUT [--force] [--bools]",
     .listed = "JSON OUT",
     .summary = "make a value file from JSON",
     .help = R"(Reads JSON as tnmap export writes it ("-" for standard input): an array makes
a Container, an object a Map, written to OUT ("-": standard output) as a
version-3 value file with the module's record writers (the bytes the
module's save gives), each value as soon as it is read. OUT appears only when
complete: on a failure an existing OUT is left as it was. A value may also
be a bare number (a 1x1 real) or string (a 1x1 string), as tnmap export
--compact writes them. Also accepted: a UTF-8 byte-order mark, and NaN,
Infinity and -Infinity without quotes (as Python's json module writes them). Every value is checked first; a mistake,
a key given twice or a key a value file cannot hold (an unpaired surrogate
such as "\ud800", U+0000) is reported with its line and column, and nothing
is written. A number is the nearest double (0.1, 1e-400 as 0), as JSON
readers take it, but an integer no double holds exactly
(12345678901234567890) and a number beyond the doubles' range (1e400) are
refused, with their line and column.

It also takes JSON as other tools write it. An array of numbers is a row
(1xN), an array of equal-length arrays of numbers a matrix, its rows as
written ([[1, 2], [3, 4]] is 2x2), and an array of strings (or of arrays of
them) a string matrix; [] is an empty real. At the top, an array is still a
Container and an object a Map. A ragged array, null, and a mix of numbers
and strings are mistakes, reported with their JSON path ($[0] is the first
value, $.k[1] the second element of the key k), and so are true and false,
unless --bools is given.

  --force     take such numbers as the nearest double (an infinity beyond
              the range)
  --bools     read true as 1 and false as 0
)",
     .options = "--force --bools",
     .operands = {2, 2, "file"},
     .run = [](const Invocation& given) {
       return tnmap::ImportFile(given.operands[0], given.operands[1], given.file);
     }},
    {.name = "convert",
     .usage = "IN OUT [--as container|map] [--partial] [--force]",
     .summary = "rewrite a value file as version 3",
     .help = R"(Loads IN (version 1, 2 or 3, plain or compound; "-": standard input) through
the module and saves it to OUT ("-": standard output) as version 3. OUT
appears only when complete, and may not be IN. --as chooses the object as
for tnmap export.

  --partial   of a damaged file, save what the module read before the damage;
              the damage is reported and the exit status is 1
  --force     convert although the load drops or changes a value (reported on
              standard error, as for tnmap export); without it, such a file
              is not converted
)",
     .options = "--as --partial --force",
     .operands = {2, 2, "file"},
     .run = [](const Invocation& given) {
       return tnmap::ConvertFile(given.operands[0], given.operands[1], given.file);
     }},
    {.name = "diff",
     .usage = "A B [--brief] [--as container|map]",
     .listed = "A B [--brief]",
     .summary = "compare the values of two value files",
     .help = R"(Compares two value files ("-": standard input) by their values, as the module
loads them: a version-2 and a version-3 file of the same values are the
same, and so is a Map whose keys come in another order. Elements are the
same when they have the same bits (NaN is NaN; 0 and -0 differ). Prints
nothing when the values are the same; else the first differences, each
named by its value's index (a Map: its key) and the first element that
differs, with both elements. Values the loads drop or change are said on
standard error, as for tnmap export. It reads both files side by side, so
it holds little of a Container (a Map: its keys, and values whose key has
not come from the other file yet).

  --brief   only say whether they differ, and stop at the first difference
  --as      load both files as a Container or as a Map (see tnmap export)

Exit status: 0 the same, 1 different, 2 trouble (a file that cannot be read
or is damaged, bad usage).
)",
     .options = "--brief --as",
     .operands = {2, 2, "file"},
     .run = [](const Invocation& given) {
       if (given.operands[0] == "-" && given.operands[1] == "-")
         return Usage("standard input can be read only once: give at most one of A and B as -", "diff");
       return tnmap::DiffFiles(given.operands[0], given.operands[1], given.file, given.brief);
     }},
    {.name = "view",
     .usage = "FILE [--no-browser]",
     .summary = "look at a value file's values in the browser",
     .help = R"(Shows a value file in the browser: the values as a load of it reads them
(index or key, type, shape, bytes, offset, and what the load drops or
changes), and the one chosen as a heat map (a real matrix; of a complex one
its magnitude, real or imaginary part), a line (a vector) or a table of its
elements; drag over a drawing to zoom into that region, and point at an
element for its exact value. Elements are read from the file when the page
asks for them, a large matrix downsampled by tnmap: neither tnmap nor the
page ever holds the file's values whole.

tnmap serves the page itself, to you alone: on 127.0.0.1, at an address
holding a random token that only this run knows, reading the file only. It
prints the address and opens it in the system's browser, and ends with
Ctrl-C or a few seconds after its last page is closed.

  --no-browser   only print the address
)",
     .options = "--no-browser",
     .operands = {1, 1, "file"},
     .run = [](const Invocation& given) { return tnmap::ViewFile(given.operands[0], !given.no_browser); }},
    // help --help is the help of help; words after COMMAND are let be.
    {.name = "help",
     .usage = "[COMMAND]",
     .summary = "this text, or a command's",
     .help = R"(Shows what tnmap does and its commands, or how to use one COMMAND; the same
as tnmap --help and tnmap COMMAND --help.
)",
     .operands = {0, kAnyNumber, "command"},
     .run = Help,
     .verbatim = true},
};

constexpr const char* kToolIntro = R"(tnmap: a command-line host for the tn_map module. It loads the module the
way the host application does and drives its Container and Map objects.

usage:
)";

// The end of tnmap --help: where the tour and the manual are in the package
// tnmap came in (or the sources), what loads the module, the exit status.
std::string ToolNotes() {
  std::string text = "\n";
#ifdef _WIN32
  text += "Try, in the package's folder: tools\\tnmap.exe run --echo examples\\tour.tn\n";
  text += R"(run and convert load tn_map.dll from tnmap.exe's folder or the one above (or
the file the variable TNMAP_MODULE names);)";
#else
  const std::string tour = tnmap::PackageFile("share/doc/tn_map/examples/tour.sh");
  text += tour.empty() ? "Try, at the top of the sources: tnmap run --echo examples/tour.tn\n"
                       : "Try: " + tnmap::ShellQuoted(tour) + "   (the tour, in a folder of its own)\n";
  text += R"(run and convert load the module from $TNMAP_MODULE when set, else from
beside tnmap (../lib/libtn_map.so);)";
#endif
  text += R"( show, export, import and diff read and
write value files with the module's reader and writers built into tnmap, so
TNMAP_MODULE does not change them. --verbose shows the module's traces as
"tnmap: module: ..." lines. "--" ends the options, for a file whose name
starts with "-".
)";
#ifdef _WIN32
  const std::string manual = tnmap::PackageFile("docs/tnmap.txt");
  text += "The manual: " + (manual.empty() ? std::string("docs\\tnmap.txt in the package") : manual) + "\n";
#else
  const std::string manual = tnmap::PackageFile("share/man/man1/tnmap.1");
  text += "The manual: man tnmap" + (manual.empty() ? std::string() : " (or man -l " + tnmap::ShellQuoted(manual) + ")") + "\n";
#endif
  return text + R"(Exit status: 0 done, 1 a failed operation or a damaged file, 2 bad usage
(diff: 0 the same, 1 different, 2 trouble).
)";
}

// The next word of a list of option names, from *at (moved past it).
constexpr std::string_view NextName(std::string_view names, size_t* at) {
  while (*at < names.size() && names[*at] == ' ') ++*at;
  const size_t start = *at;
  while (*at < names.size() && names[*at] != ' ') ++*at;
  return names.substr(start, *at - start);
}

constexpr const Option* FindOption(std::string_view name) {
  for (const Option& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

constexpr bool Takes(const Command& command, std::string_view option) {
  if (option == "--verbose") return true;
  size_t at = 0;
  for (std::string_view name; !(name = NextName(command.options, &at)).empty();)
    if (name == option) return true;
  return false;
}

// Every option a row names is an option, and a word of its usage line (so
// that help and what is taken agree).
constexpr bool OptionsKnownAndShown() {
  for (const Command& command : kCommands) {
    size_t at = 0;
    for (std::string_view name; !(name = NextName(command.options, &at)).empty();) {
      const std::string_view usage(command.usage);
      const size_t shown = usage.find(name);
      if (!FindOption(name) || shown == std::string_view::npos) return false;
      const size_t end = shown + name.size();
      const char before = shown == 0 ? ' ' : usage[shown - 1];
      const char after = end == usage.size() ? ' ' : usage[end];
      if ((before != '[' && before != ' ') || (after != ']' && after != ' ')) return false;
    }
  }
  return true;
}
static_assert(OptionsKnownAndShown(), "a command names an option that kOptions lacks or its usage does not show");

const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

int Usage(const std::string& problem, std::string_view command) {
  tnmap::PrintError(problem);
  std::fprintf(stderr, "  (see tnmap %s--help)\n", command.empty() ? "" : (std::string(command) + " ").c_str());
  return kExitUsage;
}

// --help, -h, and on Windows /? as its commands take it.
bool IsHelp(std::string_view arg) {
#ifdef _WIN32
  if (arg == "/?") return true;
#endif
  return arg == "--help" || arg == "-h";
}

// One line of tnmap --help's list: the usage, then the summary from column
// 46 (on a line of its own when the usage reaches there).
std::string ListLine(std::string_view usage, std::string_view summary) {
  constexpr size_t kColumn = 46;
  std::string line = "  tnmap " + std::string(usage);
  line += line.size() + 2 <= kColumn ? std::string(kColumn - line.size(), ' ')
                                     : "\n" + std::string(kColumn, ' ');
  return line + std::string(summary) + "\n";
}

std::string ToolHelp() {
  std::string text = kToolIntro;
  text += ListLine("[--verbose] COMMAND ...", "--verbose: the module's traces too");
  text += ListLine("--version, -v", "the version of tnmap");
  for (const Command& command : kCommands)
    text += ListLine(std::string(command.name) + " " + (command.listed ? command.listed : command.usage),
                     command.summary);
  return text + ToolNotes();
}

std::string CommandHelp(const Command& command) {
  return "usage: tnmap " + std::string(command.name) + " " + command.usage + "\n\n" + command.help;
}

// Answers kExitFailed when standard output took not all of it (FinishOut
// reports the failure of the last bytes).
int Print(const std::string& text) { return tnmap::WriteOut(text) ? kExitOk : kExitFailed; }

// tnmap help [COMMAND], also tnmap --help [COMMAND].
int Help(const Invocation& given) {
  if (given.operands.empty()) return Print(ToolHelp());
  const std::string topic = IsHelp(given.operands[0]) ? "help" : given.operands[0];
  const Command* command = FindCommand(topic);
  if (!command) return Usage("there is no command " + topic);
  return Print(CommandHelp(*command));
}

// Splits a command's arguments into operands and its options; "--" ends the
// options.
bool Parse(const Command& command, const std::vector<std::string>& args, Invocation* given, std::string* problem) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      given->operands.insert(given->operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      given->operands.push_back(arg);
      continue;
    }
    // --name, or --name=VALUE of an option that takes a value.
    const size_t equals = arg.find('=');
    const Option* option = FindOption(std::string_view(arg).substr(0, equals));
    if (!option || !Takes(command, option->name) || (equals != std::string::npos && !option->needs))
      return Refuse(problem, "unknown option " + arg);
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (option->needs) {
      if (i + 1 >= args.size()) return Refuse(problem, arg + " needs " + option->needs);
      value = args[++i];
    }
    if (!option->take(value, given, problem)) return false;
  }
  return true;
}

// "show takes one file", "run takes at most one script".
std::string OperandsProblem(const Command& command) {
  const auto number = [](size_t n) {
    static const char* const kWords[] = {"no", "one", "two", "three"};
    return n < std::size(kWords) ? std::string(kWords[n]) : std::to_string(n);
  };
  const Operands& operands = command.operands;
  std::string count;
  if (operands.most == kAnyNumber) count = "at least " + number(operands.least);
  else if (operands.least == operands.most) count = number(operands.most);
  else if (operands.least == 0) count = "at most " + number(operands.most);
  else count = number(operands.least) + " to " + number(operands.most);
  const size_t last = operands.most == kAnyNumber ? operands.least : operands.most;
  return std::string(command.name) + " takes " + count + " " + operands.noun + (last == 1 ? "" : "s");
}

int Dispatch(const Command& command, const std::vector<std::string>& args) {
  Invocation given;
  if (command.verbatim) {
    given.operands = args;
    return command.run(given);
  }
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (IsHelp(arg)) return Print(CommandHelp(command));
  }
  std::string problem;
  if (!Parse(command, args, &given, &problem)) return Usage(problem, command.name);
  if (given.operands.size() < command.operands.least || given.operands.size() > command.operands.most)
    return Usage(OperandsProblem(command), command.name);
  const size_t named = command.selects ? std::min<size_t>(1, given.operands.size()) : given.operands.size();
  for (size_t i = 0; i < named; ++i)
    if (given.operands[i].empty())
      return Usage("an empty name (\"\") names no " + std::string(command.operands.noun), command.name);
  return command.run(given);
}

// tnmap's arguments: [--verbose] [--version | -v] COMMAND ARGS..., or --help.
int Main(std::vector<std::string> args) {
  while (!args.empty() && (args[0] == "--verbose" || args[0] == "--version" || args[0] == "-v")) {
    if (args[0] != "--verbose") return Print(std::string("tnmap ") + TNMAP_VERSION + "\n");
    tnmap::SetVerbose(true);
    args.erase(args.begin());
  }
  if (args.empty()) return Usage("no command given");
  const std::string name = IsHelp(args[0]) ? "help" : args[0];
  const Command* command = FindCommand(name);
  if (!command) return Usage("there is no command " + name);
  return Dispatch(*command, std::vector<std::string>(args.begin() + 1, args.end()));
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
  // A save puts its file in place whole, or leaves the old file as it was.
  refhost_commit_saves(1);
  int status = Main(tnmap::CommandLineArguments(argc, argv));
  // Help and --version too: output that did not all arrive is a failure.
  if (!tnmap::FinishOut() && status == kExitOk) status = kExitFailed;
  // Everything tnmap or the module took from the reference host must be back.
  if (const int64_t live = refhost_live_total(); live != 0) {
    tnmap::PrintError(std::to_string(live) + " blocks of the reference host are still allocated at exit; "
                      "this is a fault in tnmap or the module");
    status = kExitFailed;
  }
  return status;
}
