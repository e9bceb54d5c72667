/*
 * Turns tnmap's own values into host storage, passes them to the module's Container and Map
 * callbacks, and turns the answers back into values. LoadModule or UseCallbacks must first fill
 * the shared g_module, from which HostObject::Create picks a callback. Each call then runs the
 * same way: HostArguments copies the arguments through HostCopyOf, Outcome makes the call, and
 * ValueFromRecord copies a result back unless a caller asked to see it in place. Module traces are
 * flushed right after each callback, before its outcome is judged. The member tables drive both
 * lookup by name and the wording of argument errors.
 */
#include "tools/tnmap/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/tn_xlib.h"
#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "tools/tnmap/platform.h"

namespace tnmap {
namespace {

client::Module g_module;
bool g_verbose = false;

// Prints the traces kept since the last call when shown, and forgets them.
void TakeTraces(bool shown) {
  const size_t count = refhost_trace_count();
  // The test of shown sits in the loop condition, so hidden traces are skipped here but still
  // cleared below.
  for (size_t i = 0; shown && i < count; ++i) {
    std::string_view trace = refhost_trace_at(i);
    // One trace may hold several lines: "a\nb\n" prints as two messages, and the final newline
    // adds no empty third one. Without a newline, substr takes the rest and the whole view is
    // removed, which ends the loop.
    while (!trace.empty()) {
      const size_t newline = trace.find('\n');
      const std::string_view line = trace.substr(0, newline);
      if (!line.empty()) PrintError("module: " + std::string(line));
      trace.remove_prefix(newline == std::string_view::npos ? trace.size() : newline + 1);
    }
  }
  refhost_trace_clear();
}

ObjectCallback CallbackFor(ObjectType type) { return type == ObjectType::Container ? g_module.container : g_module.map; }

int32_t TypeOf(Kind kind) {
  switch (kind) {
    case Kind::Real: return VALUE_REAL_MATRIX;
    case Kind::String: return VALUE_STRING_MATRIX;
    case Kind::Complex: return VALUE_COMPLEX_MATRIX;
  }
  // Reached only for a value outside the enumeration, since each case above returns.
  return 0;
}

// A value read out of a host record, which stays the host's.
Value ValueFromRecord(const ScriptValue& record) {
  Value value;
  value.rows = record.matrix.rows;
  value.cols = record.matrix.cols;
  const size_t count = ElementCount(record.matrix);
  switch (record.type) {
    case VALUE_REAL_MATRIX:
      value.kind = Kind::Real;
      value.reals.resize(count);
      // The guard keeps memcpy from being given null pointers, which is undefined even for zero
      // bytes; an empty matrix may have no storage on either side.
      if (count) std::memcpy(value.reals.data(), FirstElement(record.matrix, kRealElementSize), count * kRealElementSize);
      break;
    case VALUE_COMPLEX_MATRIX:
      value.kind = Kind::Complex;
      value.complexes.resize(count);
      if (count)
        std::memcpy(value.complexes.data(), FirstElement(record.matrix, kComplexElementSize), count * kComplexElementSize);
      break;
    case VALUE_STRING_MATRIX: {
      value.kind = Kind::String;
      auto* const* slots = reinterpret_cast<x_buf* const*>(FirstElement(record.matrix, kStringElementSize));
      for (size_t i = 0; i < count; ++i) {
        if (!slots[i]) {
          // A null slot stays distinct from an empty string, so a later HostCopyOf can leave that
          // slot unset again.
          value.strings.emplace_back(std::nullopt);
          continue;
        }
        const size_t n = x_buf_get_len(slots[i]);
        // The host counts bytes, the text counts two-byte units, so the division rounds up: 5
        // bytes give (5 + 1) / 2 = 3 units. The zero fill supplies the missing half of the last
        // unit.
        TnString text((n + 1) / sizeof(tn_char), 0);
        std::memcpy(text.data(), XBufText(slots[i]), n);
        if (n % 2) {
          // The marks are allocated at the first odd string only, so an empty odd_length means
          // that every string has an even byte count.
          if (value.odd_length.empty()) value.odd_length.resize(count);
          value.odd_length[i] = true;
        }
        value.strings.emplace_back(std::move(text));
      }
      break;
    }
    default:  // the module hands back only the three matrix kinds
      value.rows = value.cols = 0;
      break;
  }
  return value;
}


// The host values of a call's arguments and their argument array; ok()
// false, with nothing held, when the host refused any of them.
class HostArguments {
 public:
  // Stops at the first refused value and drops those already copied, so a failed set of arguments
  // holds no host storage while the caller reports it.
  explicit HostArguments(const std::vector<const Value*>& values) {
    values_.reserve(values.size());
    for (const Value* value : values) {
      values_.push_back(HostCopyOf(*value));
      if (!values_.back().made()) {
        values_.clear();
        ok_ = false;
        return;
      }
    }
    // The array is filled only after values_ is complete, so no host value moves once it has been
    // added. Being declared later, array_ is also destroyed before the values.
    for (const client::HostValue& value : values_) array_.Add(value);
  }

  bool ok() const { return ok_; }
  client::Arguments& array() { return array_; }

 private:
  std::vector<client::HostValue> values_;
  client::Arguments array_;
  bool ok_ = true;
};

constexpr const char* kRefused = "the reference host refused the storage for an argument";

// The one call of a member with arguments already in host storage (or the
// problem when the host refused them). An OP_GET result is handed to use
// where the host holds it when use is given, else copied into the outcome;
// then it is released.
CallOutcome Outcome(client::Object& object, const Member& member, HostArguments& host,
                    const std::function<void(const ValueView&)>* use) {
  CallOutcome outcome;
  // Checked before anything else, so the module is never called with an incomplete argument list.
  if (!host.ok()) {
    outcome.problem = kRefused;
    return outcome;
  }
  if (member.operation != OP_GET) {
    const client::Answer answer = object.Call(member.number, host.array());
    FlushTraces();
    outcome.error_code = answer.error_code;
    // The integer answer becomes a real number, so callers read the success of an OP_CALL from
    // value like any other result.
    outcome.value = Value::Number(static_cast<double>(answer.result));
    return outcome;
  }
  // result owns the record until this function returns. A view given to use must therefore not be
  // kept after use returns.
  const client::Result result = object.Get(member.number, host.array());
  FlushTraces();
  outcome.error_code = result.error_code();
  // A null result gives the number 0 even when use was given, and use is then not called.
  if (!result.value()) outcome.value = Value::Number(0);
  else if (use) (*use)(ViewOfRecord(*result.value()));
  else outcome.value = ValueFromRecord(*result.value());
  return outcome;
}

}  // namespace

// The host's copy of value, in host storage; not made (nothing held) when
// the host refuses any part of it.
client::HostValue HostCopyOf(const Value& value) {
  // Storage is sized from rows and cols, while the copies below are sized from the vectors, so the
  // two must agree on the element count.
  client::HostValue host(TypeOf(value.kind), value.rows, value.cols);
  if (!host.made()) return host;
  switch (value.kind) {
    case Kind::Real:
      if (!value.reals.empty()) std::memcpy(host.reals(), value.reals.data(), value.reals.size() * kRealElementSize);
      break;
    case Kind::Complex:
      if (!value.complexes.empty())
        std::memcpy(host.reals(), value.complexes.data(), value.complexes.size() * kComplexElementSize);
      break;
    case Kind::String:
      for (size_t i = 0; i < value.strings.size(); ++i) {
        if (!value.strings[i]) continue;
        const TnString& text = *value.strings[i];
        // The inverse of the rounding in ValueFromRecord: 3 units marked odd are stored as 3 * 2 -
        // 1 = 5 bytes. An odd mark needs a text of at least one unit.
        if (!host.SetString(i, text.data(), text.size() * sizeof(tn_char) - (value.OddLength(i) ? 1 : 0))) {
          // Gives up the strings already stored, so that made() tells the caller of the failure
          // instead of a partly filled matrix passing as whole.
          host.Reset();
          break;
        }
      }
      break;
  }
  return host;
}


bool LoadModule(std::string* error) {
  // Capture starts before the module is loaded, so that traces from its start-up are kept too.
  refhost_trace_capture(1);
  const std::string path = ModulePath();
  if (path.empty()) {
    *error = std::string("cannot find the module: tnmap cannot tell its own folder") +
             "\n  (set TNMAP_MODULE to the path of " + ModuleFileName() + ")";
    return false;
  }
  g_module = client::LoadModule(path);
  // Runs before the failure is examined, so start-up traces come out ahead of the error they may
  // explain.
  TakeTraces(g_verbose);
  switch (g_module.failure) {
    case client::Module::Failure::None: return true;  // the library stays loaded until tnmap exits
    case client::Module::Failure::Library:
      *error = "cannot load the module: " + g_module.reason + "\n  (set TNMAP_MODULE to the path of " +
               ModuleFileName() + ")";
      return false;
    case client::Module::Failure::Entry:
      *error = path + " exports no ek_autoload; is it the tn_map module?";
      return false;
    case client::Module::Failure::Registry:
      *error = "the module did not register the Container and Map types";
      return false;
  }
  return false;
}

void UseCallbacks(ObjectCallback container, ObjectCallback map) {
  // Starts from a fresh Module so that nothing of an earlier load, such as its failure or reason,
  // remains beside the new callbacks.
  g_module = client::Module();
  g_module.container = container;
  g_module.map = map;
}

void FlushTraces() { TakeTraces(g_verbose); }

// Call this before LoadModule to see start-up traces; those taken while it is off are already
// forgotten.
void SetVerbose(bool verbose) { g_verbose = verbose; }

void PrintError(std::string_view message) {
  // Standard output is buffered apart from standard error; flushing it first keeps the message
  // after the output that preceded it.
  std::fflush(stdout);
  // The view need not end in a null character, so its length is passed as the precision.
  std::fprintf(stderr, "tnmap: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);  // buffered where it is a console (platform_windows.cpp)
}

std::string ErrorCodeText(int32_t code) {
  char hex[16];
  // The cast keeps the bit pattern of a negative code, as %X expects an unsigned value. The text
  // is always ten characters, which fits the buffer with its terminator.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(code));
  switch (code) {
    case ERR_NO_MEMORY: return std::string("ERR_NO_MEMORY (") + hex + ")";
    case ERR_ARG_COUNT: return std::string("ERR_ARG_COUNT (") + hex + ")";
    case ERR_ARG_TYPE: return std::string("ERR_ARG_TYPE (") + hex + ")";
    case ERR_ARG_SIZE: return std::string("ERR_ARG_SIZE (") + hex + ")";
    default: return std::string("error ") + hex;
  }
}

const char* TypeName(ObjectType type) { return type == ObjectType::Container ? "Container" : "Map"; }

const std::vector<Member>& MembersOf(ObjectType type) {
  using P = Parameter;
  // Both tables are built once and live until exit, so the pointers FindMember returns stay valid.
  // Parameters not listed default to None.
  static const std::vector<Member> container = {
      {"Append", OP_CALL, CN_APPEND, {}, true},
      {"Item", OP_GET, CN_ITEM, {P::Index}},
      {"Count", OP_GET, CN_COUNT},
      {"Set", OP_CALL, CN_SET, {P::Index, P::Value}},
      {"Insert", OP_CALL, CN_INSERT, {P::Index, P::Value}},
      {"Remove", OP_CALL, CN_REMOVE, {P::Index}},
      {"Save", OP_CALL, CN_SAVE, {P::FileName, P::Name}},
      {"Load", OP_CALL, CN_LOAD, {P::FileName, P::Name}},
  };
  // Several names occur in both tables with their own member numbers, so a Member must be looked
  // up with the type of the object it will be used on.
  static const std::vector<Member> map = {
      {"Set", OP_CALL, MAP_SET, {P::Key, P::Value}},
      {"Lookup", OP_GET, MAP_LOOKUP, {P::Key}},
      {"Has", OP_GET, MAP_HAS, {P::Key}},
      {"Keys", OP_GET, MAP_KEYS},
      {"Count", OP_GET, MAP_COUNT},
      {"Remove", OP_CALL, MAP_REMOVE, {P::Key}},
      {"Save", OP_CALL, MAP_SAVE, {P::FileName}},
      {"Load", OP_CALL, MAP_LOAD, {P::FileName}},
      {"InitHash", OP_CALL, MAP_INIT_HASH, {P::Size}},
  };
  return type == ObjectType::Container ? container : map;
}

namespace {

const char* ParameterNoun(Parameter parameter) {
  switch (parameter) {
    case Parameter::Value: return "a value";
    case Parameter::Index: return "an index";
    case Parameter::Size: return "a size";
    case Parameter::Key: return "a key";
    case Parameter::FileName: return "a file name";
    case Parameter::Name: return "a name";
    case Parameter::None: break;
  }
  return "";
}

// "a string", "a number", "a 2x3 real matrix"
std::string ValueKindText(const Value& value) {
  // Only a 1x1 value is named by its kind alone; every other shape, 0x0 included, is given with
  // its dimensions.
  if (value.rows == 1 && value.cols == 1) {
    switch (value.kind) {
      case Kind::Real: return "a number";
      case Kind::String: return "a string";
      case Kind::Complex: return "a complex number";
    }
  }
  return "a " + std::to_string(value.rows) + "x" + std::to_string(value.cols) + " " + KindName(value.kind) + " matrix";
}

}  // namespace

// The module returns only a code, so this tests the arguments again to find the one to blame. With
// parameters Index and Value the message begins "takes an index and a value"; the outcome then
// depends on the code.
std::string ArgumentErrorText(const std::string& label, const Member& member, int32_t code,
                              const std::vector<const Value*>& arguments) {
  // "takes a key and a value" (the optional name left out)
  std::string takes = member.every_value ? "values" : "";
  for (const Parameter parameter : member.parameters)
    if (parameter != Parameter::None && parameter != Parameter::Name)
      takes += (takes.empty() ? "" : " and ") + std::string(ParameterNoun(parameter));
  if (takes.empty()) takes = "no arguments";
  const std::string head = label + " takes " + takes + "; ";
  if (code == ERR_ARG_COUNT) {
    const size_t n = arguments.size();
    return head + "got " + (n == 0 ? std::string("none") : std::to_string(n) + (n == 1 ? " argument" : " arguments"));
  }
  // The first argument that is not what its parameter takes.
  for (size_t i = 0; i < arguments.size() && i < std::size(member.parameters); ++i) {
    const Parameter parameter = member.parameters[i];
    const Value& argument = *arguments[i];
    const bool numeric = parameter == Parameter::Index || parameter == Parameter::Size;
    const bool text = parameter == Parameter::Key || parameter == Parameter::FileName || parameter == Parameter::Name;
    // A parameter of kind Value or None has no expected type to compare with, so it cannot be
    // blamed.
    if (!numeric && !text) continue;
    const char* wanted = numeric ? "a number" : "a string";
    const std::string which = "argument " + std::to_string(i + 1) + " is " + ValueKindText(argument) + ", not ";
    // A number given as a file name is not reported as a wrong type; the search moves on and may
    // end at the plain code below.
    if (code == ERR_ARG_TYPE && argument.kind != (numeric ? Kind::Real : Kind::String) &&
        !(parameter == Parameter::FileName && argument.kind == Kind::Real))
      return head + which + wanted;
    if (code == ERR_ARG_SIZE && argument.Count() != 1) return head + which + "a single " + (numeric ? "number" : "string");
  }
  return label + ": " + ErrorCodeText(code);
}

// Names match exactly, including case; null when the type has no such member.
const Member* FindMember(ObjectType type, std::string_view name) {
  for (const Member& member : MembersOf(type))
    if (name == member.name) return &member;
  return nullptr;
}

bool HostObject::Create(ObjectType type, const std::vector<const Value*>& arguments, HostObject* out,
                        std::string* problem) {
  HostArguments host(arguments);
  if (!host.ok()) {
    *problem = kRefused;
    return false;
  }
  client::Object object(CallbackFor(type), host.array());
  FlushTraces();
  // problem is left untouched here, so a caller that passed in an empty string can tell this
  // refusal from an argument failure.
  if (object.created().result == 0 || !object.alive()) return false;
  // out changes only once the new object is known to be alive, so a failed Create leaves the
  // object it held before in place.
  out->Destroy();
  out->type_ = type;
  out->object_ = std::move(object);
  return true;
}

HostObject::HostObject(HostObject&& other) noexcept : type_(other.type_), object_(std::move(other.object_)) {}

HostObject& HostObject::operator=(HostObject&& other) noexcept {
  // Without this test, moving an object onto itself would destroy it before the move.
  if (this != &other) {
    Destroy();
    type_ = other.type_;
    object_ = std::move(other.object_);
  }
  return *this;
}

HostObject::~HostObject() { Destroy(); }

CallOutcome HostObject::Call(const Member& member, const std::vector<const Value*>& arguments) {
  HostArguments host(arguments);
  return Outcome(object_, member, host, nullptr);
}

CallOutcome HostObject::Call(std::string_view member, const std::vector<const Value*>& arguments) {
  return Call(*FindMember(type_, member), arguments);
}

// Pass the vector with std::move, since a copy kept by the caller would defeat the release.
CallOutcome HostObject::CallReleasing(std::string_view member, std::vector<Value> arguments) {
  std::vector<const Value*> pointers;
  for (const Value& argument : arguments) pointers.push_back(&argument);
  // Must come before the clear: pointers refers into arguments and dangles afterwards, while host
  // no longer needs it.
  HostArguments host(pointers);
  arguments.clear();
  arguments.shrink_to_fit();
  return Outcome(object_, *FindMember(type_, member), host, nullptr);
}

CallOutcome HostObject::Get(std::string_view member, const std::vector<const Value*>& arguments,
                            const std::function<void(const ValueView&)>& use) {
  HostArguments host(arguments);
  // For a member that is not OP_GET, Outcome never calls use and returns the answer in value.
  return Outcome(object_, *FindMember(type_, member), host, &use);
}

int64_t HostObject::Count() {
  const CallOutcome outcome = Call("Count", {});
  // Any answer other than a single real number counts as 0, so 0 alone does not prove the object
  // empty.
  return outcome.value.kind == Kind::Real && outcome.value.Count() == 1
             ? static_cast<int64_t>(outcome.value.reals[0])
             : 0;
}

std::string HostObject::Summary() {
  const int64_t count = Count();
  // Only exactly 1 takes the singular, so an empty Map reads "Map with 0 keys".
  const char* noun = type_ == ObjectType::Container ? (count == 1 ? "value" : "values")
                                                     : (count == 1 ? "key" : "keys");
  return std::string(TypeName(type_)) + " with " + std::to_string(count) + " " + noun;
}

bool HostObject::Destroy() {
  // Makes repeated calls harmless, which the destructor, move assignment and Create rely on when
  // there is nothing to destroy.
  if (!object_.alive()) return true;
  const bool destroyed = object_.Destroy().has_value();
  FlushTraces();
  return destroyed;
}

}  // namespace tnmap
