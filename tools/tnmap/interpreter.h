// Runs parsed scripts against the module: variables, objects made through the
// callbacks, member calls by name, and what each statement shows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/tnmap/host.h"
#include "tools/tnmap/syntax.h"
#include "tools/tnmap/value.h"

namespace tnmap {

class Interpreter {
 public:
  Interpreter() = default;
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs every statement in order. A statement that fails is reported on
  // standard error with its line, and the run goes on with the next one.
  // A member that acts (OP_CALL) fails when it answers 0. A statement runs
  // once: the values it writes are moved out of it into what it makes.
  void Run(Script& script);
  // Runs one statement as Run does (with its echo); false when Ctrl-C has
  // asked to stop, and it was not run.
  bool Run(Statement& statement);
  // Prints text when statements are echoed: the lines after the last one.
  void Echo(const std::string& text) const;
  // Whether Run prints each statement's lines, as written, before its result.
  void set_echo(bool echo) { echo_ = echo; }
  // Destroys every object still alive and forgets every variable.
  void Finish();
  // Whether any statement failed so far.
  bool had_error() const { return had_error_; }
  // Counts a failure found outside Run, such as a syntax error at the prompt.
  void CountError() { had_error_ = true; }
  // Where Run asks whether the user asked it to stop (Ctrl-C at the prompt):
  // a member that then fails was stopped, and the statements after it are
  // not run. Null (the default): never.
  void set_stop_check(bool (*stop_requested)()) { stop_requested_ = stop_requested; }

 private:
  struct ObjectRef {
    size_t index;  // into objects_
  };
  // What an expression gives: nothing (disp, show), a value or an object.
  using Operand = std::variant<std::monostate, Value, ObjectRef>;

  void Execute(Statement& statement);
  void Clear(const Statement& statement);
  // Nullopt when the expression failed; the failure is reported already.
  std::optional<Operand> Eval(Expr& expr);
  std::optional<Operand> EvalMatrix(Expr& expr);
  std::optional<Operand> EvalFunction(Expr& expr);
  std::optional<Operand> EvalMember(Expr& expr);
  // The arguments of a call as values; label names the call in messages.
  std::optional<std::vector<Value>> EvalArguments(Expr& expr, const std::string& label);
  std::string Shown(const std::string& name, const Operand& operand);
  std::nullopt_t Error(int line, const std::string& message);

  std::map<std::string, Operand> variables_;
  std::vector<HostObject> objects_;  // every object made, in order; cleared ones not alive
  bool Stopped() const { return stop_requested_ && stop_requested_(); }

  bool had_error_ = false;
  bool echo_ = false;
  bool (*stop_requested_)() = nullptr;
};

}  // namespace tnmap
