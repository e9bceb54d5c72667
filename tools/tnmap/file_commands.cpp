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
#include "tools/tnmap/records.h"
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

// A member call that must answer the number 1; reports a failure with what.
bool CallDone(HostObject& object, const char* member, const std::vector<const Value*>& arguments,
              const std::string& what) {
  const CallOutcome outcome = object.Call(member, arguments);
  if (outcome.error_code) {
    PrintError(what + ": " + TypeName(object.type()) + "." + member + " gave " + ErrorCodeText(outcome.error_code));
    return false;
  }
  if (!outcome.problem.empty() || outcome.value.Count() != 1 || outcome.value.reals[0] != 1) {
    PrintError(what + (outcome.problem.empty() ? "" : ": " + outcome.problem));
    return false;
  }
  return true;
}

// Opens the input file at path; reports a failure.
bool OpenInput(const std::string& path, InputFile* input) {
  std::string reason;
  if (input->Open(path, &reason)) return true;
  PrintError(path + ": " + reason);
  return false;
}

// Loads the value file input into a new object, a Map or a Container as `as`
// and the file's records say. On false the failure is reported and no object
// is left.
bool LoadThroughModule(const InputFile& input, LoadAs as, HostObject* object) {
  const std::string& shown = input.shown();
  RecordSource source;
  std::string problem;
  if (!source.Open(input.path(), &problem)) {
    PrintError(shown + ": " + problem);
    return false;
  }
  WalkOptions walk;
  walk.element_limit = 0;
  const Listing listing = WalkRecords(source, walk, nullptr);
  const bool as_map = as == LoadAs::Map || (as == LoadAs::Records && listing.has_names && !source.compound());
  if (as_map && source.compound()) {
    PrintError(shown + ": a compound file loads only into a Container; leave out --as map");
    return false;
  }
  if (!CreateEmpty(as_map ? ObjectType::Map : ObjectType::Container, object)) return false;
  const Value path_value = PathValue(input.path());
  std::string what = shown + ": the module could not load it";
  if (!listing.complete) what += " (" + listing.problem + ")";
  if (!input.is_stdin()) what += "; tnmap show " + ShellQuoted(shown) + " lists what it holds";
  if (CallDone(*object, "Load", {&path_value}, what)) return true;
  object->Destroy();
  return false;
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
  const bool saved = outcome.problem.empty() && outcome.value.Count() == 1 && outcome.value.reals[0] == 1;
  if (!saved || refhost_failed_closes() != failed_closes) {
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

// The values of a loaded Container, or the keys and values of a Map, as JSON.
bool ObjectJson(HostObject& object, std::string* out) {
  const int64_t count = object.Count();
  std::vector<std::string> items;
  if (object.type() == ObjectType::Container) {
    for (int64_t i = 1; i <= count; ++i) {
      const Value index = Value::Number(static_cast<double>(i));
      CallOutcome item = object.Call("Item", {&index});
      if (item.failed()) return false;
      items.push_back(ValueJson(item.value));
    }
  } else if (count > 0) {
    CallOutcome keys = object.Call("Keys", {});
    if (keys.failed() || keys.value.kind != Kind::String || keys.value.Count() != static_cast<size_t>(count))
      return false;
    for (const std::optional<TnString>& key : keys.value.strings) {
      const Value key_value = Value::Text(key.value_or(TnString()));
      CallOutcome value = object.Call("Lookup", {&key_value});
      if (value.failed()) return false;
      items.push_back(QuotedText(key_value.strings[0].value()) + ": " + ValueJson(value.value));
    }
  }
  const char* open = object.type() == ObjectType::Container ? "[" : "{";
  const char* close = object.type() == ObjectType::Container ? "]" : "}";
  *out = open;
  for (size_t i = 0; i < items.size(); ++i) *out += (i ? ",\n  " : "\n  ") + items[i];
  *out += items.empty() ? close : std::string("\n") + close;
  *out += "\n";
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

int ExportFile(const std::string& path, LoadAs as) {
  InputFile input;
  if (!OpenInput(path, &input)) return kExitFailed;
  if (!Load()) return kExitFailed;
  HostObject object;
  if (!LoadThroughModule(input, as, &object)) return kExitFailed;
  std::string json;
  const bool ok = ObjectJson(object, &json);
  object.Destroy();
  if (!ok) {
    PrintError(input.shown() + ": the module did not hand back every value it loaded");
    return kExitFailed;
  }
  return WriteOut(json) ? kExitOk : kExitFailed;
}

int ImportFile(const std::string& json_path, const std::string& out_path) {
  if (!DistinctOutput(json_path, out_path)) return kExitFailed;
  std::string text;
  std::string reason;
  if (!ReadWholeFile(json_path, &text, &reason)) {
    PrintError(json_path + ": " + reason);
    return kExitFailed;
  }
  JsonError error;
  const std::optional<Json> json = ParseJson(text, &error);
  const auto report = [&](const JsonError& e) {
    PrintError(json_path + ": line " + std::to_string(e.line) + ", column " + std::to_string(e.column) + ": " +
               e.message);
    return kExitFailed;
  };
  if (!json) return report(error);
  if (json->type != Json::Type::Array && json->type != Json::Type::Object) {
    error = {json->line, json->column, "expected an array of values (a Container) or an object of them (a Map)"};
    return report(error);
  }
  // Every value is checked before the module sees any.
  std::vector<std::pair<TnString, Value>> entries;
  const bool is_map = json->type == Json::Type::Object;
  for (size_t i = 0; i < (is_map ? json->members.size() : json->items.size()); ++i) {
    const Json& item = is_map ? json->members[i].second : json->items[i];
    std::optional<Value> value = ValueFromJson(item, &error);
    if (!value) return report(error);
    entries.emplace_back(is_map ? json->members[i].first : TnString(), std::move(*value));
  }
  if (!Load()) return kExitFailed;
  HostObject object;
  if (!CreateEmpty(is_map ? ObjectType::Map : ObjectType::Container, &object)) return kExitFailed;
  bool ok = true;
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    const Value key = Value::Text(entries[i].first);
    const std::string what = json_path + ": the module did not take value " + std::to_string(i + 1);
    ok = is_map ? CallDone(object, "Set", {&key, &entries[i].second}, what)
                : CallDone(object, "Append", {&entries[i].second}, what);
  }
  ok = ok && Save(object, out_path);
  object.Destroy();
  return ok ? kExitOk : kExitFailed;
}

int ConvertFile(const std::string& in_path, const std::string& out_path, LoadAs as) {
  if (!DistinctOutput(in_path, out_path)) return kExitFailed;
  InputFile input;
  if (!OpenInput(in_path, &input)) return kExitFailed;
  if (!Load()) return kExitFailed;
  HostObject object;
  if (!LoadThroughModule(input, as, &object)) return kExitFailed;
  const bool ok = Save(object, out_path);
  object.Destroy();
  return ok ? kExitOk : kExitFailed;
}

}  // namespace tnmap
