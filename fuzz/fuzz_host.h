// What every fuzz target shares: the reference host set up as a real host
// would be (an allocation ceiling), the input written to a file of this
// process's own, callbacks driven as the host drives them, and the check
// after each input that nothing is left: no live host allocation of any
// kind, every handle closed once. A breach aborts, which libFuzzer reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "host/tn_sl.h"
#include "host/tn_xlib.h"
#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "host/script_value.h"

namespace fuzz {

// A single allocation above this is refused, as a real host refuses one.
constexpr size_t kAllocationCeiling = size_t{64} << 20;

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// Once per process.
inline void Initialize() {
  refhost_allocation_ceiling(kAllocationCeiling);
  refhost_trace_capture(1);
}

// A path of this process's own in TMPDIR (or /tmp): name plus the pid.
inline std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  return path + "/tn_map_fuzz_" + std::to_string(getpid()) + "_" + name;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  Check(file != nullptr, "cannot write the input file");
  Check(size == 0 || std::fwrite(data, 1, size, file) == size, "cannot write the input file");
  std::fclose(file);
}

// A 1x1 string argument in host storage, released at scope end.
class StringArgument {
 public:
  explicit StringArgument(const std::string& text) {
    value_.type = VALUE_STRING_MATRIX;
    Check(ek_alloc_string_matrix(&value_.matrix, 1, 1) != 0, "no string matrix");
    tn_char* wide = x_utf8_to_utf16(text.c_str());
    Check(wide != nullptr, "no text");
    *reinterpret_cast<x_buf**>(FirstElement(value_.matrix, kStringElementSize)) = x_buf_str(wide);
    x_free(wide);
  }
  StringArgument(const StringArgument&) = delete;
  StringArgument& operator=(const StringArgument&) = delete;
  ~StringArgument() { ek_free_string_matrix(&value_.matrix); }
  const ScriptValue& value() const { return value_; }

 private:
  ScriptValue value_{};
};

// A 1x1 real argument in host storage, released at scope end.
class NumberArgument {
 public:
  explicit NumberArgument(double x) {
    value_.type = VALUE_REAL_MATRIX;
    Check(ek_alloc_matrix(&value_.matrix, 1, 1) != 0, "no real matrix");
    *reinterpret_cast<double*>(FirstElement(value_.matrix, kRealElementSize)) = x;
  }
  NumberArgument(const NumberArgument&) = delete;
  NumberArgument& operator=(const NumberArgument&) = delete;
  ~NumberArgument() { ek_free_matrix(&value_.matrix); }
  const ScriptValue& value() const { return value_; }

 private:
  ScriptValue value_{};
};

// One callback call with up to two arguments (null: none from there on);
// answers the callback's result.
inline int64_t Invoke(ObjectCallback callback, void* instance, int32_t operation, int32_t member,
                      const ScriptValue* argument, const ScriptValue* second = nullptr) {
  ScriptValue arguments[3] = {};
  if (argument) arguments[1] = *argument;
  if (argument && second) arguments[2] = *second;
  CallStatus status{0, argument ? (second ? 2 : 1) : 0};
  return callback(instance, operation, member, arguments, &status);
}

// An object of type made through callback, destroyed at scope end.
class Object {
 public:
  explicit Object(ObjectCallback callback) : callback_(callback) {
    handle_ = static_cast<int>(Invoke(callback, nullptr, OP_CREATE, 0, nullptr));
    Check(handle_ != 0, "OP_CREATE failed");
    instance_ = refhost_instance_for(handle_);
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() {
    ScriptValue handle{};
    handle.type = VALUE_REAL_MATRIX;
    Check(ek_alloc_matrix(&handle.matrix, 1, 1) != 0, "no handle matrix");
    *reinterpret_cast<double*>(FirstElement(handle.matrix, kRealElementSize)) = handle_;
    Invoke(callback_, instance_, OP_DESTROY, 0, &handle);
    ek_free_matrix(&handle.matrix);
  }
  int64_t Get(int32_t member, const ScriptValue* argument = nullptr) {
    return Invoke(callback_, instance_, OP_GET, member, argument);
  }
  int64_t Do(int32_t member, const ScriptValue* argument, const ScriptValue* second = nullptr) {
    return Invoke(callback_, instance_, OP_CALL, member, argument, second);
  }

 private:
  ObjectCallback callback_;
  void* instance_ = nullptr;
  int handle_ = 0;
};

// Hands a result pointer back to the host, as the host would take it.
inline void Release(int64_t result) { refhost_release_result(reinterpret_cast<void*>(result)); }

// The number an OP_GET count member (CN_COUNT, MAP_COUNT) answers.
inline int64_t CountOf(Object& object, int32_t member) {
  const int64_t result = object.Get(member);
  Check(result != 0, "the count member gave nothing");
  const auto* value = reinterpret_cast<const ScriptValue*>(result + static_cast<int64_t>(sizeof(ScriptValue)));
  const int64_t count = static_cast<int64_t>(*reinterpret_cast<const double*>(FirstElement(value->matrix, kRealElementSize)));
  Release(result);
  return count;
}

// Before an input: counters from zero, no fault armed.
inline void Begin() { refhost_reset_counters(); }

// The Container targets' round: the file at in loaded into a Container (its
// callback); one that loaded is saved to out, and what it saved must load
// again into the same number of values.
inline void ContainerRound(ObjectCallback container_callback, const std::string& in, const std::string& out) {
  StringArgument in_path(in);
  StringArgument out_path(out);
  Object container(container_callback);
  container.Do(CN_LOAD, &in_path.value());
  const int64_t count = CountOf(container, CN_COUNT);
  if (container.Do(CN_SAVE, &out_path.value()) == 1) {
    Object again(container_callback);
    Check(again.Do(CN_LOAD, &out_path.value()) == 1, "a saved Container does not load");
    Check(CountOf(again, CN_COUNT) == count, "a saved Container loads another number of values");
  }
}

// After an input, once every object is gone.
inline void End() {
  Check(refhost_files_opened() == refhost_files_closed(), "a handle was not closed");
  Check(refhost_bad_closes() == 0, "a handle was closed twice, or one that was never open");
  Check(refhost_live_total() == 0, "host allocations left live");
  refhost_registry_reset();
  refhost_trace_clear();
}

}  // namespace fuzz
