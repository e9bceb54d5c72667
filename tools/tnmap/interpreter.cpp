#include "tools/tnmap/interpreter.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "tools/tnmap/output.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/input_file.h"
#include "tools/tnmap/value_file.h"
#include "tools/tnmap/show.h"
#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

std::vector<const Value*> Pointers(const std::vector<Value>& values) {
  std::vector<const Value*> pointers;
  pointers.reserve(values.size());
  for (const Value& value : values) pointers.push_back(&value);
  return pointers;
}

// The file a Save or Load names: element 1 of its first argument, a string,
// as UTF-8. Empty when there is none, or when the name holds a lone
// surrogate, which UTF-8 cannot carry: read with U+FFFD it would name
// another file, which tnmap must not look at in its place.
std::string PathArgument(const std::vector<Value>& arguments) {
  if (arguments.empty() || arguments[0].kind != Kind::String || arguments[0].strings.empty()) return "";
  const TnString name = arguments[0].strings[0].value_or(TnString());
  std::string path = Utf8FromUtf16(name);
  return Utf16FromUtf8(path) == name ? path : "";
}

// The file as a message names it: its path, a name UTF-8 cannot carry in
// quotes with its escapes ("r\uDCFE.tnv"), else "the file".
std::string FileShown(const std::vector<Value>& arguments) {
  if (std::string path = PathArgument(arguments); !path.empty()) return path;
  if (arguments.empty() || arguments[0].kind != Kind::String || arguments[0].strings.empty()) return "the file";
  const TnString name = arguments[0].strings[0].value_or(TnString());
  return name.empty() ? "the file" : QuotedText(name);
}

// Says each value a load of the file at path as type drops or changes, as
// tnmap export says it ("PREFIX offset 24: this value replaces ..."), as the
// read meets it: nothing is kept, whatever the file holds. Nothing for a
// file it cannot read.
void SayLoadEvents(ObjectType type, const std::string& path, const std::string& prefix) {
  class Say final : public ReadObserver {
   public:
    explicit Say(const std::string& prefix) : prefix_(prefix) {}
    void Event(const ReadEvent& event) override { PrintError(prefix_ + EventText(event)); }

   private:
    const std::string& prefix_;
  } say(prefix);
  ValueFile file;
  std::string problem;
  if (!path.empty() && file.Open(path, &problem))
    file.Read(type == ObjectType::Map ? ReadAs::kMap : ReadAs::kContainer, nullptr, &say);
}

// Why the module could not load the value file at path, as its reader
// tells: the file cannot be read, or where the reading stopped and why.
std::string LoadDamage(ObjectType type, const std::string& path) {
  // Read reports where it stopped through this observer; problem stays empty unless Stopped is
  // called.
  class Stop final : public ReadObserver {
   public:
    void Stopped(const ReadStop& stop) override { problem = StopText(stop); }
    std::string problem;
  } stop;
  // The tests go from the path inwards (device, opening, kind of file, records), and the first
  // that finds something gives the answer.
  if (std::string device = DeviceProblem(path); !device.empty()) return device;
  ValueFile file;
  std::string problem;
  if (!file.Open(path, &problem)) return problem;
  if (file.compound() && type == ObjectType::Map) return "a compound file loads only into a Container";
  if (!file.Read(type == ObjectType::Map ? ReadAs::kMap : ReadAs::kContainer, nullptr, &stop)) return stop.problem;
  // Reached when this reader got through the whole file, so nothing in the file explains the
  // module's 0.
  return "its records look whole, but the module answered 0";
}

// What a member that acts failed to do when it answered 0, for its message.
std::string FailedCall(ObjectType type, const Member& member, const std::vector<Value>& arguments) {
  const std::string name = member.name;
  const std::string path = PathArgument(arguments);
  const std::string file = FileShown(arguments);
  if (name == "Save") {
    std::string reason = path.empty() ? "" : DeviceProblem(path);
    if (reason.empty() && !path.empty()) reason = FolderProblem(path);
    if (reason.empty() && !path.empty() && *refhost_last_file_error()) reason = WhyNotOpened(path, true);
    if (reason.empty()) reason = refhost_last_file_error();  // the system's, when a file operation failed
    return "the module could not save " + file + (reason.empty() ? "" : ": " + reason);
  }
  if (name == "Load") {
    const std::string reason = path.empty() ? refhost_last_file_error() : LoadDamage(type, path);
    return "the module could not load " + file + (reason.empty() ? "" : ": " + reason);
  }
  return "not done (the module answered 0)";
}

// What a member that acts did not do when Ctrl-C stopped it.
std::string StoppedCall(const Member& member, const std::vector<Value>& arguments) {
  if (std::string_view(member.name) != "Save") return "stopped by Ctrl-C";
  return "stopped by Ctrl-C; " + FileShown(arguments) + " was not saved";
}

// The elements of a rows x cols matrix held row by row, put column by column
// in the same storage: each element is moved along the cycle of places it
// belongs to, with a bit a place for the places done.
template <typename T>
void TransposeInPlace(std::vector<T>& elements, size_t rows, size_t cols) {
  if (rows < 2 || cols < 2) return;  // a row or a column is in both orders already
  const size_t count = rows * cols;
  std::vector<bool> done(count);
  for (size_t start = 0; start < count; ++start) {
    if (done[start]) continue;
    // The element at place i (row i / cols, column i % cols) belongs at
    // column-major place (i % cols) * rows + i / cols.
    T carried = std::move(elements[start]);
    size_t i = start;
    do {
      const size_t to = (i % cols) * rows + i / cols;
      std::swap(carried, elements[to]);
      done[to] = true;
      i = to;
    } while (i != start);
  }
}

std::string MemberNames(ObjectType type) {
  std::string names;
  for (const Member& member : MembersOf(type)) names += (names.empty() ? "" : ", ") + std::string(member.name);
  return names;
}

}  // namespace

// Answers nullopt so that an evaluator returning any kind of optional can report and fail in one
// return statement. Nothing here sets had_error_ back to false.
std::nullopt_t Interpreter::Error(int line, const std::string& message) {
  PrintError("line " + std::to_string(line) + ": " + message);
  had_error_ = true;
  return std::nullopt;
}

void Interpreter::Run(Script& script) {
  for (Statement& statement : script.statements)
    if (!Run(statement)) return;  // Ctrl-C: the rest is not run
  Echo(script.echo_after);
}

bool Interpreter::Run(Statement& statement) {
  if (Stopped()) return false;
  Echo(statement.echo);
  Execute(statement);
  return true;
}

void Interpreter::Echo(const std::string& text) const {
  if (echo_) std::fputs(text.c_str(), stdout);
}

// Destroyed objects keep their places in objects_, so an object made afterwards gets a new index
// and is not mistaken for an old one.
void Interpreter::Finish() {
  for (HostObject& object : objects_)
    if (object.alive()) object.Destroy();
  variables_.clear();
}

// The operand must be a value or a live object: std::get throws on an empty operand, and Execute
// returns before it would pass one here.
std::string Interpreter::Shown(const std::string& name, const Operand& operand) {
  if (const auto* ref = std::get_if<ObjectRef>(&operand)) return name + " = " + objects_[ref->index].Summary() + "\n";
  return ShownValue(name, std::get<Value>(operand));
}

void Interpreter::Execute(Statement& statement) {
  if (statement.form == Statement::Form::Clear) return Clear(statement);
  std::optional<Operand> result = Eval(*statement.expr);
  if (!result) return;
  if (std::holds_alternative<std::monostate>(*result)) {
    if (statement.form == Statement::Form::Assign) Error(statement.line, "there is no value to assign");
    return;
  }
  // x = ... names x; a bare variable shows under its own name; anything else is ans.
  std::string name = "ans";
  if (statement.form == Statement::Form::Assign) name = statement.name;
  else if (statement.expr->form == Expr::Form::Variable) name = statement.expr->name;
  Operand& stored = variables_[name];
  stored = std::move(*result);
  if (!statement.quiet) std::fputs(Shown(name, stored).c_str(), stdout);
}

void Interpreter::Clear(const Statement& statement) {
  if (statement.names.empty()) {
    Finish();
    return;
  }
  // A name that fails is reported and skipped, so the names after it are still cleared.
  for (const std::string& name : statement.names) {
    const auto found = variables_.find(name);
    if (found == variables_.end()) {
      Error(statement.line, "clear: there is no variable " + name);
      continue;
    }
    // Clearing one name destroys the object for every name that shares it. The other names stay in
    // variables_, and Eval reports them as cleared when they are read. Clearing such a name later
    // finds the object no longer alive and just erases the name.
    if (const auto* ref = std::get_if<ObjectRef>(&found->second)) {
      HostObject& object = objects_[ref->index];
      if (object.alive() && !object.Destroy()) {
        Error(statement.line, "clear: the host refused the handle argument; " + name + " stays");
        // The variable is kept because the object is still alive and the name is the script's way
        // to reach it.
        continue;
      }
    }
    variables_.erase(found);
  }
}

std::optional<Interpreter::Operand> Interpreter::Eval(Expr& expr) {
  switch (expr.form) {
    case Expr::Form::Literal: return Operand(std::move(expr.literal));
    case Expr::Form::Matrix: return EvalMatrix(expr);
    case Expr::Form::Call: return EvalFunction(expr);
    case Expr::Form::Member: return EvalMember(expr);
    case Expr::Form::Variable: {
      const auto found = variables_.find(expr.name);
      if (found == variables_.end()) return Error(expr.line, expr.name + " is not defined");
      if (const auto* ref = std::get_if<ObjectRef>(&found->second); ref && !objects_[ref->index].alive())
        return Error(expr.line, expr.name + ": its " + TypeName(objects_[ref->index].type()) + " was cleared");
      return found->second;
    }
  }
  return std::nullopt;
}

std::optional<Interpreter::Operand> Interpreter::EvalMatrix(Expr& expr) {
  const std::vector<size_t>& lengths = expr.row_lengths;
  for (size_t r = 1; r < lengths.size(); ++r)
    if (lengths[r] != lengths[0])
      return Error(expr.line, "matrix row " + std::to_string(r + 1) + " has " + std::to_string(lengths[r]) +
                                  " elements, row 1 has " + std::to_string(lengths[0]));
  if (lengths.size() > size_t(INT32_MAX) || (!lengths.empty() && lengths[0] > size_t(INT32_MAX)))
    return Error(expr.line, "a matrix has at most 2147483647 rows and columns");
  Value matrix;
  matrix.rows = static_cast<int32_t>(lengths.size());
  matrix.cols = lengths.empty() ? 0 : static_cast<int32_t>(lengths[0]);
  const size_t count = expr.numbers.size();
  // The elements that are not numbers as written, each a single number or string.
  std::vector<Value> others;
  others.reserve(expr.others.size());
  bool any_string = false, any_complex = !expr.imaginary.empty();
  for (auto& [place, element] : expr.others) {
    std::optional<Operand> operand = Eval(*element);
    if (!operand) return std::nullopt;
    Value* value = std::get_if<Value>(&*operand);
    if (!value || value->Count() != 1)
      return Error(element->line, "a matrix element must be a single number or string");
    any_string |= value->kind == Kind::String;
    any_complex |= value->kind == Kind::Complex;
    others.push_back(std::move(*value));
  }
  size_t strings = 0;
  for (const Value& value : others) strings += value.kind == Kind::String;
  if (any_string && strings != count) return Error(expr.line, "a matrix holds numbers or strings, not both");
  matrix.kind = any_string ? Kind::String : any_complex ? Kind::Complex : Kind::Real;
  const size_t rows = static_cast<size_t>(matrix.rows), cols = static_cast<size_t>(matrix.cols);
  switch (matrix.kind) {
    case Kind::Real:
      matrix.reals = std::move(expr.numbers);
      for (size_t k = 0; k < others.size(); ++k) matrix.reals[expr.others[k].first] = others[k].reals[0];
      TransposeInPlace(matrix.reals, rows, cols);
      break;
    case Kind::Complex:
      matrix.complexes.resize(count);
      for (size_t i = 0; i < count; ++i)
        matrix.complexes[i] = {expr.numbers[i], expr.imaginary.empty() ? 0.0 : expr.imaginary[i]};
      for (size_t k = 0; k < others.size(); ++k) {
        const Value& value = others[k];
        matrix.complexes[expr.others[k].first] =
            value.kind == Kind::Complex ? value.complexes[0] : std::complex<double>(value.reals[0], 0.0);
      }
      expr.numbers = std::vector<double>();
      expr.imaginary = std::vector<double>();
      TransposeInPlace(matrix.complexes, rows, cols);
      break;
    case Kind::String:
      // Every element is in others, in the order written: taken column by column.
      for (size_t c = 0; c < cols; ++c) {
        for (size_t r = 0; r < rows; ++r) {
          Value& element = others[r * cols + c];
          if (element.OddLength(0)) {
            matrix.odd_length.resize(count);
            matrix.odd_length[matrix.strings.size()] = true;
          }
          matrix.strings.push_back(std::move(element.strings[0]));
        }
      }
      break;
  }
  return Operand(std::move(matrix));
}

std::optional<std::vector<Value>> Interpreter::EvalArguments(Expr& expr, const std::string& label) {
  std::vector<Value> values;
  values.reserve(expr.arguments.size());
  for (size_t i = 0; i < expr.arguments.size(); ++i) {
    std::optional<Operand> operand = Eval(*expr.arguments[i]);
    if (!operand) return std::nullopt;
    if (auto* value = std::get_if<Value>(&*operand)) {
      values.push_back(std::move(*value));
      continue;
    }
    const std::string what = std::holds_alternative<ObjectRef>(*operand)
                                 ? std::string("a ") + TypeName(objects_[std::get<ObjectRef>(*operand).index].type())
                                 : std::string("nothing");
    return Error(expr.line, label + ": argument " + std::to_string(i + 1) + " is " + what +
                                "; only values (numbers, strings, matrices) can be passed");
  }
  return values;
}

std::optional<Interpreter::Operand> Interpreter::EvalFunction(Expr& expr) {
  const std::string& name = expr.name;
  if (name == "Container" || name == "Map") {
    std::optional<std::vector<Value>> arguments = EvalArguments(expr, name);
    if (!arguments) return std::nullopt;
    const ObjectType type = name == "Map" ? ObjectType::Map : ObjectType::Container;
    HostObject object;
    std::string problem;
    if (!HostObject::Create(type, Pointers(*arguments), &object, &problem))
      return Error(expr.line, name + ": " + (problem.empty() ? "the module made no object (answer 0)" : problem));
    objects_.push_back(std::move(object));
    return Operand(ObjectRef{objects_.size() - 1});
  }
  if (name == "disp") {
    if (expr.arguments.size() != 1) return Error(expr.line, "disp takes one argument, like disp(x)");
    std::optional<Operand> operand = Eval(*expr.arguments[0]);
    if (!operand) return std::nullopt;
    if (const auto* ref = std::get_if<ObjectRef>(&*operand)) {
      std::printf("%s\n", objects_[ref->index].Summary().c_str());
    } else if (const auto* value = std::get_if<Value>(&*operand)) {
      std::fputs(DisplayedValue(*value).c_str(), stdout);
    } else {
      return Error(expr.line, "disp: its argument gives no value");
    }
    return Operand();
  }
  if (name == "show") {
    std::optional<std::vector<Value>> arguments = EvalArguments(expr, name);
    if (!arguments) return std::nullopt;
    if (arguments->size() != 1 || (*arguments)[0].kind != Kind::String || (*arguments)[0].Count() != 1)
      return Error(expr.line, "show takes a file name, like show(\"values.tnv\")");
    const std::string path = Utf8FromUtf16((*arguments)[0].strings[0].value_or(TnString()));
    InputFile input;
    std::string problem;
    if (!input.Open(path, &problem) || !ShowRecords(input.path(), path, ShowOptions(), &problem))
      return Error(expr.line, "show: " + path + ": " + (Stopped() ? "stopped by Ctrl-C" : problem));
    return Operand();
  }
  return Error(expr.line, "there is no function " + name + "; the functions are Container, Map, disp and show");
}

std::optional<Interpreter::Operand> Interpreter::EvalMember(Expr& expr) {
  std::optional<Operand> target = Eval(*expr.target);
  if (!target) return std::nullopt;
  const auto* ref = std::get_if<ObjectRef>(&*target);
  const bool named = expr.target->form == Expr::Form::Variable;
  if (!ref)
    return Error(expr.line, (named ? expr.target->name : std::string("the value")) +
                                " is not a Container or a Map, so it has no member " + expr.name);
  // By index: evaluating the arguments can make objects and so move objects_.
  const size_t index = ref->index;
  const ObjectType type = objects_[index].type();
  const std::string label = (named ? expr.target->name : std::string(TypeName(type))) + "." + expr.name;
  const Member* member = FindMember(type, expr.name);
  if (!member)
    return Error(expr.line, label + ": a " + TypeName(type) + " has no member " + expr.name + "; its members are " +
                                MemberNames(type));
  std::optional<std::vector<Value>> arguments = EvalArguments(expr, label);
  if (!arguments) return std::nullopt;
  if (!objects_[index].alive()) return Error(expr.line, label + ": its " + std::string(TypeName(type)) + " was cleared");
  // A load that fails keeps what it read before the damage; the message says so.
  const bool loading = std::string_view(member->name) == "Load";
  const int64_t count_before = loading ? objects_[index].Count() : 0;
  refhost_clear_file_error();
  // A save's file is put in place only once the module has answered 1 for it.
  std::optional<HeldSaves> held;
  if (std::string_view(member->name) == "Save") held.emplace();
  CallOutcome outcome = objects_[index].Call(*member, Pointers(*arguments));
  if (outcome.error_code)
    return Error(expr.line, ArgumentErrorText(label, *member, outcome.error_code, Pointers(*arguments)));
  if (!outcome.problem.empty()) return Error(expr.line, label + ": " + outcome.problem);
  const bool answered_one =
      outcome.value.kind == Kind::Real && outcome.value.Count() == 1 && outcome.value.reals[0] == 1;
  if (std::string reason; held && !held->Finish(answered_one, &reason) && answered_one) {
    return Error(expr.line, label + ": " + FileShown(*arguments) + " was not saved: " + (reason.empty() ? "its close failed" : reason));
  }
  if (member->operation == OP_CALL && outcome.value.Count() == 1 && outcome.value.reals[0] == 0) {
    std::string message =
        label + ": " + (Stopped() ? StoppedCall(*member, *arguments) : FailedCall(type, *member, *arguments));
    if (const int64_t kept = loading ? objects_[index].Count() - count_before : 0; kept > 0)
      message += "; the " + std::string(TypeName(type)) + " kept the " + std::to_string(kept) + " " +
                 (type == ObjectType::Container ? (kept == 1 ? "value" : "values") : (kept == 1 ? "key" : "keys")) +
                 (Stopped() ? " read before it" : " read before the damage");
    return Error(expr.line, message);
  }
  // A load the module answers 1 for may still have dropped or changed
  // values (a Container's file loaded into a Map keeps its last value under
  // the key ""): said as tnmap export says it, without making it a failure.
  if (loading && answered_one)
    SayLoadEvents(type, PathArgument(*arguments),
                  "line " + std::to_string(expr.line) + ": " + label + ": " + FileShown(*arguments) + ": ");
  return Operand(std::move(outcome.value));
}

}  // namespace tnmap
