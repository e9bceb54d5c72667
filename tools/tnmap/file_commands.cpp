// tnmap show, export, import and convert: value files read and written
// through the module, and listed byte by byte.
#include <cstdio>

#include "refhost/refhost_control.h"
#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/json.h"
#include "tools/tnmap/output.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/read_file.h"
#include "tools/tnmap/reading.h"
#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

Value PathValue(const std::string& path) { return Value::Text(Utf16FromUtf8Lossy(path)); }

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

// Whether a member call answered the number 1; reports a failure with what.
bool Done(const HostObject& object, const char* member, const CallOutcome& outcome, const std::string& what) {
  if (AnsweredOne(outcome)) return true;
  if (outcome.error_code) {
    PrintError(what + ": " + TypeName(object.type()) + "." + member + " gave " + ErrorCodeText(outcome.error_code));
    return false;
  }
  PrintError(what + (outcome.problem.empty() ? "" : ": " + outcome.problem));
  return false;
}

// Opens the input file at path; reports a failure.
bool OpenInput(const std::string& path, InputFile* input) {
  std::string reason;
  if (input->Open(path, &reason)) return true;
  PrintError(path + ": " + reason);
  return false;
}

enum class Loaded { Failed, Whole, Partly };

// What a read of a file as a load reads it meets: each value dropped or
// changed (EventText), and where it stopped when it did.
class ReadAccount final : public ReadObserver {
 public:
  void Event(const ReadEvent& event) override { events.push_back(EventText(event)); }
  void End(const RecordHead& /*head*/, uint64_t /*bytes_after*/) override { complete = true; }
  void Stopped(const ReadStop& stop) override { problem = StopText(stop); }
  std::vector<std::string> events;
  bool complete = false;
  std::string problem;
};

// The account of a read of the file at path as `as` (values not made).
ReadAccount AccountOf(const std::string& path, ReadAs as) {
  ReadAccount account;
  ValueFile file;
  if (file.Open(path, &account.problem)) file.Read(as, nullptr, &account);
  return account;
}

// Loads the value file input into a new object, a Map or a Container as
// options.as and the file's records say. What the module's reader drops or
// changes on the way is said on standard error, one line each, and sets
// *changed (with, in *keep, how the values could be kept). On Failed the
// failure is reported and no object is left; Partly (only with
// options.partial) leaves the object holding what the module read before
// the damage, which is reported.
Loaded LoadThroughModule(const InputFile& input, const FileOptions& options, HostObject* object, bool* changed,
                         std::string* keep = nullptr) {
  *changed = false;
  const std::string& shown = input.shown();
  bool compound = false;
  {
    ValueFile file;
    std::string problem;
    if (!file.Open(input.path(), &problem)) {
      PrintError(shown + ": " + problem);
      return Loaded::Failed;
    }
    compound = file.compound();
  }  // closed before the module opens the file
  if (options.as == LoadAs::Map && compound) {
    PrintError(shown + ": a compound file loads only into a Container; leave out --as map");
    return Loaded::Failed;
  }
  const ReadAs as = ChooseReadAs(input.path(), options.as, compound);
  const bool as_map = as == ReadAs::kMap;
  const ReadAccount account = AccountOf(input.path(), as);
  for (const std::string& event : account.events) PrintError(shown + ": " + event);
  *changed = !account.events.empty();
  if (*changed && keep) {
    const bool as_container_keeps = as_map && AccountOf(input.path(), ReadAs::kContainer).events.empty();
    *keep = as_container_keeps ? "--as container keeps every value (without the keys), " : "";
    if (!input.is_stdin()) *keep += "tnmap export " + ShellQuoted(shown) + " shows what the module reads, ";
  }
  if (!CreateEmpty(as_map ? ObjectType::Map : ObjectType::Container, object)) return Loaded::Failed;
  const Value path_value = PathValue(input.path());
  const CallOutcome outcome = object->Call("Load", {&path_value});
  if (AnsweredOne(outcome)) return Loaded::Whole;
  const std::string damage = account.complete ? std::string() : " (" + account.problem + ")";
  if (options.partial && !outcome.failed()) {
    const int64_t count = object->Count();
    PrintError(shown + ": the module could not load all of it" + damage + "; written: the " + std::to_string(count) +
               (as_map ? (count == 1 ? " key" : " keys") : (count == 1 ? " value" : " values")) +
               " it read before the damage");
    return Loaded::Partly;
  }
  std::string what = shown + ": the module could not load it" + damage;
  if (!input.is_stdin()) what += "; tnmap show " + ShellQuoted(shown) + " lists what it holds";
  if (!outcome.failed()) what += ", and --partial writes what the module read";
  Done(*object, "Load", outcome, what);
  object->Destroy();
  return Loaded::Failed;
}

// Saves object through the module to out, which is complete and in place
// when this answers true. Every close is checked: the module does not read
// the answer of the host's close. On false the failure is reported with the
// system's reason.
bool Save(HostObject& object, const std::string& out) {
  const std::string shown = out == "-" ? "standard output" : out;
  OutputFile file;
  std::string reason;
  if (!file.Begin(out, &reason)) {
    PrintError(shown + ": cannot write there: " + reason);
    return false;
  }
  refhost_clear_file_error();
  const int64_t failed_closes = refhost_failed_closes();
  const Value path_value = PathValue(file.path());
  const CallOutcome outcome = object.Call("Save", {&path_value});
  if (outcome.error_code) {
    PrintError(shown + ": " + TypeName(object.type()) + ".Save gave " + ErrorCodeText(outcome.error_code));
    return false;
  }
  if (!AnsweredOne(outcome) || refhost_failed_closes() != failed_closes) {
    reason = refhost_last_file_error();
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

// The values of a loaded Container, or the keys and values of a Map, as JSON,
// each value on a line of its own. False when the module does not hand back
// one of them.
bool WriteObjectJson(HostObject& object, JsonWriter& out) {
  const int64_t count = object.Count();
  bool got = false;  // whether the last Get handed a value over
  const auto write = [&](const ValueView& value) {
    out.WriteValue(value);
    got = true;
  };
  if (object.type() == ObjectType::Container) {
    out.Text("[");
    for (int64_t i = 1; i <= count; ++i) {
      out.Text(i == 1 ? "\n  " : ",\n  ");
      const Value index = Value::Number(static_cast<double>(i));
      got = false;
      if (object.Get("Item", {&index}, write).failed() || !got) return false;
    }
    out.Text(count > 0 ? "\n]\n" : "]\n");
    return true;
  }
  out.Text("{");
  if (count > 0) {
    CallOutcome keys = object.Call("Keys", {});
    if (keys.failed() || keys.value.kind != Kind::String || keys.value.Count() != static_cast<size_t>(count))
      return false;
    for (size_t i = 0; i < keys.value.strings.size(); ++i) {
      const Value key = Value::Text(keys.value.strings[i].value_or(TnString()));
      out.Text(i == 0 ? "\n  " : ",\n  ");
      out.Quoted(key.strings[0].value());
      out.Text(": ");
      got = false;
      if (object.Get("Lookup", {&key}, write).failed() || !got) return false;
    }
  }
  out.Text(count > 0 ? "\n}\n" : "}\n");
  return true;
}

}  // namespace

int ShowFile(const std::string& path, const ShowOptions& options) {
  InputFile input;
  if (!OpenInput(path, &input)) return kExitFailed;
  std::string problem;
  if (ShowRecords(input.path(), input.shown(), options, &problem)) return kExitOk;
  PrintError(input.shown() + ": " + problem);
  return kExitFailed;
}

int ExportFile(const std::string& path, const FileOptions& options) {
  InputFile input;
  if (!OpenInput(path, &input)) return kExitFailed;
  if (!Load()) return kExitFailed;
  HostObject object;
  bool changed = false;
  const Loaded loaded = LoadThroughModule(input, options, &object, &changed);
  if (loaded == Loaded::Failed) return kExitFailed;
  JsonWriter out([](const char* bytes, size_t n) { return WriteOut(std::string_view(bytes, n)); });
  const bool whole = WriteObjectJson(object, out);
  object.Destroy();
  const bool written = out.Flush();
  if (!whole) {
    PrintError(input.shown() + ": the module did not hand back every value it loaded");
    return kExitFailed;
  }
  if (!written) return kExitFailed;  // WriteOut has said why
  return loaded == Loaded::Whole ? kExitOk : kExitFailed;
}

int ImportFile(const std::string& json_path, const std::string& out_path) {
  if (!DistinctOutput(json_path, out_path)) return kExitFailed;
  JsonValues json;
  {
    std::string text;
    std::string reason;
    if (!ReadWholeFile(json_path, &text, &reason)) {
      PrintError(json_path + ": " + reason);
      return kExitFailed;
    }
    // Every value is checked before the module sees any.
    JsonError error;
    if (!ParseJsonValues(text, &json, &error)) {
      PrintError(json_path + ": line " + std::to_string(error.line) + ", column " + std::to_string(error.column) +
                 ": " + error.message);
      return kExitFailed;
    }
  }  // the text is released before the module takes the values
  if (!Load()) return kExitFailed;
  HostObject object;
  if (!CreateEmpty(json.is_map ? ObjectType::Map : ObjectType::Container, &object)) return kExitFailed;
  // Each value is released as the module takes it, so that the values are
  // held about once: here or by the module.
  bool ok = true;
  for (size_t i = 1; ok && !json.values.empty(); ++i) {
    std::vector<Value> arguments;
    if (json.is_map) {
      arguments.push_back(Value::Text(std::move(json.keys.front())));
      json.keys.pop_front();
    }
    arguments.push_back(std::move(json.values.front()));
    json.values.pop_front();
    const char* member = json.is_map ? "Set" : "Append";
    const CallOutcome outcome = object.CallReleasing(member, std::move(arguments));
    ok = AnsweredOne(outcome) ||
         Done(object, member, outcome, json_path + ": the module did not take value " + std::to_string(i));
  }
  ok = ok && Save(object, out_path);
  object.Destroy();
  return ok ? kExitOk : kExitFailed;
}

int ConvertFile(const std::string& in_path, const std::string& out_path, const FileOptions& options) {
  if (!DistinctOutput(in_path, out_path)) return kExitFailed;
  InputFile input;
  if (!OpenInput(in_path, &input)) return kExitFailed;
  if (!Load()) return kExitFailed;
  HostObject object;
  bool changed = false;
  std::string keep;
  const Loaded loaded = LoadThroughModule(input, options, &object, &changed, &keep);
  if (loaded == Loaded::Failed) return kExitFailed;
  if (changed && !options.force) {
    PrintError(input.shown() + ": not converted: the new file would not hold the values above as this one does; " +
               keep + (keep.empty() ? "" : "and ") + "--force converts it all the same");
    object.Destroy();
    return kExitFailed;
  }
  const bool ok = Save(object, out_path);
  object.Destroy();
  return ok && loaded == Loaded::Whole ? kExitOk : kExitFailed;
}

}  // namespace tnmap
