// tnmap show, export, import and convert: value files read and written
// through the module, and listed byte by byte.
#include <cstdio>

#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/json.h"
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

// A member call that must answer the number 1; reports a failure with what.
bool CallDone(HostObject& object, const char* member, const std::vector<const Value*>& arguments,
              const std::string& what) {
  return Done(object, member, object.Call(member, arguments), what);
}

enum class Loaded { Failed, Whole, Partly };

// Loads the value file at path into a new object, a Map or a Container as
// options.as and the file's records say. Where the module reads text other
// than the file holds it, says so on standard error and sets *changed. On
// Failed the failure is reported and no object is left; Partly (only with
// options.partial) leaves the object holding what the module read before
// the damage, which is reported.
Loaded LoadThroughModule(const std::string& path, const FileOptions& options, HostObject* object, bool* changed) {
  *changed = false;
  Listing listing;
  bool as_map = false;
  {
    StreamBytes stream;
    std::string problem;
    if (!ReadStreamBytes(path, &stream, &problem)) {
      PrintError(path + ": " + problem);
      return Loaded::Failed;
    }
    RecordCheck check = CheckRecords(stream.bytes);
    listing = std::move(check.listing);
    as_map = options.as == LoadAs::Map || (options.as == LoadAs::Records && listing.has_names && !stream.compound);
    if (as_map && stream.compound) {
      PrintError(path + ": a compound file loads only into a Container; leave out --as map");
      return Loaded::Failed;
    }
    for (const TextChange& change : check.text_changes) {
      if (change.of_name && !as_map) continue;
      PrintError(path + ": " + change.what);
      *changed = true;
    }
  }  // the bytes are released before the module reads the file
  if (!CreateEmpty(as_map ? ObjectType::Map : ObjectType::Container, object)) return Loaded::Failed;
  const Value path_value = PathValue(path);
  const CallOutcome outcome = object->Call("Load", {&path_value});
  if (AnsweredOne(outcome)) return Loaded::Whole;
  const std::string damage = listing.complete ? std::string() : " (" + listing.problem + ")";
  if (options.partial && !outcome.failed()) {
    const int64_t count = object->Count();
    PrintError(path + ": the module could not load all of it" + damage + "; written: the " + std::to_string(count) +
               (as_map ? (count == 1 ? " key" : " keys") : (count == 1 ? " value" : " values")) +
               " it read before the damage");
    return Loaded::Partly;
  }
  Done(*object, "Load", outcome,
       path + ": the module could not load it" + damage + "; tnmap show " + path + " lists what it holds" +
           (outcome.failed() ? "" : ", and --partial writes what the module read"));
  object->Destroy();
  return Loaded::Failed;
}

bool Save(HostObject& object, const std::string& path) {
  const Value path_value = PathValue(path);
  return CallDone(object, "Save", {&path_value}, path + ": the module could not save it (can the folder be written?)");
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

// The whole of a file, or of standard input for "-".
bool ReadText(const std::string& path, std::string* text) {
  if (path != "-") return ReadWholeFile(path, text);
  constexpr size_t kChunk = size_t{1} << 20;
  while (true) {
    const size_t had = text->size();
    text->resize(had + kChunk);
    const size_t got = std::fread(text->data() + had, 1, kChunk, stdin);
    text->resize(had + got);
    if (got < kChunk) return !std::ferror(stdin);
  }
}

}  // namespace

int ShowFile(const std::string& path) {
  StreamBytes stream;
  std::string problem;
  if (!ReadStreamBytes(path, &stream, &problem)) {
    PrintError(path + ": " + problem);
    return kExitFailed;
  }
  const Listing listing = ListRecords(stream.bytes);
  std::fputs(ListingText(path, stream, listing).c_str(), stdout);
  if (listing.complete) return kExitOk;
  PrintError(path + ": " + listing.problem);
  return kExitFailed;
}

int ExportFile(const std::string& path, const FileOptions& options) {
  if (!Load()) return kExitFailed;
  HostObject object;
  bool changed = false;
  const Loaded loaded = LoadThroughModule(path, options, &object, &changed);
  if (loaded == Loaded::Failed) return kExitFailed;
  JsonWriter out(FileSink(stdout));
  const bool whole = WriteObjectJson(object, out);
  object.Destroy();
  const bool written = out.Flush() && std::fflush(stdout) == 0;
  if (!whole) {
    PrintError(path + ": the module did not hand back every value it loaded");
    return kExitFailed;
  }
  if (!written) {
    PrintError("cannot write the JSON to standard output");
    return kExitFailed;
  }
  return loaded == Loaded::Whole ? kExitOk : kExitFailed;
}

int ImportFile(const std::string& json_path, const std::string& out_path) {
  JsonValues json;
  {
    std::string text;
    if (!ReadText(json_path, &text)) {
      PrintError("cannot read " + json_path + " (does it exist?)");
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
  if (!Load()) return kExitFailed;
  HostObject object;
  bool changed = false;
  const Loaded loaded = LoadThroughModule(in_path, options, &object, &changed);
  if (loaded == Loaded::Failed) return kExitFailed;
  if (changed && !options.force) {
    PrintError(in_path + ": not converted, since the module reads it other than it is (above); --force converts it "
               "all the same");
    object.Destroy();
    return kExitFailed;
  }
  const bool ok = Save(object, out_path);
  object.Destroy();
  return ok && loaded == Loaded::Whole ? kExitOk : kExitFailed;
}

}  // namespace tnmap
