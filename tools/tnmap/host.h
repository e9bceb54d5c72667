// tnmap as the host: loading the module, the values handed to it and taken
// back, and the objects it makes, all through the protocol's client
// (refhost/client). Everything the module sees comes from the reference
// host's storage and goes back to it within one call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/tn_obj.h"
#include "refhost/client/client.h"
#include "tools/tnmap/value.h"

namespace tnmap {

// Loads the module (TNMAP_MODULE, else the one beside tnmap: platform.h), calls
// ek_autoload and takes both callbacks from the registry. False with a message
// in *error when any step fails.
bool LoadModule(std::string* error);

// Takes the callbacks of a module linked into this program (the fuzz
// targets) instead of loading one.
void UseCallbacks(ObjectCallback container, ObjectCallback map);

// The host's copy of value, in host storage; not made (nothing held) when
// the host refuses any part of it.
client::HostValue HostCopyOf(const Value& value);

// Traces the module wrote since the last call: with --verbose, to standard
// error as tnmap messages, one line each ("tnmap: module: CnLoad: Cant open
// File x.tnv"); else dropped, since tnmap says each failure in its own words.
// Called after every callback, so they appear beside what caused them.
void FlushTraces();

// Whether the module's traces (its start-up traces too) are shown; off
// unless tnmap was given --verbose.
void SetVerbose(bool verbose);

// "tnmap: message" on standard error, after what standard output holds.
void PrintError(std::string_view message);

// "ERR_ARG_TYPE (0xE0000008)"; an unknown code as its hex value.
std::string ErrorCodeText(int32_t code);

enum class ObjectType { Container, Map };
const char* TypeName(ObjectType type);  // "Container", "Map"

// What an argument of a member is, for the messages of argument errors: a
// value of any kind, or a single number (an index, a size) or string (a key,
// a file name, the optional name of a Container's Save and Load).
enum class Parameter { None, Value, Index, Size, Key, FileName, Name };

// A member a script can call by name, and how it reaches the callback.
struct Member {
  const char* name;
  int32_t operation;  // OP_GET or OP_CALL
  int32_t number;
  // Its arguments, as the module tests them; any number of values for
  // Append (every_value).
  Parameter parameters[2] = {Parameter::None, Parameter::None};
  bool every_value = false;
};

// What a member's argument error means, in words: "c.Item takes an index;
// got 2 arguments", from the module's code and the arguments given. Codes
// other than the argument tests', or arguments that pass every test tnmap
// knows of, as the code ("c.Item: ERR_NO_MEMORY (0xE0000001)").
std::string ArgumentErrorText(const std::string& label, const Member& member, int32_t code,
                              const std::vector<const Value*>& arguments);
// The members of type, in the order help lists them.
const std::vector<Member>& MembersOf(ObjectType type);
const Member* FindMember(ObjectType type, std::string_view name);

// What one callback call gave: the value (an OP_GET result taken over and
// released, the number 0 for a null result, or an OP_CALL's 1 or 0) unless an
// argument test failed, when error_code is set; or, when the call could not be
// made at all, the problem.
struct CallOutcome {
  int32_t error_code = 0;
  std::string problem;
  Value value;
  bool failed() const { return error_code != 0 || !problem.empty(); }
};

// One object made through the module (a client::Object). Live from Create
// until Destroy or its destruction, which destroys a live one.
class HostObject {
 public:
  HostObject() = default;
  HostObject(HostObject&& other) noexcept;
  HostObject& operator=(HostObject&& other) noexcept;  // destroys the object this held first
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;
  ~HostObject();

  // OP_CREATE with arguments. False when the callback answered 0 (problem
  // left empty) or the arguments could not be built (problem set).
  static bool Create(ObjectType type, const std::vector<const Value*>& arguments, HostObject* out,
                     std::string* problem);

  ObjectType type() const { return type_; }
  bool alive() const { return object_.alive(); }
  // OP_GET or OP_CALL of member with arguments; only on a live object.
  CallOutcome Call(const Member& member, const std::vector<const Value*>& arguments);
  // Call by name; the member must exist.
  CallOutcome Call(std::string_view member, const std::vector<const Value*>& arguments);
  // The same, but the arguments are released once the host holds them, so
  // that a large value is not held three times (here, by the host, by the
  // module) during the call.
  CallOutcome CallReleasing(std::string_view member, std::vector<Value> arguments);
  // OP_GET of member, handing the result to use where the host holds it,
  // without a copy; outcome.value is then left empty.
  CallOutcome Get(std::string_view member, const std::vector<const Value*>& arguments,
                  const std::function<void(const ValueView&)>& use);
  // The number of values (Container) or keys (Map).
  int64_t Count();
  // "Container with 3 values", "Map with 1 key"
  std::string Summary();
  // OP_DESTROY with the handle as a real number in argument 1; false only
  // when the host refused that argument (the object then stays alive).
  // Nothing to do, and true, once the object is gone.
  bool Destroy();

 private:
  ObjectType type_ = ObjectType::Container;
  client::Object object_;
};

}  // namespace tnmap
