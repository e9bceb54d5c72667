// The one client of the callback protocol: the module loaded as the host
// loads it, values in host storage, argument arrays, and the objects made
// through the two callbacks. tnmap, the test support, the benchmarks and the
// fuzz targets drive the module through it.
//
// Who allocates and who releases, on every path:
// - LoadModule: the library stays loaded for the process; nothing to release.
// - HostValue: its element storage comes from the host's allocation function
//   for its type (StorageOf's table in values/), its string elements from
//   x_buf_str / x_buf_str_len; the value releases both on destruction with the
//   table's release function; Text's converted text (x_utf8_to_utf16) is
//   released with x_free before it answers. A value the host refused holds
//   nothing (made() is false) and releases nothing.
// - Arguments: shallow copies of values' records, position 0 unused,
//   argument i at position i. The array owns no storage: each value keeps its
//   own and must outlive the calls made with it. The module only reads
//   arguments; it neither keeps nor releases them.
// - Invoke and Object::Invoke answer the callback's raw result: an OP_GET
//   result pointer then belongs to the caller, who hands it to a Result or to
//   refhost_release_result.
// - Result: takes over an OP_GET answer (a value the module made with the
//   host's functions) and releases it on destruction with
//   refhost_release_result; Release() hands the pointer on instead.
// - Object: OP_CREATE on construction; OP_DESTROY on destruction or Destroy(),
//   with its handle in a real 1x1 HostValue made and released around that
//   call. The module owns the instance; the Object holds only its handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "host/protocol.h"
#include "host/script_value.h"
#include "host/tn_char.h"
#include "host/tn_obj.h"
#include "host/tn_xlib.h"
#include "refhost/refhost_control.h"
#include "values/value.h"

namespace client {

// ---- the module ----

struct Module {
  enum class Failure { None, Library, Entry, Registry };
  Failure failure = Failure::None;  // the step where loading stopped
  std::string reason;               // Library: the system's reason
  int autoload_result = 0;          // what ek_autoload answered
  ObjectCallback container = nullptr;
  ObjectCallback map = nullptr;
  bool loaded() const { return failure == Failure::None; }
};

// Loads the shared library at path (UTF-8) as the host does (dlopen, or
// LoadLibraryW on Windows), calls its ek_autoload and takes the callbacks the
// registry then holds for OBJ_CONTAINER and OBJ_MAP. Stops at the first step
// that fails: the library, its ek_autoload export, or either registration.
Module LoadModule(const std::string& path);

// ---- values ----

// One value in host storage, released on destruction.
class HostValue {
 public:
  // A zeroed record (type 0) holding nothing.
  HostValue() = default;
  // Storage for rows x cols of type (real, string or complex) from the host,
  // every string element null. When the type is another or the host refuses,
  // made() is false: the record has its type and nothing is held.
  HostValue(int32_t type, int32_t rows, int32_t cols);
  // A real 1x1 holding x; a 1x1 string of UTF-8 text (converted by the host).
  // Not made, holding nothing, when the host refuses any part.
  static HostValue Number(double x);
  static HostValue Text(const char* utf8);

  HostValue(HostValue&& other) noexcept;
  HostValue& operator=(HostValue&& other) noexcept;
  HostValue(const HostValue&) = delete;
  HostValue& operator=(const HostValue&) = delete;
  ~HostValue() { Reset(); }

  bool made() const { return storage_ != nullptr; }
  const ScriptValue& record() const { return record_; }
  // The record itself, for a test to shape; the storage stays the value's.
  ScriptValue& record() { return record_; }
  size_t count() const { return ElementCount(record_.matrix); }
  // Element 1 of the storage (null when not made): doubles for a real matrix,
  // re and im pairs for a complex one, x_buf pointers for a string matrix.
  void* elements() const { return storage_ ? FirstElement(record_.matrix, storage_->element_size) : nullptr; }
  double* reals() const { return static_cast<double*>(elements()); }
  x_buf** strings() const { return static_cast<x_buf**>(elements()); }
  // Makes string element i (from 0; still null) from zero-terminated text,
  // or from n bytes of UTF-16LE text; false when the host refuses.
  bool SetString(size_t i, const tn_char* text);
  bool SetString(size_t i, const void* bytes, size_t n);
  // Releases what the value holds; the record is zeroed.
  void Reset();

 private:
  ScriptValue record_{};
  const ValueStorage* storage_ = nullptr;  // how the storage was made; null: none held
};

// An argument array: position 0 unused, argument i at position i.
class Arguments {
 public:
  Arguments() : records_(1) {}
  Arguments(std::initializer_list<const HostValue*> values);
  // Appends a shallow copy of value's record; value must outlive the calls.
  Arguments& Add(const HostValue& value) {
    records_.push_back(value.record());
    return *this;
  }
  ScriptValue* data() { return records_.data(); }
  int32_t count() const { return static_cast<int32_t>(records_.size() - 1); }

 private:
  std::vector<ScriptValue> records_;
};

// ---- calls ----

// What one callback call answered, and the status block's error code after it.
struct Answer {
  int64_t result = 0;
  int32_t error_code = 0;
};

// One callback call. The status block starts with error_code (0 as the host
// has it; a test fills in another to see whether the callback wrote one) and
// count as the argument count, whatever arguments holds (a host may count
// fewer or more than it passes).
inline Answer Invoke(ObjectCallback callback, void* instance, int32_t operation, int32_t member,
                     Arguments& arguments, int32_t count, int32_t error_code = 0) {
  CallStatus status{error_code, count};
  const int64_t result = callback(instance, operation, member, arguments.data(), &status);
  return {result, status.error_code};
}

// An OP_GET result taken over: released on destruction.
class Result {
 public:
  Result() = default;
  explicit Result(Answer answer)
      : pointer_(reinterpret_cast<void*>(static_cast<intptr_t>(answer.result))), error_code_(answer.error_code) {}
  Result(Result&& other) noexcept : pointer_(other.pointer_), error_code_(other.error_code_) { other.pointer_ = nullptr; }
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() {
    if (pointer_) refhost_release_result(pointer_);
  }

  int32_t error_code() const { return error_code_; }
  // The value handed back, or null when the callback answered 0.
  const ScriptValue* value() const { return pointer_ ? RecordFromResult(pointer_) : nullptr; }
  // Element 1 of a real value; nothing for no value, another type or no elements.
  std::optional<double> Number() const;
  // Hands the result pointer over without releasing it; the caller owns it.
  void* Release() {
    void* pointer = pointer_;
    pointer_ = nullptr;
    return pointer;
  }

 private:
  void* pointer_ = nullptr;
  int32_t error_code_ = 0;
};

// One object made through a callback, destroyed with the Object.
class Object {
 public:
  Object() = default;
  // OP_CREATE with arguments (none for the second form), the status block
  // starting with error_code. alive() tells whether it answered a handle the
  // registry holds an instance for; created() is its answer either way.
  Object(ObjectCallback callback, Arguments& arguments, int32_t error_code = 0);
  explicit Object(ObjectCallback callback);
  Object(Object&& other) noexcept;
  Object& operator=(Object&& other) noexcept;  // destroys the object this held first
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() { Destroy(); }

  const Answer& created() const { return created_; }
  bool alive() const { return instance_ != nullptr; }
  int handle() const { return handle_; }
  void* instance() const { return instance_; }

  // The callback's raw answer to operation on this object (see Invoke).
  Answer Invoke(int32_t operation, int32_t member, Arguments& arguments, int32_t error_code = 0) {
    return client::Invoke(callback_, instance_, operation, member, arguments, arguments.count(), error_code);
  }
  // OP_GET of member, its result taken over.
  Result Get(int32_t member, Arguments& arguments) { return Result(Invoke(OP_GET, member, arguments)); }
  Result Get(int32_t member);
  // OP_CALL of member.
  Answer Call(int32_t member, Arguments& arguments) { return Invoke(OP_CALL, member, arguments); }
  // OP_DESTROY with the handle as a real number in argument 1: the callback's
  // answer. Nothing when the object is not alive, or when the host refused
  // the handle's storage (the object then stays alive).
  std::optional<int64_t> Destroy();

 private:
  ObjectCallback callback_ = nullptr;
  Answer created_;
  int handle_ = 0;
  void* instance_ = nullptr;
};

}  // namespace client
