// tnmap show, export, import and convert: value files listed and exported
// through the module's reader, imported and converted through the module.
#include <cstdio>
#include <optional>

#include "refhost/refhost_control.h"
#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/json.h"
#include "tools/tnmap/load_plan.h"
#include "tools/tnmap/output.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/input_file.h"
#include "tools/tnmap/selection.h"
#include "tools/tnmap/value_file.h"
#include "files/stream_writer.h"
#include "tools/tnmap/text.h"
#include "objects/value_map.h"
#include "values/value.h"

namespace tnmap {
namespace {

Value PathValue(const std::string& path) { return Value::Text(HostPath(path)); }

// The reason a save to path failed, as the reference host gave it; on
// Windows the system's words for why path cannot be written, when trying
// finds one.
std::string WindowsWordsFor(const std::string& path, const std::string& reason) {
  const std::string windows = WhyNotOpened(path, true);
  return windows.empty() ? reason : windows;
}

bool Load() {
  std::string problem;
  if (LoadModule(&problem)) return true;
  PrintError(problem);
  return false;
}

// Creates an empty object of type; reports a failure.
bool CreateEmpty(ObjectType type, HostObject* object) {
  std::string problem;
  if (HostObject::Create(type, {}, object, &problem)) return true;
  PrintError(std::string("the module made no ") + TypeName(type) + (problem.empty() ? "" : ": " + problem));
  return false;
}

bool AnsweredOne(const CallOutcome& outcome) {
  return !outcome.failed() && outcome.value.Count() == 1 && outcome.value.reals[0] == 1;
}

}  // namespace

namespace {

enum class Loaded { Failed, Whole, Partly };

// Says that input could not be loaded whole: with partial, what was taken
// (count values or keys); else that nothing is written, and where to look.
void ReportDamage(const InputFile& input, const LoadPlan& plan, bool partial, int64_t count,
                  const std::string& problem = "") {
  const std::string damage = plan.account.complete ? std::string() : " (" + plan.account.problem + ")";
  const std::string& shown = input.shown();
  if (partial) {
    const bool as_map = plan.as == ReadAs::kMap;
    PrintError(shown + ": the module could not load all of it" + damage + "; written: the " + std::to_string(count) +
               (as_map ? (count == 1 ? " key" : " keys") : (count == 1 ? " value" : " values")) +
               " it read before the damage");
    return;
  }
  std::string what = shown + ": the module could not load it" + damage;
  if (!input.is_stdin()) what += "; tnmap show " + ShellQuoted(shown) + " lists what it holds";
  // --partial has something to write only when a value comes before the damage.
  if (problem.empty() && plan.account.values > 0) what += ", and --partial writes what the module read";
  PrintError(what + (problem.empty() ? "" : ": " + problem));
}

// Loads the value file input into a new object, a Map or a Container as the
// plan says. On Failed the failure is reported and no object is left; Partly
// (only with options.partial) leaves the object holding what the module read
// before the damage, which is reported.
Loaded LoadThroughModule(const InputFile& input, const FileOptions& options, const LoadPlan& plan,
                         HostObject* object) {
  const bool as_map = plan.as == ReadAs::kMap;
  if (!CreateEmpty(as_map ? ObjectType::Map : ObjectType::Container, object)) return Loaded::Failed;
  const Value path_value = PathValue(input.path());
  const CallOutcome outcome = object->Call("Load", {&path_value});
  if (AnsweredOne(outcome)) return Loaded::Whole;
  if (options.partial && !outcome.failed()) {
    ReportDamage(input, plan, true, object->Count());
    return Loaded::Partly;
  }
  std::string problem = outcome.problem;
  if (outcome.error_code)
    problem = std::string(TypeName(object->type())) + ".Load gave " + ErrorCodeText(outcome.error_code);
  ReportDamage(input, plan, false, 0, problem);
  object->Destroy();
  return Loaded::Failed;
}

// Saves object through the module to out, which is complete and in place
// when this answers true, and as it was otherwise. Every close is checked:
// the module does not read the answer of the host's close. On false the
// failure is reported with the system's reason.
bool Save(HostObject& object, const std::string& out) {
  const std::string shown = out == "-" ? "standard output" : out;
  OutputFile file;
  std::string reason;
  if (!file.Begin(out, &reason)) {
    PrintError(shown + ": cannot write there: " + reason);
    return false;
  }
  HeldSaves held;
  const Value path_value = PathValue(file.path());
  const CallOutcome outcome = object.Call("Save", {&path_value});
  if (outcome.error_code) {
    PrintError(shown + ": " + TypeName(object.type()) + ".Save gave " + ErrorCodeText(outcome.error_code));
    return false;
  }
  if (!held.Finish(AnsweredOne(outcome), &reason)) {
    if (!reason.empty() && out != "-") reason = WindowsWordsFor(out, reason);
    if (reason.empty()) reason = outcome.problem.empty() ? "the module could not save it" : outcome.problem;
    PrintError(shown + ": cannot save: " + reason);
    return false;
  }
  if (!file.Commit(&reason)) {
    if (!reason.empty()) PrintError(shown + ": cannot save: " + reason);
    return false;
  }
  return true;
}

// Refuses an output file that is the input file (by what they are, not by
// their names); reports it.
bool DistinctOutput(const std::string& in, const std::string& out) {
  if (in == "-" || out == "-" || !SameFile(in, out)) return true;
  PrintError(out + ": this is the input file; write to another file and rename it");
  return false;
}

// Each value as it is read, written as JSON and released: a Container's as
// an array, a Map's (whose keys each hold one value) as an object of keys,
// each value on a line of its own.
class JsonTaker final : public ValueTaker {
 public:
  JsonTaker(JsonWriter& out, bool keyed, bool compact) : out_(out), keyed_(keyed), compact_(compact) {
    out_.Text(keyed_ ? "{" : "[");
  }
  bool Take(ScriptValue* record, TnStringView key) override {
    Write(key, *record);
    ValueFree(record);
    return true;
  }
  void Write(TnStringView key, const ScriptValue& record) {
    out_.Text(written_++ == 0 ? "\n  " : ",\n  ");
    if (keyed_) {
      out_.Quoted(key);
      out_.Text(": ");
    }
    if (compact_) out_.WriteCompact(ViewOfRecord(record));
    else out_.WriteValue(ViewOfRecord(record));
  }
  void Finish() { out_.Text(written_ > 0 ? (keyed_ ? "\n}\n" : "\n]\n") : (keyed_ ? "}\n" : "]\n")); }
  uint64_t written() const { return written_; }

 private:
  JsonWriter& out_;
  const bool keyed_;
  const bool compact_;
  uint64_t written_ = 0;
};

// A Map's values gathered as a Map load stores them: the last value read
// under a key, in the place of the key's first.
class MapGathering final : public ValueTaker {
 public:
  bool Take(ScriptValue* record, TnStringView key) override { return map.Set(key, record); }
  ValueMap map;
};

// Reads input as plan says and writes its values as JSON, each released as
// soon as it is written (a Map in which values replace others is gathered
// whole first). True when read up to the end record.
bool StreamJson(LoadPlan& plan, const Selection& selection, bool compact, JsonWriter& out, uint64_t* count) {
  ValueFile& file = plan.file;
  JsonTaker json(out, plan.as == ReadAs::kMap, compact);
  if (plan.replaces) {
    MapGathering gathered;
    ChosenValues chosen(selection, gathered);
    const int read = file.Read(plan.as, &chosen, nullptr);
    gathered.map.ForEach([&](TnStringView key, const ScriptValue* value) { json.Write(key, *value); });
    *count = static_cast<uint64_t>(gathered.map.Count());
    json.Finish();
    return read == 1;
  }
  ChosenValues chosen(selection, json);
  const int read = file.Read(plan.as, &chosen, nullptr);  // the plan's read has said what it meets
  *count = json.written();
  json.Finish();
  return read == 1;
}

// Values written to a value file as they are parsed: the records the
// module's save writes for the same values (version 3, the same writers),
// each value in host storage only while it is written.
class ValueFileWriter final : public JsonValueSink {
 public:
  explicit ValueFileWriter(x_file* file) : writer_(file) {}

  void Begin(bool /*is_map*/) override { writer_.Header(); }
  bool Take(const TnString* key, Value value) override {
    ++index_;
    const auto which = [this] { return "value " + std::to_string(index_); };
    // Numbers are written from where the parser put them; strings need the
    // host's strings.
    ScriptValue view{};
    const bool viewed = RecordViewOf(value, &view);
    const client::HostValue host = viewed ? client::HostValue() : HostCopyOf(value);
    if (!viewed && !host.made()) return Refuse("the reference host refused the storage for " + which());
    if (key && !writer_.Name(key->c_str())) return Refuse("the key of " + which() + " cannot be written as UTF-8");
    if (!writer_.Value(viewed ? &view : &host.record()))
      return Refuse(which() + " would need a record of 4 GiB or more, which a value file cannot hold");
    return true;
  }
  // The end record, and everything handed to the file; false when a write failed.
  bool Finish() {
    writer_.End();
    return writer_.Flush();
  }
  const std::string& problem() const { return problem_; }

 private:
  bool Refuse(std::string problem) {
    problem_ = std::move(problem);
    return false;
  }

  StreamWriter writer_;
  uint64_t index_ = 0;
  std::string problem_;
};

}  // namespace

int ShowFile(const std::string& path, const ShowOptions& options) {
  InputFile input;
  if (!OpenInput(path, &input)) return kExitFailed;
  std::string problem;
  if (ShowRecords(input.path(), input.shown(), options, &problem)) return kExitOk;
  PrintError(input.shown() + ": " + problem);
  return kExitFailed;
}

int ExportFile(const std::string& path, const FileOptions& options, const std::vector<std::string>& selectors) {
  InputFile input;
  if (!OpenInput(path, &input)) return kExitFailed;
  LoadPlan plan;
  if (!PlanLoad(input, options, &plan)) return kExitFailed;
  // Of a damaged file nothing is written, unless asked.
  if (!plan.account.complete && !options.partial) {
    ReportDamage(input, plan, false, 0);
    return kExitFailed;
  }
  Selection selection;
  if (std::string problem; !selection.Parse(selectors, plan.as, &problem) || !selection.Check(plan.file, &problem)) {
    PrintError(input.shown() + ": " + problem);
    return kExitFailed;
  }
  JsonWriter out([](const char* bytes, size_t n) { return WriteOut(std::string_view(bytes, n)); });
  uint64_t count = 0;
  const bool whole = StreamJson(plan, selection, options.compact, out, &count);
  const bool written = out.Flush();
  if (!written) return kExitFailed;  // WriteOut has said why
  if (whole) return kExitOk;
  ReportDamage(input, plan, options.partial, static_cast<int64_t>(count),
               options.partial ? "" : "the reference host refused the memory to read it");
  return kExitFailed;
}

int ImportFile(const std::string& json_path, const std::string& out_path, const FileOptions& options) {
  if (!DistinctOutput(json_path, out_path)) return kExitFailed;
  JsonDocument document;
  std::string reason;
  if (!document.Open(json_path, &reason)) {
    PrintError(json_path + ": " + reason);
    return kExitFailed;
  }
  const std::string_view text = document.text();
  const std::string shown = out_path == "-" ? "standard output" : out_path;
  OutputFile file;
  if (!file.Begin(out_path, &reason)) {
    PrintError(shown + ": cannot write there: " + reason);
    return kExitFailed;
  }
  HeldSaves held;
  x_file* handle = x_file_open(HostPath(file.path()).c_str(), TN_TEXT("wb"), 0);
  if (!handle) {
    reason = WindowsWordsFor(out_path, refhost_last_file_error());
    PrintError(shown + ": cannot save: " + (reason.empty() ? "cannot open it" : reason));
    return kExitFailed;
  }
  // Each value is written as soon as it is parsed and released; a mistake
  // further on removes the new file, and OUT stays as it was.
  ValueFileWriter writer(handle);
  JsonError error;
  JsonOptions read;
  read.round = options.force;
  read.bools = options.bools;
  const bool parsed = ParseJsonValues(text, writer, &error, read);
  const bool written = parsed && writer.Finish();
  const bool closed = x_file_close(handle) == 0;
  const bool saved = held.Finish(written && closed, &reason);
  if (!parsed) {
    PrintError(json_path + ": " +
               (error.message.empty() ? writer.problem()
                                      : "line " + std::to_string(error.line) + ", column " +
                                            std::to_string(error.column) + ": " + error.message +
                                            (error.rounding ? "; --force rounds it" : "")));
    if (const std::string hint = error.message.empty() ? "" : EncodingHint(text); !hint.empty())
      PrintError(json_path + ": " + hint);
    return kExitFailed;
  }
  if (!saved) {
    if (!reason.empty() && out_path != "-") reason = WindowsWordsFor(out_path, reason);
    PrintError(shown + ": cannot save: " + (reason.empty() ? "a write failed" : reason));
    return kExitFailed;
  }
  if (!file.Commit(&reason)) {
    if (!reason.empty()) PrintError(shown + ": cannot save: " + reason);
    return kExitFailed;
  }
  return kExitOk;
}

int ConvertFile(const std::string& in_path, const std::string& out_path, const FileOptions& options) {
  if (!DistinctOutput(in_path, out_path)) return kExitFailed;
  InputFile input;
  if (!OpenInput(in_path, &input)) return kExitFailed;
  LoadPlan plan;
  if (!PlanLoad(input, options, &plan)) return kExitFailed;
  if (!plan.account.events.empty() && !options.force) {
    // How the values could be kept: a Container load, where it meets nothing; export.
    ReadAccount as_container;
    const bool as_container_keeps =
        plan.as == ReadAs::kMap && (plan.file.Read(ReadAs::kContainer, nullptr, &as_container), as_container.events.empty());
    std::string keep = as_container_keeps ? "--as container keeps every value (without the keys), " : "";
    if (!input.is_stdin()) keep += "tnmap export " + ShellQuoted(input.shown()) + " shows what the module reads, ";
    PrintError(input.shown() + ": not converted: the new file would not hold the values above as this one does; " +
               keep + (keep.empty() ? "" : "and ") + "--force converts it all the same");
    return kExitFailed;
  }
  plan.file.Close();  // the module opens it itself (a compound file's storage is opened exclusively)
  if (!Load()) return kExitFailed;
  HostObject object;
  const Loaded loaded = LoadThroughModule(input, options, plan, &object);
  if (loaded == Loaded::Failed) return kExitFailed;
  const bool ok = Save(object, out_path);
  object.Destroy();
  return ok && loaded == Loaded::Whole ? kExitOk : kExitFailed;
}

}  // namespace tnmap
